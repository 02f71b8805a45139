"""A scan in words: each point's figures, the lines through them, and
whether the library itself changed anything.

One rule for every line through the points: a slope whose interval holds 0
is not told from 0, and is never stated as a cost; where the points bend
beyond their intervals, so that no one slope stands for them, the words say
so and give the slope between each pair of points, each with its interval.
What a line comes to is its verdict (scan/verdicts.py); the words only say
it, and the summary of which ways grow reads the same verdicts. Every
figure is written by kit/text.py's rule, and a block of lines says "95%
interval" once, in its first figure.
"""

import math

from ..kit import tables
from ..kit.tables import Column
from ..kit.text import (INTERVAL, PAGE_NAMES, about_size, cost_text, estimate_text,
                        figure_parts,
                        figure_text, fraction_text, holds, listed, ratio_text,
                        size_text, time_unit)
from ..like import at, replica
from ..measure import stats
from ..measure.rounds import WRITING_S
from ..model.axes import AXES, SIZES
from ..model.programs import BASELINE, FIGURES, heads
from . import verdicts

HUGE_ENOUGH = 0.9  # a huge point below this share is not what it says


class Once:
    """True the first time it is asked, then False: the figure of a block
    that says what its brackets hold."""

    def __init__(self, named=True):
        self.left = named

    def __call__(self):
        first, self.left = self.left, False
        return first


def span_text(interval, named=False):
    """An interval alone, each end a cost in the unit it reads best in:
    -5.60 µs to 2.38 µs. Ends that hold 0 between them are always told apart."""
    lo, hi = sorted(interval)
    return f"{INTERVAL + ' ' if named else ''}{cost_text(lo)} to {cost_text(hi)}"


def slope_text(slope, interval, per, named=False):
    """A slope by the one rule: 'adds 46.6 ms (42.9 to 51.6) a GiB', 'takes
    off 3.48 µs (0.716 to 6.49) a GiB', or, where its interval holds 0, 'not
    told from 0 (-5.60 µs to 2.38 µs a GiB)'."""
    if interval is None:
        return f"{'adds' if slope >= 0 else 'takes off'} {cost_text(abs(slope))} {per} " \
               "(no interval)"
    if holds(interval, 0):
        return f"not told from 0 ({span_text(interval, named)} {per})"
    verb = "adds" if slope > 0 else "takes off"
    return f"{verb} {cost_text(abs(slope), sorted(map(abs, interval)), named)} {per}"


def point_label(pt, paired=False):
    label = pt.point.label()
    if not any(a.value(pt.point) for a in AXES) and paired:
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
    why = {"rounds": "as --rounds asked", "stopped": "the scan was stopped",
           "failed": "a program's failure ended the scan"}.get(
        pt.ended_by, "--max-time ran out")
    if any(w is None for w in widths):
        return f"no interval: {why}"
    worst = max(widths, default=0)
    if worst <= precision:
        return ""
    return f"±{math.ceil(round(worst * 1000, 6)) / 10:.1f}%, short of ±{precision:.0%}: {why}"


def columns(points, precision=None):
    """The scan's table, a row being (point, program)."""
    paired = len({pt.point.pages for pt in points if pt.point.bytes == 0}) > 1
    label = heads(points[0].lineup() if points else [])

    def ratio(fig):
        def cell(row):
            pt, name = row
            r = pt.ratios.get(name, {}).get(fig.key)
            return "" if r is None else estimate_text(r)
        return cell

    # The point names a group of rows: once a point on the terminal and in
    # Markdown, in every block on a phone; and its precision with it.
    cols = [Column("point", lambda row: point_label(row[0], paired), numeric=False,
                   group=True),
            Column("program", lambda row: label[row[1]], numeric=False, keep=True),
            Column("units", lambda row: str(row[0].programs[row[1]].count))]
    for fig in FIGURES:
        cols += [Column(f"{fig.label}, {fig.unit} a unit", lambda row, k=fig.key:
                        figure_text(row[0].programs[row[1]].per_unit[k])),
                 Column(f"{fig.label} ratio (95% interval)", ratio(fig), numeric=False)]
    # A pool's start, once a run, where the run has a pool: its tasks are
    # the figures a unit above.
    if any(x.start for pt in points for x in pt.programs.values()):
        for fig in FIGURES:
            cols.append(Column(f"pool's start, {fig.label} (95% interval)",
                               lambda row, k=fig.key: start_text(row[0].programs[row[1]], k),
                               numeric=False))
    if precision is not None and any(short_of(pt, precision) for pt in points):
        cols.append(Column("precision", lambda row: short_of(row[0], precision),
                           numeric=False, group=True))
    return cols


