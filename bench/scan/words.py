"""A scan in words: each point's figures, the lines through them, and
whether the library itself changed anything.

One rule for every line through the points: a slope whose interval holds 0
is not told from 0, and is never stated as a cost; where the points bend
beyond their intervals, so that no one slope stands for them, the words say
so and give the slope between each pair of points. What a line comes to is
its verdict (scan/verdicts.py); the words only say it.
"""

import math

from ..kit import tables
from ..kit.tables import Column
from ..kit.text import (GIB, PAGE_NAMES, cost_text, estimate_text, figure_parts, listed,
                        fraction_text, ratio_text, size_text, time_unit)
from ..like import at, replica
from ..measure import stats
from ..model.programs import BASELINE, FIGURES, heads, lineup
from . import verdicts

HUGE_ENOUGH = 0.9  # a huge point below this share is not what it says


def number(x):
    """Three figures, never an exponent: 475, 23.4, 0.593."""
    return f"{x:.0f}" if abs(x) >= 100 else f"{x:.3g}"


def duration(us):
    return f"{number(us / 1000)} ms" if abs(us) >= 1000 else f"{number(us)} µs"


def spread(value, interval):
    """A cost and its interval, in the value's own unit: 23.4 ms (20.1 to 26.7)."""
    scale, unit = (1000, "ms") if abs(value) >= 1000 else (1, "µs")
    lo, hi = (number(x / scale) for x in interval)
    return f"{number(value / scale)} {unit} ({lo} to {hi})"


def point_label(pt, paired=False):
    label = pt.point.label()
    if pt.point.bytes == 0 and not pt.point.mappings and not pt.point.fds and paired:
        label = "0 bytes, either page kind"  # one run: at 0 bytes no page kind is held
    if pt.point.pages == "huge" and pt.huge_share is not None and pt.huge_share < HUGE_ENOUGH:
        label += f" (only {pt.huge_share:.0%} huge)"
    return label


def shown(points):
    """The points a table shows: the 0-byte run once, where both page kinds
    carry it."""
    out, seen = [], set()
    for pt in points:
        run = pt.point.run()
        if run not in seen:
            seen.add(run)
            out.append(pt)
    return out


def short_of(pt, precision):
    """How a point missed its precision, in words, or '' where it met it."""
    if precision is None:
        return ""
    widths = [r.half_width for figs in pt.ratios.values() for r in figs.values()]
    why = {"rounds": "as --rounds asked", "stopped": "the scan was stopped"}.get(
        pt.ended_by, "--max-time ran out")
    if any(w is None for w in widths):
        return f"no interval: {why}"
    worst = max(widths, default=0)
    if worst <= precision:
        return ""
    return f"±{math.ceil(round(worst * 1000, 6)) / 10:.1f}%, short of ±{precision:.0%}: {why}"


def columns(points, precision=None):
    """The scan's table, a row being (point, program)."""
    names = list(points[0].programs) if points else []
    paired = len({pt.point.pages for pt in points if pt.point.bytes == 0}) > 1
    label = heads(lineup(names))

    def ratio(fig):
        def cell(row):
            pt, name = row
            r = pt.ratios.get(name, {}).get(fig.key)
            return "" if r is None else estimate_text(r)
        return cell

    cols = [Column("point", lambda row: point_label(row[0], paired)
                   if row[1] == names[0] else "", numeric=False),
            Column("program", lambda row: label[row[1]], numeric=False),
            Column("units", lambda row: str(row[0].programs[row[1]].count))]
    for fig in FIGURES:
        cols += [Column(f"{fig.label}, {fig.unit} a unit", lambda row, k=fig.key:
                        f"{row[0].programs[row[1]].per_unit[k]:.1f}"),
                 Column(f"{fig.label} ratio (95% interval)", ratio(fig), numeric=False)]
    if precision is not None and any(short_of(pt, precision) for pt in points):
        cols.append(Column("precision", lambda row: short_of(row[0], precision)
                           if row[1] == names[0] else "", numeric=False))
    return cols


def rows(points):
    return [(pt, name) for pt in shown(points) for name in pt.programs]


def table(points, precision=None):
    return tables.terminal(columns(points, precision), rows(points))


def markdown(points, precision=None):
    return tables.markdown(columns(points, precision), rows(points))


