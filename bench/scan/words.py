"""A scan in words: each point's figures, the lines through them, and
whether the library itself changed anything.

One rule for every line through the points: a slope whose interval holds 0
is not told from 0, and is never stated as a cost; where the points bend
beyond their intervals, so that no one slope stands for them, the words say
so and give the slope between each pair of points.
"""

import math

from ..kit import tables
from ..kit.tables import Column
from ..kit.text import GIB, PAGE_NAMES, estimate_text, listed, point_text, ratio_text, size_text
from ..measure.stats import Z
from ..model.programs import BASELINE, FIGURES, heads, of_run, others, program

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
    label = point_text(pt.bytes, pt.pages, pt.mappings)
    if pt.bytes == 0 and not pt.mappings and paired:
        label = "0 bytes, either page kind"  # one run: at 0 bytes no page kind is held
    if pt.pages == "huge" and pt.huge_share is not None and pt.huge_share < HUGE_ENOUGH:
        label += f" (only {pt.huge_share:.0%} huge)"
    return label


def shown(points):
    """The points a table shows: the 0-byte run once, where both page kinds
    carry it."""
    out, seen = [], set()
    for pt in points:
        run = (0, "4k", pt.mappings) if pt.bytes == 0 else (pt.bytes, pt.pages, pt.mappings)
        if run not in seen:
            seen.add(run)
            out.append(pt)
    return out


def short_of(pt, precision):
    """How a point missed its precision, in words, or '' where it met it."""
    if precision is None:
        return ""
    widths = [r.half_width for figs in pt.ratios.values() for r in figs.values()]
    why = "as --rounds asked" if pt.ended_by == "rounds" else "--max-time ran out"
    if any(w is None for w in widths):
        return f"no interval: {why}"
    worst = max(widths, default=0)
    if worst <= precision:
        return ""
    return f"±{math.ceil(round(worst * 1000, 6)) / 10:.1f}%, short of ±{precision:.0%}: {why}"