def start_text(x, key, named=False):
    """A pool's start at a point, a figure with its interval; '' for a way
    that is not a pool."""
    if not x.start or key not in x.start:
        return ""
    return cost_text(x.start[key], (x.start_ci95 or {}).get(key), named)


def start_apart(small, big, share):
    """Whether a pool's start at the largest size is apart from its start at
    the smallest, interval from interval, by at least the practical share
    of the smaller one's upper end."""
    if small is None or big is None:
        return "not told apart from it"
    if big[0] > small[1]:
        return ("grows with the parent" if big[0] >= small[1] * (1 + share)
                else f"above it, by less than {share_text(share)}")
    if big[1] < small[0]:
        return ("falls as the parent grows" if big[1] <= small[0] * (1 - share)
                else f"below it, by less than {share_text(share)}")
    return "not told apart from it"


def start_words(points, fits, first, share=verdicts.GROWS_AT):
    """What each pool's start comes to, by CPU time: at the smallest size and
    at the largest of each page kind, and whether the two intervals are
    apart by the practical share; a task's own cost is in the lines through
    the points."""
    lines = []
    for p in points[0].lineup():
        if not points[0].programs[p.name].start:
            continue
        low = min(points, key=lambda pt: pt.point.bytes)
        parts = [f"{start_text(low.programs[p.name], 'cpu', first())} of CPU time at "
                 f"{size_text(low.point.bytes)}"]
        for pages in fits or {pt.point.pages for pt in points}:
            hi = max((pt for pt in points if pt.point.pages == pages),
                     key=lambda pt: pt.point.bytes)
            if hi is low:
                continue
            a, b = low.programs[p.name], hi.programs[p.name]
            how = start_apart(*(x.start_ci95.get("cpu") if x.start_ci95 else None
                                for x in (a, b)), share)
            parts.append(f"{start_text(b, 'cpu')} at {size_text(hi.point.bytes)} on "
                         f"{PAGE_NAMES[pages]}: {how}")
        lines.append(f"sizes: {p.name}'s start (its pool's, once a run, before its "
                     f"{points[0].programs[p.name].count} tasks) takes " + "; ".join(parts))
    return lines


def rows(points):
    return [(pt, name) for pt in shown(points) for name in pt.programs]


def table(points, precision=None):
    return tables.terminal(columns(points, precision), rows(points))


def markdown(points, precision=None):
    return tables.markdown(columns(points, precision), rows(points))


# the lines through the points --------------------------------------------------

def slope_words(fit, name, figure, per, edge, first=None, share=verdicts.GROWS_AT):
    """What one program's line says, by the one rule: the slope with its
    interval, 'not told from 0', or the bend and the slope of each pair with
    its interval. first: whether this figure is its block's first (a Once)."""
    first = first or Once(False)
    line = (fit.get(figure) or {}).get(name)
    if line is None:
        return None
    verdict = verdicts.of_line(line, share)
    if verdict.kind == verdicts.BENDS:
        said = [slope_text(p.slope, p.slope_ci95, per, first()) for p in line.pairs]
        parts = [f"{'is ' * t.startswith('not')}{t} from {edge(p.start)} to {edge(p.to)}"
                 for t, p in zip(said, line.pairs)]
        return "the points bend beyond their intervals: it " + ", then ".join(parts)
    if line.slope_ci95 is None:
        return f"too few rounds to tell ({line.rounds or 0})"
    return slope_text(line.slope, line.slope_ci95, per, first())