# the lines through the points --------------------------------------------------

def slope_words(fit, name, figure, per, edge):
    """What one program's line says, by the one rule: the slope with its
    interval, 'not told from 0', or the bend and the slope of each pair."""
    line = (fit.get(figure) or {}).get(name)
    if line is None:
        return None
    verdict = verdicts.of_line(line)
    if verdict.kind == verdicts.BENDS:
        parts = [f"{duration(p.slope)} {per} from {edge(p.start)} to {edge(p.to)}"
                 for p in line.pairs]
        return "the points bend beyond their intervals: " + ", then ".join(parts)
    if verdict.trend == verdicts.UNKNOWN:
        return f"too few rounds to tell ({line.rounds or 0})"
    lo, hi = line.slope_ci95
    if verdict.trend == verdicts.FLAT:
        return f"not told from 0 ({duration(lo)} to {duration(hi)} {per})"
    verb = "adds" if line.slope > 0 else "takes off"
    return f"{verb} {spread(abs(line.slope), sorted(map(abs, line.slope_ci95)))} {per}"


def trend(fit, name):
    """grows, falls, flat or cannot tell: the CPU line's verdict."""
    verdict = verdicts.of_line((fit.get("cpu") or {}).get(name))
    return verdict.trend if verdict else None


def growth_lines(points, fit, x, per, edge, where=""):
    """A line a program: what each step of the axis adds to its figures."""
    out = []
    names = list(points[0].programs)
    for prog in points[0].lineup():
        name = prog.name
        parts = []
        for fig in FIGURES:
            said = slope_words(fit, name, fig.key, per, edge)
            if said:
                parts.append(f"{fig.label}{':' if said.startswith('the points') else ''} {said}")
        if parts:
            out.append(f"{prog.a}{where}: " + "; ".join(parts))
    kinds = {n: trend(fit, n) for n in names}
    grow = [n for n, t in kinds.items() if t == "grows"]
    flat = [n for n, t in kinds.items() if t == "flat"]
    verdict = []
    if grow:
        verdict.append(f"{listed(grow)} grow{'s' if len(grow) == 1 else ''} with the parent")
    if flat:
        verdict.append(f"{listed(flat)} stay{'s' if len(flat) == 1 else ''} flat")
    if verdict:
        out.append(f"by CPU time{where}: " + "; ".join(verdict))
    return out


def sizes_words(points, fits):
    """The sizes scan in sentences: each program's ratio at the smallest and the
    largest size, then what each GiB adds, page kind by page kind."""
    if not points:
        return []
    lines = []
    for p in points[0].lineup().others:
        parts = []
        for pages in fits:
            mine = sorted((pt for pt in points if pt.point.pages == pages),
                          key=lambda pt: pt.point.bytes)
            lo, hi = mine[0], mine[-1]
            parts.append(f"{estimate_text(hi.ratios[p.name]['cpu'])} at "
                         f"{size_text(hi.point.bytes)} "
                         f"on {PAGE_NAMES[pages]}")
        first = min(points, key=lambda pt: pt.point.bytes)
        lines.append(f"sizes: {p.a} costs {estimate_text(first.ratios[p.name]['cpu'])} "
                     f"{BASELINE.a}'s CPU time at {size_text(first.point.bytes)}, "
                     + "; ".join(parts))
    for pages, fit in fits.items():
        mine = [pt for pt in points if pt.point.pages == pages]
        lines += growth_lines(mine, fit, lambda pt: pt.point.bytes / GIB, "a GiB",
                              lambda g: size_text(round(g * GIB)), f" on {PAGE_NAMES[pages]}")
    return lines


def mappings_words(points, fit):
    if not points or not fit:
        return []
    return ["mappings: " + line for line in growth_lines(
        points, fit, lambda pt: pt.point.mappings / 1000, "per 1000 mappings",
        lambda k: f"{round(k * 1000)}")]


def fds_words(points, fit):
    """The open files scan: what each 1000 descriptors (their count, and so
    the highest one) add."""
    if not points or not fit:
        return []
    return ["open files: " + line for line in growth_lines(
        points, fit, lambda pt: pt.point.fds / 1000, "per 1000 open files",
        lambda k: f"{round(k * 1000)}")]