def columns(points, precision=None):
    """The scan's table, a row being (point, program)."""
    names = list(points[0].programs) if points else []
    paired = len({pt.pages for pt in points if pt.bytes == 0}) > 1
    label = heads(of_run(names))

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
        cols += [Column(f"{fig.label}, µs a unit", lambda row, k=fig.key:
                        f"{row[0].programs[row[1]].per_unit_us[k]:.1f}"),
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

def pair_slopes(points, name, figure, x):
    """The slope between each pair of neighbouring points, with its standard
    error: (x from, x to, slope, error)."""
    pts = sorted(points, key=x)
    out = []
    for a, b in zip(pts, pts[1:]):
        pa, pb = a.programs[name], b.programs[name]
        ea, eb = (pp.per_unit_ci95.get(figure) for pp in (pa, pb))
        if ea is None or eb is None or x(b) == x(a):
            continue
        se = math.hypot(ea[1] - ea[0], eb[1] - eb[0]) / (2 * Z) / (x(b) - x(a))
        out.append((x(a), x(b), (pb.per_unit_us[figure] - pa.per_unit_us[figure])
                    / (x(b) - x(a)), se))
    return out


def bends(slopes):
    """Whether neighbouring slopes differ by more than their intervals allow."""
    return any(abs(s1 - s2) > Z * math.hypot(e1, e2)
               for (_, _, s1, e1), (_, _, s2, e2) in zip(slopes, slopes[1:]))


def slope_words(fit, points, name, figure, x, per, edge):
    """What one program's line says, by the one rule: the slope with its
    interval, 'not told from 0', or the bend and the slope of each pair."""
    line = (fit.get(figure) or {}).get(name)
    if line is None:
        return None
    slopes = pair_slopes(points, name, figure, x)
    if bends(slopes):
        parts = [f"{duration(s)} {per} from {edge(a)} to {edge(b)}" for a, b, s, _ in slopes]
        return "the points bend beyond their intervals: " + ", then ".join(parts)
    lo, hi = line.slope_ci95
    if lo <= 0 <= hi:
        return f"not told from 0 ({duration(lo)} to {duration(hi)} {per})"
    verb = "adds" if line.slope_us > 0 else "takes off"
    return f"{verb} {spread(abs(line.slope_us), sorted(map(abs, line.slope_ci95)))} {per}"


def trend(fit, name):
    """grows, falls or flat: the CPU line's slope by its interval."""
    line = (fit.get("cpu") or {}).get(name)
    if line is None:
        return None
    lo, hi = line.slope_ci95
    return "flat" if lo <= 0 <= hi else ("grows" if lo > 0 else "falls")


def growth_lines(points, fit, x, per, edge, where=""):
    """A line a program: what each step of the axis adds to its figures."""
    out = []
    names = list(points[0].programs)
    for name in names:
        parts = []
        for fig in FIGURES:
            said = slope_words(fit, points, name, fig.key, x, per, edge)
            if said:
                parts.append(f"{fig.label}{':' if said.startswith('the points') else ''} {said}")
        if parts:
            out.append(f"{program(name).a}{where}: " + "; ".join(parts))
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
    for p in others(points[0].programs):
        parts = []
        for pages in fits:
            mine = sorted((pt for pt in points if pt.pages == pages), key=lambda pt: pt.bytes)
            lo, hi = mine[0], mine[-1]
            parts.append(f"{estimate_text(hi.ratios[p.name]['cpu'])} at {size_text(hi.bytes)} "
                         f"on {PAGE_NAMES[pages]}")
        first = min(points, key=lambda pt: pt.bytes)
        lines.append(f"sizes: {p.a} costs {estimate_text(first.ratios[p.name]['cpu'])} "
                     f"{BASELINE.a}'s CPU time at {size_text(first.bytes)}, "
                     + "; ".join(parts))
    for pages, fit in fits.items():
        mine = [pt for pt in points if pt.pages == pages]
        lines += growth_lines(mine, fit, lambda pt: pt.bytes / GIB, "a GiB",
                              lambda g: size_text(round(g * GIB)), f" on {PAGE_NAMES[pages]}")
    return lines


def mappings_words(points, fit):
    if not points or not fit:
        return []
    return ["mappings: " + line for line in growth_lines(
        points, fit, lambda pt: pt.mappings / 1000, "per 1000 mappings",
        lambda k: f"{round(k * 1000)}")]


def overlap(a, b):
    return a.ci95[0] <= b.ci95[1] and b.ci95[0] <= a.ci95[1]


def library_words(results):
    """The 0-byte point's whole runs, library loaded, against the plain run's:
    like with like, since a window leaves out the start and end that whole
    runs of both programs share."""
    zero = next((p for p in (results.sizes or []) + (results.mappings or [])
                 if p.bytes == 0 and p.mappings == 0 and p.whole_ratios), None)
    if zero is None:
        return []
    main = results.headline()
    pairs = [(p, fig, zero.whole_ratios[p.name][fig.key], main.ratios[p.name][fig.key])
             for p in others(zero.whole_ratios) if p.name in main.ratios for fig in FIGURES]
    parts = [f"{p.name} {fig.label} {estimate_text(a)} against the plain run's "
             f"{estimate_text(b)}" for p, fig, a, b in pairs]
    head = f"the library itself: whole runs at 0 bytes with it loaded, {'; '.join(parts)}: "
    if any(a.ci95 is None or b.ci95 is None for _, _, a, b in pairs):
        return [head + "too few rounds for intervals to tell whether they agree"]
    agree = all(overlap(a, b) for _, _, a, b in pairs)
    return [head + ("they agree, so the library adds nothing the intervals can see"
                    if agree else "they differ by more than the intervals allow")]


def words(results):
    """Every line a scan adds to the answer."""
    out = []
    precision = results.settings.precision
    for title, points in (("sizes", results.sizes), ("mappings", results.mappings)):
        if points:
            out += ["", f"{title} scan, per unit in the units' window:",
                    *table(points, precision)]
    return out + [""] + summary(results) if out else out


def precision_words(results):
    """How many points met their precision, and which did not: the target was
    the scan's too, not the headline's alone."""
    points = shown((results.sizes or []) + [p for p in results.mappings or [] if p.mappings])
    if not points:
        return []
    target = results.settings.precision
    short = [(pt, short_of(pt, target)) for pt in points]
    missed = [f"{point_label(pt)} {why}" for pt, why in short if why]
    return [f"precision: {len(points) - len(missed)} of {len(points)} points within the "
            f"±{target:.0%} target" + (f"; {'; '.join(missed)}" if missed else "")]


def summary(results):
    """What the scan comes to, in sentences."""
    return (sizes_words(results.sizes, results.size_fit or {})
            + mappings_words(results.mappings, results.mapping_fit) + library_words(results)
            + precision_words(results))


def plan_line(n_points, budget):
    """What a scan says before it starts: its points and its time."""
    return (f"scan: {n_points} point{'s' if n_points != 1 else ''}, about {budget:.0f} s in all "
            "(--max-time), pilots included")