SAYS = {verdicts.GROWS: ("grows", "grow", "with the parent"),
        verdicts.FALLS: ("falls", "fall", "as the parent grows"),
        verdicts.FLAT: ("stays", "stay", "flat")}


def share_text(x):
    """A share in the words: 4.6%, 0.14%, 12%."""
    x *= 100
    return f"{x:.0f}%" if abs(x) >= 10 else f"{x:.2g}%"


def trend(fit, name, share=verdicts.GROWS_AT):
    """What the CPU line comes to over the whole range, as the summary says
    it: (grows, falls, flat or cannot tell, the share a flat one stays
    within), by the practical rule (scan/verdicts.py)."""
    return verdicts.overall((fit.get("cpu") or {}).get(name), share)


def verdict_word(line, share=verdicts.GROWS_AT):
    """What a CPU line comes to over the whole range, in the words a table's
    cell has beside its slope: grows, falls, stays flat: within 4.6%, or
    cannot tell; "" for no line."""
    kind, within = verdicts.overall(line, share)
    if kind is None:
        return ""
    if kind == verdicts.FLAT:
        return "stays flat" + ("" if within is None else f": within {share_text(within)}")
    return SAYS[kind][0] if kind in SAYS else verdicts.UNKNOWN


def growth_summary(fit, names, where="", share=verdicts.GROWS_AT, over=str):
    """Which ways grow with the parent, by CPU time, from the lines' own
    verdicts: by what the range adds as a share of a unit's cost at its
    first point, each flat one with the share it stays within, and each one
    it cannot tell with the figures. over(span): the range in words."""
    kinds = {n: trend(fit, n, share) for n in names}
    said = []
    for kind, (one, many, how) in SAYS.items():
        mine = [n for n, (k, _) in kinds.items() if k == kind]
        if not mine:
            continue
        said.append(f"{listed(mine)} {one if len(mine) == 1 else many} {how}")
        if kind == verdicts.FLAT:
            span = verdicts.of_line(fit["cpu"][mine[0]], share).span
            within = [kinds[n][1] for n in mine]
            if span is not None and None not in within:
                said[-1] += (f": within {listed([share_text(w) for w in within])} over "
                             f"{over(span)}")
    for n in [n for n, (k, _) in kinds.items() if k == verdicts.UNKNOWN]:
        line = fit["cpu"][n]
        verdict = verdicts.of_line(line, share)
        if verdict.kind == verdicts.BENDS:
            said.append(f"for {n} it cannot tell: the points bend")
        elif line.slope_ci95 is None or verdict.span is None:
            said.append(f"for {n} it cannot tell: too few rounds")
        elif not verdict.base > 0:  # a line through noise about 0 at its first point
            said.append(f"for {n} it cannot tell: its line comes to "
                        f"{cost_text(verdict.base)} at the first point")
        else:
            lo, hi = (e * verdict.span / verdict.base for e in sorted(line.slope_ci95))
            how = "grows" if hi >= share else "falls"
            said.append(f"for {n} it cannot tell whether it {how} by {share_text(share)} over "
                        f"{over(verdict.span)} ({share_text(lo)} to {share_text(hi)} of its "
                        f"{cost_text(verdict.base)})")
    return [f"by CPU time{where}: " + "; ".join(said)] if said else []


def growth_lines(points, fit, per, edge, where="", first=None, share=verdicts.GROWS_AT,
                 over=None):
    """A line a program: what each step of the axis adds to its figures; then
    which ways grow. over(span): the range in words (edge's, by default)."""
    first = first or Once(False)
    out = []
    names = list(points[0].programs)
    for prog in points[0].lineup():
        name = prog.name
        parts = []
        for fig in FIGURES:
            said = slope_words(fit, name, fig.key, per, edge, first, share)
            if said:
                parts.append(f"{fig.label}{':' if said.startswith('the points') else ''} {said}")
        if parts:
            out.append(f"{prog.a}{where}: " + "; ".join(parts))
    return out + growth_summary(fit, names, where, share, over or edge)