def like_words(results):
    """The answer at a shape (--like), in the issue's words: each program's
    CPU time a unit there with its interval and its ratio to a thread, then
    what the shape adds over the 0-byte point, and what the replica left out."""
    like = results.like
    if like is None:
        return []
    pt, base = like.point, BASELINE.name
    shape = like.shape
    where = f"at the shape of process {shape.read.pid} ({at.summary(shape)})"
    if like.parts:
        where += f", {extrapolated_text(like)}"

    def figure(name):
        """A program's CPU time a unit at the shape, and its interval."""
        if like.parts:
            return like.whole[name]["cpu"], like.whole_ci95[name].get("cpu")
        q = pt.programs[name]
        return q.per_unit["cpu"], q.per_unit_ci95.get("cpu")

    def ratio(name):
        if like.parts:
            return like.whole[name]["cpu"] / like.whole[base]["cpu"]
        r = pt.ratios.get(name, {}).get("cpu")
        return r.median if r else None

    def cost(name, what=""):
        """52 ms of CPU a unit (48 to 56): the figure, then its interval."""
        us, ci = figure(name)
        scale, unit = time_unit(us)
        est, ends = figure_parts(us / scale, ci and [x / scale for x in ci], f" {unit}")
        return f"{est}{what}" + (f" ({ends})" if ends else " (no interval)")
    parts = []
    for i, p in enumerate(like.lineup().others):
        r = ratio(p.name)
        times = f", {ratio_text(r)} {BASELINE.a}" if r else ""
        parts.append(f"{p.a} costs {cost(p.name, ' of CPU a unit')}{times}" if i == 0
                     else f"{p.a} {cost(p.name)}{times}")
    parts.append(f"{BASELINE.a} {cost(base)}")
    out = [f"{where}: " + "; ".join(parts)]
    adds = []
    for p in like.lineup():
        value = like.adds.get(p.name, {}).get("cpu")
        if value is None:
            continue
        ci = like.adds_ci95[p.name].get("cpu")
        if ci is None:
            adds.append(f"{p.a}, {cost_text(value)} (no interval)")
        elif ci[0] <= 0 <= ci[1]:
            adds.append(f"{p.a}, not told from 0 ({cost_text(ci[0])} to {cost_text(ci[1])})")
        else:
            adds.append(f"{p.a}, {cost_text(value, ci)}")
    if adds:
        out.append("what the shape adds to a unit's CPU time over the 0-byte point, in the "
                   "same rounds" + (f", {extrapolated_text(like)}" if like.parts else "")
                   + ": " + "; ".join(adds) + "; the shape holds the process's own "
                   "libraries and stacks too, which the 0-byte point does not")
    huge = shape.groups.private_anonymous_huge.bytes
    if huge and pt is not None and pt.huge_share is not None:
        got = pt.huge_share * at.memory(shape) / huge
        out.append(f"the replica: {min(got, 1.0):.0%} of the shape's huge pages were on huge "
                   "pages here")
    missing = replica.left_out(shape)
    if missing:
        out.append("the replica leaves out " + "; ".join(missing))
    return out


def extrapolated_text(like):
    """How a figure at a shape bigger than the machine was had, where it appears."""
    shares = [fraction_text(pt.point.part) for pt in like.parts]
    return (f"extrapolated from {len(shares)} parts of the shape ({listed(shares)} of its "
            "memory, its threads and descriptors whole; a straight line through them, the "
            "model being linear in the memory)")


def library_words(results):
    """The 0-byte point's whole runs, library loaded, against the plain runs
    of the same build and count in the same rounds: like with like, since a
    window leaves out the start and end that whole runs of both share."""
    check = results.library_check
    if check is None:
        return []
    pairs = [(p, fig, check.loaded_ratios[p.name][fig.key], check.plain_ratios[p.name][fig.key])
             for p in check.lineup().others for fig in FIGURES
             if fig.key in check.loaded_ratios[p.name]]
    parts = [f"{p.name} {fig.label} {estimate_text(a)} against the plain run's "
             f"{estimate_text(b)}" for p, fig, a, b in pairs]
    head = f"the library itself: whole runs at 0 bytes with it loaded, {'; '.join(parts)}: "
    found = verdicts.library(check)
    if found == verdicts.UNKNOWN:
        return [head + "too few rounds for intervals to tell whether they agree"]
    return [head + ("they agree, so the library adds nothing the intervals can see"
                    if found == verdicts.AGREES
                    else "they differ by more than the intervals allow")]


