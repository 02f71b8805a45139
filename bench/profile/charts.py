"""The profile drawn: where a unit's CPU time goes, and flame graphs."""

from .attribution import kind_of
from ..kit.gnuplot import WIDE, block, gnuplot, quoted, terminal, title
from ..kit.text import figure_text
from ..model.programs import PROGRAMS, of_run, program
from . import flame

# Not the programs' own blue and red; grey is for everything else.
PALETTE = ["#4e79a7", "#f28e2b", "#59a14f", "#b07aa1", "#edc948", "#76b7b2",
           "#ff9da7", "#9c755f", "#8cd17d", "#d4a6c8", "#86bcb6", "#f1ce63"]
REST = "#bab0ac"

CAPTIONS = {
    "breakdown.svg": "CPU time per unit by the kernel entry it went through, as perf "
                     "sampled it; the dots are the CPU time measured without a profiler.",
    "breakdown-size.svg": "The same at the scan's largest size, in the units' window only: "
                          "where a big process's fork goes.",
    **{f"flame-{p.name}.svg": f"{p.name}'s sampled stacks: width is CPU time, callers "
                              "below callees." for p in PROGRAMS},
}


def top_categories(prof, n=6, least=0.03):
    """Each program's n largest categories of at least a small share of it."""
    sums, keep = {}, set()
    for p in prof.programs.values():
        total = p.sampled_cpu_us_per_unit or 1
        ranked = sorted(p.cpu_us_per_unit.items(), key=lambda kv: -kv[1])
        keep |= {c for c, us in ranked[:n] if us / total >= least}
        for cat, us in ranked:
            sums[cat] = sums.get(cat, 0.0) + us
    return sorted(keep, key=lambda c: -sums[c])


def breakdown_chart(prof, layout=WIDE, where=""):
    cats = top_categories(prof)
    names = cats + ["everything else"]
    rows = []
    progs = of_run(prof.programs)
    for prog in progs:
        p = prof.programs[prog.name]
        values = [p.cpu_us_per_unit.get(c, 0.0) for c in cats]
        rows.append(values + [max(p.sampled_cpu_us_per_unit - sum(values), 0.0)]
                    + [p.measured_cpu_us_per_unit])
    top = max(max(sum(r[:-1]), r[-1]) for r in rows)
    # Name the larger pieces on the bars themselves: those a line of text
    # fits in, about 16 px of a frame some 400 px high (240 on a phone).
    labels = ""
    line = top * 1.12 * 16 / (240 if layout.narrow else 400)
    for x, r in enumerate(rows):
        y = 0.0
        for c, v in zip(names, r[:-1]):
            if v >= line:
                # On a phone the number alone: the key names the colour.
                text = figure_text(v) if layout.narrow else f"{c} {figure_text(v)}"
                labels += (f"set label {quoted(text)} at {x + 0.3},{y + v / 2} left front\n")
            y += v
    colours = [PALETTE[i % len(PALETTE)] for i in range(len(cats))] + [REST]
    plots = [f"$d using {i + 1} title {quoted(c)} lc rgb '{colours[i]}'"
             for i, c in enumerate(names)]
    plots.append(f"$d using ($0):{len(names) + 1} with points pt 7 ps 1.4 lc rgb '#000000' "
                 "title 'measured, unprofiled'")
    tics = ", ".join(f"'{p.name}'.\"\\n\".'(a {p.unit})' {i}" for i, p in enumerate(progs))
    # On a phone the key is a column of its own below the bars and their names.
    entries = len(names) + 1
    placement = (f"outside bottom center vertical maxcols 1\nset bmargin {5 + entries}"
                 if layout.narrow else "outside right top vertical invert\nset bmargin 4")
    # The key's lines are of the font's height, about 18 px at 12 pt; a
    # narrow chart is drawn at 0.85 of the height it is given.
    height = (320 + 18 * (5 + entries)) / 0.85 if layout.narrow else 520
    heading = "Where the CPU time of one unit goes, as perf sampled it" + (
        f" {where}" if where else "")
    return gnuplot(terminal(layout, height) + block("d", rows) + title(heading, layout) + f"""set ylabel 'CPU time per unit (µs)'
set style data histograms
set style histogram rowstacked
set style fill solid 0.9 border rgb '#ffffff'
set boxwidth 0.55
set yrange [0:{top * 1.12:.6g}]
set xrange [-0.6:{len(progs) - 0.4}]
set xtics ({tics})
set grid noxtics ytics
set key {placement}
{labels}plot {', '.join(plots)}
""")


def flame_graph(prof, name, folded, layout=WIDE):
    """A program's flame graph, wide, or narrow for a phone (fewer names fit)."""
    p = prof.programs[name]
    units = program(name).units
    # Drawn near the width it is shown at, so that its words stay legible.
    size = dict(width=380, font=12) if layout.narrow else dict(width=960, font=12)
    return flame.svg(folded, f"{name}: where the CPU time of its {units} goes",
                     f"{p.samples} samples of {prof.period_ns / 1e6:g} ms over {p.runs} "
                     f"runs, {p.count or prof.count} {units} each; width is CPU time, callers "
                     "below callees", kind_of, **size)