def ratio_at(ratio, where, lead, first):
    """A point's ratio in the sizes line: a cost at that point, or, where its
    interval holds 1, that it is not told from the baseline's."""
    est, ends = figure_parts(ratio.median, ratio.ci95, "x", first(), apart=1)
    if ratio.ci95 is None:
        ends = "no interval"
    if holds(ratio.ci95, 1):
        return (f"is not told from {BASELINE.a}'s CPU time at {where} ({est}, {ends})" if lead
                else f"not told from it at {where} ({est}, {ends})")
    return (f"costs {est} ({ends}) {BASELINE.a}'s CPU time at {where}" if lead
            else f"{est} ({ends}) at {where}")


def sizes_words(points, fits, first=None, share=verdicts.GROWS_AT):
    """The sizes scan in sentences: each program's ratio at the smallest and the
    largest size, then what each GiB adds, page kind by page kind."""
    if not points:
        return []
    first = first or Once(False)
    lines = []
    for p in points[0].lineup().others:
        low = min(points, key=lambda pt: pt.point.bytes)
        lead = ratio_at(low.ratios[p.name]["cpu"], size_text(low.point.bytes), True, first)
        parts = []
        for pages in fits:
            hi = max((pt for pt in points if pt.point.pages == pages),
                     key=lambda pt: pt.point.bytes)
            parts.append(ratio_at(hi.ratios[p.name]["cpu"],
                                  f"{size_text(hi.point.bytes)} on {PAGE_NAMES[pages]}", False,
                                  first))
        lines.append(f"sizes: {p.a} {lead}, " + "; ".join(parts))
    lines += start_words(points, fits, first, share)
    for pages, fit in fits.items():
        mine = [pt for pt in points if pt.point.pages == pages]
        lines += growth_lines(mine, fit, SIZES.per, lambda g: size_text(round(g * SIZES.step)),
                              f" on {PAGE_NAMES[pages]}", first, share)
    return lines


def axis_words(axis, points, fit, first=None, share=verdicts.GROWS_AT):
    """A scan along an axis other than a size's: what each step of it adds."""
    if not points or not fit:
        return []
    return [f"{axis.name}: " + line for line in growth_lines(
        points, fit, axis.per, lambda k: f"{round(k * axis.step)}", first=first, share=share,
        over=lambda k: axis.said(round(k * axis.step)))]


def shared_words(axis, fit, names, where="", share=verdicts.GROWS_AT):
    """What a writing parent pays for what each way's child shares, from the
    figures: its CPU slope beside the baseline's, whose thread shares every
    page and copies none, so that what it adds is the writing alone. A way
    pays copies where even the nearest ends of the two slopes' intervals,
    over the range, part by at least the share of its cost at the first
    point; none where the farthest stay within it either way."""
    lines = fit.get("cpu") or {}
    base = lines.get(BASELINE.name)
    if base is None or base.slope_ci95 is None:
        return []
    said = []
    for name in names:
        line = lines.get(name)
        verdict = verdicts.of_line(line, share)
        if name == BASELINE.name or verdict is None or line.slope_ci95 is None \
                or verdict.span is None or not verdict.base > 0:
            continue
        (plo, phi), (blo, bhi) = sorted(line.slope_ci95), sorted(base.slope_ci95)
        lo, hi = plo - bhi, phi - blo
        low, high = (e * verdict.span / verdict.base for e in (lo, hi))
        more = f"{cost_text(line.slope - base.slope)} {axis.per} more than {BASELINE.a}'s " \
               f"({span_text((lo, hi))})"
        if low >= share:
            said.append(f"{name} pays for the pages its child shares, copied as the parent "
                        f"writes: {more}")
        elif -share < low and high < share:
            said.append(f"{name} pays no copies: its child shares no page the parent writes "
                        f"(within {share_text(max(high, -low))} of {BASELINE.a}'s slope over "
                        f"{axis.said(round(verdict.span * axis.step))})")
        else:
            said.append(f"for {name} it cannot tell whether its child's pages are copied: "
                        f"{more}")
    return [f"{axis.name}{where}: " + "; ".join(said)] if said else []


