"""A scan in words: each point's figures, the lines through them, and
whether the library itself changed anything."""

from ..kit import tables
from ..model.programs import (CPU, FIGURES, PROCESS, PROGRAMS, RUNNING, THREAD, Column, estimate_text,
                    ratio_text)
from .points import GIB, Point, size_text

HUGE_ENOUGH = 0.9  # a huge point below this share is not what it says


def duration(us):
    return f"{us / 1000:.2g} ms" if abs(us) >= 1000 else f"{us:.3g} µs"


def point_label(pt):
    label = Point(pt.bytes, pt.pages, pt.mappings).label()
    if pt.pages == "huge" and pt.huge_share is not None and pt.huge_share < HUGE_ENOUGH:
        label += f" (only {pt.huge_share:.0%} huge)"
    return label


def columns():
    """The scan's table, a row being a ScanPoint."""
    cols = [Column("point", point_label, numeric=False),
            Column(PROCESS.units, lambda pt: str(pt.count))]
    for fig in FIGURES:
        short = "" if fig is RUNNING else f"{fig.label.split()[0]} "
        for p in PROGRAMS:
            cols.append(Column(f"{short}µs a {p.unit}", lambda pt, p=p, fig=fig:
                               f"{getattr(pt.programs[p.name], fig.per_unit):.1f}"))
        cols.append(Column(f"{fig.label}", lambda pt, fig=fig:
                           estimate_text(getattr(pt, fig.key)), numeric=False))
    return cols


def table(points):
    return tables.terminal(columns(), points)


def markdown(points):
    return tables.markdown(columns(), points)


NEGLIGIBLE = 0.1  # of a thread's own cost, across the whole scan


def thread_moves(line, slope, reach):
    """How much a thread's cost moves across the scan (reach: its largest x),
    as a share of its cost at 0; 0 where the interval of its slope holds 0."""
    lo, hi = getattr(line, f"thread_us_{slope}_ci95")
    if lo <= 0 <= hi:
        return 0.0
    return abs(getattr(line, f"thread_us_{slope}")) * reach / max(line.thread_us, 1e-9)


def thread_words(lines, slope, per, reach):
    lines = [ln for ln in lines if ln is not None]
    worst = max(lines, key=lambda ln: thread_moves(ln, slope, reach))
    moved = thread_moves(worst, slope, reach)
    if moved == 0:
        return "a thread adds nothing measurable"
    if moved < NEGLIGIBLE:
        return f"a thread's cost moves by under {NEGLIGIBLE:.0%} across the scan"
    change = getattr(worst, f"thread_us_{slope}")
    if change < 0:
        return (f"a thread's cost falls by about {duration(-change)} {per} (the machine, not "
                "the size: a thread copies nothing of its parent)")
    return f"a thread adds about {duration(change)} {per}"


PAGE_WORDS = {"4k": "on 4 KiB pages", "huge": "on huge pages"}


def kind_text(points, pages):
    """A page kind's ratio at its largest size, marked where few pages were huge."""
    top = max((p for p in points if p.pages == pages), key=lambda p: p.bytes)
    low = (pages == "huge" and top.huge_share is not None and top.huge_share < HUGE_ENOUGH)
    return top, (f"{ratio_text(top.cpu_ratio.median)} at {size_text(top.bytes)} "
                 f"{PAGE_WORDS[pages]}"
                 + (f", where only {top.huge_share:.0%} of the memory was huge" if low else ""))


def sizes_words(points, fits):
    """The sizes scan in a sentence or two."""
    if not points:
        return []
    kinds = list(fits)
    smallest = min((p for p in points if p.pages == kinds[0]), key=lambda p: p.bytes)
    _, first = kind_text(points, kinds[0])
    others = [kind_text(points, k)[1] for k in kinds[1:]]
    lines = [f"sizes: a {PROCESS.unit} costs {ratio_text(smallest.cpu_ratio.median)} a "
             f"{THREAD.unit}'s CPU time at {size_text(smallest.bytes)} and about {first}"
             + (f" (about {'; '.join(others)})" if others else "")]
    added = [f"{duration(f.running.process_us_per_gib)} to a fork's running time and "
             f"{duration(f.cpu.process_us_per_gib)} of CPU time {PAGE_WORDS[pages]}"
             for pages, f in fits.items() if f.running and f.cpu]
    if added:
        every = [ln for f in fits.values() for ln in (f.running, f.cpu)]
        reach = max(p.bytes for p in points) / GIB
        lines.append("each GiB of the parent adds about " + "; ".join(added) + "; "
                     + thread_words(every, "per_gib", "a GiB", reach))
    return lines


def mappings_words(points, fit):
    if not points or fit is None or not (fit.running and fit.cpu):
        return []
    return [f"mappings: each 1000 mappings of the parent add about "
            f"{duration(fit.running.process_us_per_1000_mappings)} to a fork's running time "
            f"and {duration(fit.cpu.process_us_per_1000_mappings)} of CPU time; "
            + thread_words([fit.running, fit.cpu], "per_1000_mappings", "for each 1000",
                           max(p.mappings for p in points) / 1000)]


def overlap(a, b):
    return a.ci95 is not None and b.ci95 is not None and a.ci95[0] <= b.ci95[1] \
        and b.ci95[0] <= a.ci95[1]


WHOLE = {RUNNING.key: "whole_ratio", CPU.key: "whole_cpu_ratio"}


def library_words(results):
    """The 0-byte point's whole runs, library loaded, against the plain run's:
    like with like, since a window leaves out the start and end that whole
    runs of both programs share."""
    zero = next((p for p in (results.sizes or []) + (results.mappings or [])
                 if p.bytes == 0 and p.mappings == 0 and p.whole_ratio), None)
    if zero is None:
        return []
    main = results.headline()
    pairs = [(getattr(zero, WHOLE[fig.key]), getattr(main, fig.key)) for fig in FIGURES]
    parts = [f"{fig.label} {estimate_text(a)} against the plain run's {estimate_text(b)}"
             for fig, (a, b) in zip(FIGURES, pairs)]
    head = f"the library itself: whole runs at 0 bytes with it loaded, {'; '.join(parts)}: "
    if any(a.ci95 is None or b.ci95 is None for a, b in pairs):
        return [head + "too few rounds for intervals to tell whether they agree"]
    agree = all(overlap(a, b) for a, b in pairs)
    return [head + ("they agree, so the library adds nothing the intervals can see"
                    if agree else "they differ by more than the intervals allow")]


def words(results):
    """Every line a scan adds to the answer."""
    out = []
    if results.sizes:
        out += ["", "sizes scan, per unit in the units' window:", *table(results.sizes)]
    if results.mappings:
        out += ["", "mappings scan, per unit in the units' window:", *table(results.mappings)]
    return out + [""] + summary(results) if out else out


def summary(results):
    """What the scan comes to, in sentences."""
    return (sizes_words(results.sizes, results.size_fit or {})
            + mappings_words(results.mappings, results.mapping_fit) + library_words(results))
