"""What a scan's lines and checks come to, as data that the words, the page
and the report all read: for each program and figure, whether its cost
grows with the parent, falls, stays flat or cannot be told, and where its
points bend; and whether the preloaded library itself changes a run.

The rule is a practical one, beside the statistical one: what the scanned
range adds, as a share of the cost at its first point. A line grows where
its slope interval's lower end, over the whole range, adds at least the
share (GROWS_AT by default, --grows-at); it stays flat where the interval,
over the range, stays within the share either way, and is then said to be
within what its farther end comes to; it falls where the upper end takes
off at least the share; otherwise it cannot be told. A slope told from 0
that adds 4% over a GiB is no growth anyone choosing a way should heed. A
bend counts where its interval leaves 0 out and what it changes by the
range's end is at least the share; where a line bends, what the range adds
is the sum of its pairs', each end summed, so that a line grows only where
even its pairs' lower ends together add the share, and is never flat. A
line from a file older than its points' rounds has no range to judge by,
and is judged by its slope's interval against 0 alone.
"""

from dataclasses import dataclass

from ..model.results import GROWS_AT

GROWS, FALLS, FLAT, UNKNOWN = "grows", "falls", "flat", "cannot tell"
BENDS = "bends"
AGREES, DIFFERS = "agrees", "differs"


def _holds(ci95, value):
    return ci95[0] <= value <= ci95[1]


@dataclass(frozen=True)
class Verdict:
    trend: str          # GROWS, FALLS, FLAT or UNKNOWN, by what its range adds
    bends: list | None  # the line's Bends that count; None: not known
    within: float | None = None  # FLAT: the share the range stays within
    span: float | None = None    # the range, in the axis's steps
    base: float | None = None    # the cost at its first point, by the line

    @property
    def kind(self):
        """One word for the line: BENDS where it bends, else its trend."""
        return BENDS if self.bends else self.trend


def reach(line):
    """The line's range and the cost at its first point, by the line:
    (span, base), or (None, None) where a file holds no range."""
    if not line.pairs:
        return None, None
    first, last = line.pairs[0].start, line.pairs[-1].to
    return last - first, line.at_zero + line.slope * first


def judged(ends, base, share):
    """GROWS, FALLS, FLAT or UNKNOWN by what the range adds, its interval's
    two ends (in the figure's unit) against the cost at its first point;
    and, where FLAT, the share it stays within."""
    if ends is None or base is None or not base > 0:
        return UNKNOWN, None
    lo, hi = (e / base for e in sorted(ends))
    if lo >= share:
        return GROWS, None
    if hi <= -share:
        return FALLS, None
    if -share < lo and hi < share:
        return FLAT, max(hi, -lo)
    return UNKNOWN, None


def of_line(line, share=GROWS_AT):
    """A FitLine's verdict; None for no line."""
    if line is None:
        return None
    span, base = reach(line)
    if span is None:
        return Verdict(trend_of(line.slope_ci95), None)
    trend, within = judged(line.slope_ci95 and [e * span for e in line.slope_ci95], base,
                           share)
    last = line.pairs[-1].to
    bends = None if line.rounds is None else [
        b for b in line.bends if b.bend_ci95 is not None and not _holds(b.bend_ci95, 0)
        and base > 0 and min(map(abs, b.bend_ci95)) * (last - b.at) / base >= share]
    return Verdict(trend, bends, within, span, base)


def trend_of(ci95):
    """GROWS, FALLS or FLAT by a slope's interval against 0 alone; UNKNOWN
    without one."""
    if ci95 is None:
        return UNKNOWN
    return FLAT if _holds(ci95, 0) else GROWS if ci95[0] > 0 else FALLS


def overall(line, share=GROWS_AT):
    """What a line says of the whole range, for a summary of which ways grow:
    (trend, within), its own where it runs straight; where it bends, GROWS
    or FALLS by what its pairs add together, each end summed, and else
    UNKNOWN, never FLAT beside a bend. (None, None) for no line."""
    verdict = of_line(line, share)
    if verdict is None:
        return None, None
    if verdict.kind != BENDS:
        return verdict.trend, verdict.within
    if any(p.slope_ci95 is None for p in line.pairs):
        return UNKNOWN, None
    ends = [sum(sorted(p.slope_ci95)[k] * (p.to - p.start) for p in line.pairs)
            for k in (0, 1)]
    trend, _ = judged(ends, verdict.base, share)
    # A line back where it began may have risen between: never flat.
    return (UNKNOWN if trend == FLAT else trend), None


def of_fits(fits, share=GROWS_AT):
    """Every line's verdict: {figure: {program: Verdict or None}}."""
    return {fig: {name: of_line(line, share) for name, line in lines.items()}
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