def writes_words(axis, points, fits, first=None, share=verdicts.GROWS_AT):
    """A scan along an axis at a size's, page kind by page kind: what each
    step adds, and what each way's child shares."""
    out = []
    for pages, fit in (fits or {}).items():
        mine = [pt for pt in points or [] if pt.point.pages == pages]
        if not mine:
            continue
        where = f" on {PAGE_NAMES[pages]}"
        out += [f"{axis.name}: " + line for line in growth_lines(
            mine, fit, axis.per, lambda k: axis.said(round(k * axis.step)), where, first,
            share, over=lambda k: axis.said(round(k * axis.step)))]
        out += shared_words(axis, fit, list(mine[0].programs), where, share)
    return out


def growth_words(results):
    """Which ways grow with the parent, each kind of line of a run's scans a
    sentence, by the rule its run judged by: what the report says of each."""
    share, out = results.settings.grows_at, []
    for a in AXES:
        for pages, fit in (results.fit(a) or {}).items():
            names = list((fit.get("cpu") or {}))
            if a is SIZES:
                out += growth_summary(fit, names, f" on {PAGE_NAMES[pages]}", share,
                                      lambda g: size_text(round(g * SIZES.step)))
            elif a.at_size:
                out += [f"{a.name}: " + line for line in growth_summary(
                    fit, names, f" on {PAGE_NAMES[pages]}", share,
                    lambda k, a=a: a.said(round(k * a.step)))]
            else:
                out += [f"{a.name}: " + line for line in growth_summary(
                    fit, names, "", share, lambda k, a=a: a.said(round(k * a.step)))]
    return out


def like_words(results, first=None):
    """The answer at a shape (--like), in the issue's words: each program's
    CPU time a unit there with its interval and its ratio to a thread, then
    what the shape adds over the 0-byte point, and what the replica left out."""
    like = results.like
    if like is None:
        return []
    first = first or Once(False)
    pt, base = like.point, BASELINE.name
    shape = like.shape
    where = f"at the shape of process {shape.read.pid} ({at.summary(shape)})"
    if like.parts:
        where += f", {extrapolated_text(like)}"

    def figure(name):
        return at_shape(like, name)

    def ratio(name):
        if like.parts:
            return like.whole[name]["cpu"] / like.whole[base]["cpu"]
        r = pt.ratios.get(name, {}).get("cpu")
        return r.median if r else None

    def cost(name, what=""):
        """52 ms of CPU a unit (48 to 56): the figure, then its interval."""
        us, ci = figure(name)
        scale, unit = time_unit(us)
        est, ends = figure_parts(us / scale, ci and [x / scale for x in ci], f" {unit}",
                                 ci is not None and first())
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
        got = pt.huge_share * shape.totals.resident / huge
        out.append(f"the replica: {min(got, 1.0):.0%} of the shape's huge pages were on huge "
                   "pages here")
    missing = replica.left_out(shape)
    left = hugetlb_left(like)
    if left:
        whole = sum(m.count * m.size for m in shape.mappings if m.kind in replica.HUGETLB)
        missing.insert(0, f"{about_size(left)} of the shape's {about_size(whole)} of hugetlb "
                       "mappings, this machine having none of their pages reserved")
    if missing:
        out.append("the replica leaves out " + "; ".join(missing))
    return out


def at_shape(like, name):
    """A program's CPU time a unit at the shape, and its interval: measured,
    or extrapolated where the shape was held in parts."""
    if like.parts:
        return like.whole[name]["cpu"], like.whole_ci95[name].get("cpu")
    q = like.point.programs[name]
    return q.per_unit["cpu"], q.per_unit_ci95.get("cpu")


