"""What a scan's lines and checks come to, as data that the words, the page
and the report all read: for each program and figure, whether its cost
grows with the parent, falls, stays flat or cannot be told, and where its
points bend; and whether the preloaded library itself changes a run.

A slope whose interval holds 0 is flat; a bend counts where its interval
leaves 0 out. A line from a file older than its points' rounds has no
bends to judge (None), and is judged by its slope alone.
"""

from dataclasses import dataclass

GROWS, FALLS, FLAT, UNKNOWN = "grows", "falls", "flat", "cannot tell"
BENDS = "bends"
AGREES, DIFFERS = "agrees", "differs"


def _holds(ci95, value):
    return ci95[0] <= value <= ci95[1]


@dataclass(frozen=True)
class Verdict:
    trend: str          # GROWS, FALLS, FLAT or UNKNOWN, by the line's slope
    bends: list | None  # the line's Bends whose intervals leave 0 out; None: not known

    @property
    def kind(self):
        """One word for the line: BENDS where it bends, else its trend."""
        return BENDS if self.bends else self.trend


def of_line(line):
    """A FitLine's verdict; None for no line."""
    if line is None:
        return None
    trend = trend_of(line.slope_ci95)
    bends = None if line.rounds is None else [
        b for b in line.bends if b.bend_ci95 is not None and not _holds(b.bend_ci95, 0)]
    return Verdict(trend, bends)


def trend_of(ci95):
    """GROWS, FALLS or FLAT by a slope's interval; UNKNOWN without one."""
    if ci95 is None:
        return UNKNOWN
    return FLAT if _holds(ci95, 0) else GROWS if ci95[0] > 0 else FALLS


def overall(line):
    """What a line says of the whole span, for a summary of which ways grow:
    its trend where it runs straight; where it bends, GROWS or FALLS only if
    every slope between two neighbouring points says so, and else UNKNOWN,
    since no one slope stands for its points (never FLAT beside a bend).
    None for no line."""
    verdict = of_line(line)
    if verdict is None or verdict.kind != BENDS:
        return verdict and verdict.trend
    said = {trend_of(p.slope_ci95) for p in line.pairs}
    return said.pop() if len(said) == 1 and said <= {GROWS, FALLS} else UNKNOWN


def of_fits(fits):
    """Every line's verdict: {figure: {program: Verdict or None}}."""
    return {fig: {name: of_line(line) for name, line in lines.items()}
            for fig, lines in (fits or {}).items()}


def library_differs(check):
    """The (program, figure) pairs whose shift leaves 1 out: where loading
    the library changed the whole runs by more than the interval allows."""
    return [(name, fig) for name, figs in check.shift.items() for fig, r in figs.items()
            if r.ci95 is not None and not _holds(r.ci95, 1.0)]


def library(check):
    """Whether loading the library changed the whole runs at 0 bytes: AGREES
    where every program's and figure's shift holds 1, DIFFERS where one
    leaves it out, UNKNOWN where one has no interval; None with no check."""
    if check is None:
        return None
    shifts = [r for figs in check.shift.values() for r in figs.values()]
    if any(r.ci95 is None for r in shifts):
        return UNKNOWN
    return DIFFERS if library_differs(check) else AGREES
