"""A scan in words: each point's figures, the lines through them, and
whether the library itself changed anything."""

from . import tables
from .facts import CPU, FIGURES, PROCESS, PROGRAMS, RUNNING, THREAD, Column, ratio_text
from .sizes import Point, size_text

HUGE_ENOUGH = 0.9  # a huge point below this share is not what it says


def interval_text(r):
    if r.ci95 is None:
        return f"{ratio_text(r.median)} (no interval)"
    lo, hi = (ratio_text(x)[:-1] for x in r.ci95)
    return f"{ratio_text(r.median)} ({lo} to {hi})"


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
                           interval_text(getattr(pt, fig.key)), numeric=False))
    return cols


def table(points):
    return tables.terminal(columns(), points)


def markdown(points):
    return tables.markdown(columns(), points)


def thread_unmoved(lines, slope):
    """True when no fitted line gives a thread a slope its interval tells from 0."""
    for line in lines:
        if line is not None:
            lo, hi = getattr(line, f"thread_us_{slope}_ci95")
            if lo > 0 or hi < 0:
                return False
    return True


def thread_words(lines, slope, per):
    if thread_unmoved(lines, slope):
        return "a thread adds nothing measurable"
    worst = max((ln for ln in lines if ln), key=lambda ln: abs(getattr(ln, f"thread_us_{slope}")))
    return f"a thread adds about {duration(getattr(worst, f'thread_us_{slope}'))} {per}"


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
        lines.append("each GiB of the parent adds about " + "; ".join(added) + "; "
                     + thread_words(every, "per_gib", "a GiB"))
    return lines


def mappings_words(points, fit):
    if not points or fit is None or not (fit.running and fit.cpu):
        return []
    return [f"mappings: each 1000 mappings of the parent add about "
            f"{duration(fit.running.process_us_per_1000_mappings)} to a fork's running time "
            f"and {duration(fit.cpu.process_us_per_1000_mappings)} of CPU time; "
            + thread_words([fit.running, fit.cpu], "per_1000_mappings", "for each 1000")]


def overlap(a, b):
    return a.ci95 is not None and b.ci95 is not None and a.ci95[0] <= b.ci95[1] \
        and b.ci95[0] <= a.ci95[1]


def library_words(results):
    """The 0-byte point, library loaded, against the plain headline."""
    zero = next((p for p in (results.sizes or []) + (results.mappings or [])
                 if p.bytes == 0 and p.mappings == 0 and p.pages == "4k"), None)
    if zero is None:
        return []
    main = results.headline()
    parts = [f"{fig.label} {interval_text(getattr(zero, fig.key))} against the plain run's "
             f"{interval_text(getattr(main, fig.key))}" for fig in (RUNNING, CPU)]
    agree = all(overlap(getattr(zero, fig.key), getattr(main, fig.key)) for fig in FIGURES)
    return [f"the library itself: at 0 bytes, {'; '.join(parts)}: "
            + ("they agree, so the library adds nothing the intervals can see"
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