def hugetlb_left(like):
    """The bytes of the shape's hugetlb mappings its replica left out, as the
    library counted them (of the whole shape, where it is held in parts)."""
    points = [like.point] if like.point else like.parts or []
    return max((max((q.hugetlb_left_kb or 0 for q in pt.programs.values()), default=0) * 1024
                / (pt.point.part or 1) for pt in points), default=0)


def extrapolated_text(like):
    """How a figure at a shape bigger than the machine was had, where it appears."""
    shares = [fraction_text(pt.point.part) for pt in like.parts]
    return (f"extrapolated from {len(shares)} parts of the shape ({listed(shares)} of its "
            "memory, its threads and descriptors whole; a straight line through them, the "
            "model being linear in the memory)")


def library_words(results, first=None):
    """The 0-byte point's whole runs, library loaded, against the plain runs
    of the same build and count in the same rounds: like with like, since a
    window leaves out the start and end that whole runs of both share. It
    names each program and figure whose runs the library changed."""
    check = results.library_check
    if check is None:
        return []
    first = first or Once(False)
    head = ("the library itself, whole runs at 0 bytes with it loaded over the plain runs "
            "in the same rounds: ")
    found = verdicts.library(check)
    if found == verdicts.UNKNOWN:
        return [head + "too few rounds for intervals to tell whether they agree"]
    every = [(p.name, fig) for p in check.lineup().others for fig in FIGURES
             if fig.key in check.shift[p.name]]
    differ = set(verdicts.library_differs(check))
    if not differ:
        return [head + "not told apart in any program or figure: the library adds nothing "
                "the intervals can see"]
    named = [f"{name} {fig.label} {estimate_text(check.shift[name][fig.key], first())}"
             for name, fig in every if (name, fig.key) in differ]
    rest = len(every) - len(named)
    return [head + f"{listed(named)} differ{'s' if len(named) == 1 else ''}"
            + ("" if not rest else f"; the other {rest} {'is' if rest == 1 else 'are'} "
               "not told apart")]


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
    return [("at the shape", [results.like.zero, *results.like.at_shape()]
             if results.like else None),
            *((a.title, results.points(a)) for a in AXES)]


def precision_words(results):
    """How many points met their precision, and which did not: the target was
    the scan's too, not the headline's alone."""
    # A 0 of another axis is the 0-byte point again, counted once.
    points = shown((results.points(SIZES) or []) + [
        p for a in AXES if a is not SIZES for p in results.points(a) or []
        if a.value(p.point)] + (results.like.at_shape() if results.like else []))
    if not points:
        return []
    target = results.settings.precision
    short = [(pt, short_of(pt, target)) for pt in points]
    missed = [f"{point_label(pt)} {why}" for pt, why in short if why]
    return [f"precision: {len(points) - len(missed)} of {len(points)} points within the "
            f"±{target:.0%} target" + (f"; {'; '.join(missed)}" if missed else "")]


def summary(results):
    """What the scan comes to, in sentences: a block, whose first figure says
    what its brackets hold."""
    first = Once()
    share = results.settings.grows_at
    # In the order they are read: the first figure written says it.
    out = like_words(results, first)
    out += sizes_words(results.points(SIZES), results.fit(SIZES) or {}, first, share)
    out += [line for a in AXES if a is not SIZES for line in (
        writes_words(a, results.points(a), results.fit(a), first, share) if a.at_size else
        axis_words(a, results.points(a), (results.fit(a) or {}).get("4k"), first, share))]
    return out + library_words(results, first) + precision_words(results)