def words(results):
    """Every line a scan adds to the answer."""
    out = []
    precision = results.settings.precision
    for title, points in tables_of(results):
        if points:
            out += ["", f"{title}, per unit in the units' window:",
                    *table(points, precision)]
    return out + [""] + summary(results) if out else out


def tables_of(results):
    """Each table of points a scan shows: (its title, its points)."""
    return [("at the shape", [results.like.zero, *results.like.measured()]
             if results.like else None),
            ("sizes scan", results.sizes), ("mappings scan", results.mappings),
            ("open files scan", results.fds)]


def precision_words(results):
    """How many points met their precision, and which did not: the target was
    the scan's too, not the headline's alone."""
    points = shown((results.sizes or []) + [p for p in results.mappings or [] if p.point.mappings]
                   + [p for p in results.fds or [] if p.point.fds]
                   + (results.like.measured() if results.like else []))
    if not points:
        return []
    target = results.settings.precision
    short = [(pt, short_of(pt, target)) for pt in points]
    missed = [f"{point_label(pt)} {why}" for pt, why in short if why]
    return [f"precision: {len(points) - len(missed)} of {len(points)} points within the "
            f"±{target:.0%} target" + (f"; {'; '.join(missed)}" if missed else "")]


def summary(results):
    """What the scan comes to, in sentences."""
    return (like_words(results) + sizes_words(results.sizes, results.size_fit or {})
            + mappings_words(results.mappings, results.mapping_fit)
            + fds_words(results.fds, results.fd_fit) + library_words(results)
            + precision_words(results))


def plan_line(n_points, n_programs, budget):
    """What a scan says before anything is measured: its points and its time."""
    return (f"scan: {n_points} point{'s' if n_points != 1 else ''} of {n_programs} programs, "
            f"at most {budget:.0f} s in all (--max-time), the headline and the pilots included")


def room_line(round_s, left, rounds, precision):
    """What a scan says after its pilots where the time left will not do: how
    long a round takes, and what that leaves."""
    fits = max(0, math.floor(left / round_s) - 1)  # the checks take about a round
    if rounds is not None or fits >= stats.MIN_ROUNDS_TO_STOP:
        return None  # --rounds runs as many as it asks, whatever the time
    if fits < stats.MIN_ROUNDS_FOR_INTERVAL:
        need = round_s * (stats.MIN_ROUNDS_FOR_INTERVAL + 1)
        end = (f"fewer than the {stats.MIN_ROUNDS_FOR_INTERVAL} an interval needs, which it "
               f"will run anyway: it will end about {need - left:.0f} s late")
    else:
        end = (f"fewer than the {stats.MIN_ROUNDS_TO_STOP} after which the precision is "
               f"first looked at: the points will fall short of ±{precision:.0%}")
    return (f"scan: a round takes about {round_s:.0f} s, and the {max(left, 0):.0f} s "
            f"--max-time leaves hold {fits}, {end}")


def short_line(widest, rounds, precision, round_s, left):
    """What a scan says at its first look at the precision where the rounds it
    would need will not fit in the time left: how wide, what, and how long."""
    width, label, name, figure = widest
    need = math.ceil(rounds * (width / precision) ** 2)
    if width <= precision or (need - rounds) * round_s <= left:
        return None
    fig = next(f.label for f in FIGURES if f.key == figure)
    return (f"scan: after {rounds} rounds the widest interval is ±{width:.1%} ({label}, "
            f"{name} {fig}); ±{precision:.0%} would take about {need} rounds, "
            f"{need * round_s / 60:.0f} min, past the {max(left, 0):.0f} s --max-time leaves: "
            "the points will fall short of it")


def progress(n, rounds, elapsed, estimates, precision):
    """The scan's progress line: the rounds so far, and its widest interval."""
    count = f"round {n}/{rounds}" if rounds else f"round {n}"
    widths = [r.half_width for figs in estimates.values() for r in figs.values()]
    widest = ("too few rounds for intervals" if None in widths
              else f"the widest interval ±{max(widths, default=0):.1%}")
    target = "" if rounds else f" · target ±{precision:.0%}"
    return f"scan: {count} · {elapsed:.0f} s · {widest}{target}"