def plan_line(n_points, n_programs, budget, floor_s=0.0, rounds=None):
    """What a scan says before anything is measured: its points and its time.
    floor_s: about what the request takes at the fewest rounds it runs
    whatever the time (an interval's, or --rounds'), the headline and the
    pilots included; past the budget, the line says so, and that time."""
    what = f"scan: {n_points} point{'s' if n_points != 1 else ''} of {n_programs} programs"
    if floor_s > budget:
        fewest = (f"the {rounds} rounds --rounds asks" if rounds is not None else
                  f"the {stats.MIN_ROUNDS_FOR_INTERVAL} rounds an interval needs")
        return (f"{what}: {fewest} at every point cannot fit in the {budget:.0f} s of "
                f"--max-time; it will take about {floor_s:.0f} s, the headline and the pilots "
                "included")
    return f"{what}, at most {budget:.0f} s in all (--max-time), the headline and the pilots included"


def left_text(left, budget):
    """The time the run has left, said as a share of its budget: a figure
    beside --max-time is read as --max-time itself."""
    return f"the {max(left, 0):.0f} s left of the {budget:.0f} s --max-time"


def room_fits(round_s, left):
    """The rounds the time left holds, by the rule that ends them
    (measure/rounds.py): the checks take about a round, the writing its
    second."""
    return max(0, math.floor((left - WRITING_S) / round_s) - 1)


def room_line(round_s, left, rounds, precision, budget):
    """What a scan says after its pilots where the time left will not do: how
    long a round takes, and what that leaves."""
    fits = room_fits(round_s, left)
    if rounds is not None or fits >= stats.MIN_ROUNDS_TO_STOP:
        return None  # --rounds runs as many as it asks, whatever the time
    if fits < stats.MIN_ROUNDS_FOR_INTERVAL:
        need = round_s * (stats.MIN_ROUNDS_FOR_INTERVAL + 1)
        end = (f"fewer than the {stats.MIN_ROUNDS_FOR_INTERVAL} an interval needs, which it "
               f"will run anyway: it will end about {need - left:.0f} s late")
    else:
        end = (f"fewer than the {stats.MIN_ROUNDS_TO_STOP} after which the precision is "
               f"first looked at: the points will fall short of ±{precision:.0%}")
    return (f"scan: a round takes about {round_s:.0f} s, and {left_text(left, budget)} "
            f"hold about {fits}, {end}")


def ran_line(said, ran, judged_s, round_s):
    """What a scan says after its rounds where it said how many the time
    held and another number ran: why, from a round's time as judged from
    the pilots and as it was."""
    if ran == max(said, stats.MIN_ROUNDS_FOR_INTERVAL):
        return None  # as said, or the fewest an interval needs, which it said it runs anyway
    return (f"scan: {ran} rounds ran, not the {said} said: a round took about {round_s:.1f} s, "
            f"not the {judged_s:.1f} s judged from the pilots")


def short_line(widest, rounds, precision, round_s, left, budget):
    """What a scan says at its first look at the precision where the rounds it
    would need will not fit in the time left: how wide, what, and how long."""
    width, label, name, figure = widest
    need = math.ceil(rounds * (width / precision) ** 2)
    if width <= precision or (need - rounds) * round_s <= left:
        return None
    fig = next(f.label for f in FIGURES if f.key == figure)
    more = need - rounds
    room = (f"past {left_text(left, budget)}" if left >= round_s
            else f"and the {budget:.0f} s --max-time holds no more")
    return (f"scan: after {rounds} rounds the widest interval is ±{width:.1%} ({label}, "
            f"{name} {fig}); ±{precision:.0%} would take about {more} more rounds, "
            f"{more * round_s / 60:.0f} min, {room}: the points will fall short of it")


def progress(n, rounds, elapsed, estimates, precision):
    """The scan's progress line: the rounds so far, and its widest interval."""
    count = f"round {n}/{rounds}" if rounds else f"round {n}"
    widths = [r.half_width for figs in estimates.values() for r in figs.values()]
    widest = ("too few rounds for intervals" if None in widths
              else f"the widest interval ±{max(widths, default=0):.1%}")
    target = "" if rounds else f" · target ±{precision:.0%}"
    return f"scan: {count} · {elapsed:.0f} s · {widest}{target}"
