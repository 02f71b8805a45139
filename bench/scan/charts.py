"""A scan drawn: the CPU time of a unit against the parent's size (and its
mappings), on log axes, with each point's interval and the fitted line."""

from ..answer.charts import WIDE, block, gnuplot, log_ticks, nice_ticks, quoted, terminal
from ..model.programs import PROGRAMS
from .points import GIB, size_text

DASH = {"4k": 1, "huge": 2}
POINT = {"4k": 7, "huge": 6}  # filled and open circles
PAGE_NAMES = {"4k": "4 KiB pages", "huge": "huge pages"}


def short_size(n):
    return "0" if n == 0 else size_text(n).replace(" GiB", "G").replace(" MiB", "M").replace(
        " KiB", "K").replace(" bytes", "")


def panel(points, fits, x_of, slope_name, x_scale, xlabel, tick_text, tag):
    """One panel's data blocks and plot clauses; x_of(point) is its x, 0
    placed a step left of the smallest other; fits holds a fit by page kind."""
    xs = sorted({x_of(p) for p in points})
    nonzero = [x for x in xs if x > 0] or [1]
    zero_at = nonzero[0] / 8

    def place(x):
        return x if x > 0 else zero_at

    script, plots, ys = "", [], []
    for pages in dict.fromkeys(p.pages for p in points):
        for prog in PROGRAMS:
            rows = []
            for p in sorted((p for p in points if p.pages == pages), key=x_of):
                f = p.programs[prog.name]
                lo, hi = f.cpu_per_unit_ci95 or (f.cpu_per_unit_us, f.cpu_per_unit_us)
                rows.append((place(x_of(p)), f.cpu_per_unit_us, lo, hi))
                ys += [lo, hi]
            name = f"{tag}{prog.name}{pages}"
            script += block(name, rows)
            title = f"{prog.name}, {PAGE_NAMES[pages]}" if tag == "s" else prog.name
            plots.append(f"${name} using 1:2:3:4 with yerrorlines lc '{prog.colour}' "
                         f"dt {DASH[pages]} pt {POINT[pages]} ps 0.9 lw 1.5 title {quoted(title)}")
            line = getattr(fits.get(pages), "cpu", None)
            if line is not None:
                who = "process" if prog is PROGRAMS[-1] else "thread"
                a, b = getattr(line, f"{who}_us"), getattr(line, f"{who}_us_{slope_name}")
                lo_x, hi_x = nonzero[0], xs[-1]
                fitted = "the fitted line" if not any("fitted" in p for p in plots) else ""
                plots.append(f"[{lo_x}:{hi_x}] {a:.6g} + {b:.6g} * x / {x_scale:.6g} with lines "
                             f"lc '#888888' dt 3 lw 1 "
                             + (f"title {quoted(fitted)}" if fitted else "notitle"))
    ticks = [(tick_text(x), place(x)) for x in xs]
    ylo, yhi = max(min(ys), 1e-3) / 1.6, max(ys) * 1.6
    # A scan of 0 alone still spans a decade, so that the log axis has a range.
    return script, plots, ticks, (zero_at / 1.6, max(xs[-1], nonzero[0]) * 1.6), (ylo, yhi), \
        xlabel


def sizes_chart(results, layout=WIDE):
    panels = []
    if results.sizes:
        panels.append(panel(results.sizes, results.size_fit or {}, lambda p: p.bytes,
                            "per_gib", GIB, "memory the parent holds", short_size, "s"))
    if results.mappings:
        panels.append(panel(results.mappings, {"4k": results.mapping_fit}, lambda p: p.mappings,
                            "per_1000_mappings", 1000, "one-page mappings the parent holds",
                            str, "m"))
    entries = max(len(plots) - sum("notitle" in x for x in plots) for _, plots, *_ in panels)
    # On a phone the key goes below each panel, an entry a line.
    key = (f"outside bottom center vertical maxcols 1\nset bmargin {4 + entries}"
           if layout.narrow else "outside right top vertical")
    script = terminal(layout, 90 + (470 + (20 * entries if layout.narrow else 0)) * len(panels))
    script += (f"set multiplot layout {len(panels)},1 title 'CPU time of one unit as the "
               "parent grows'\n"
               "set logscale xy\nset grid xtics ytics\nset ylabel 'CPU time per unit (µs)'\n"
               f"set key {key}\nset bars small\n")
    for data, plots, xt, (x0, x1), (y0, y1), xlabel in panels:
        script += data + (f"set xlabel {quoted(xlabel)}\nset xrange [{x0:.6g}:{x1:.6g}]\n"
                          f"set yrange [{y0:.6g}:{y1:.6g}]\n"
                          f"set xtics ({', '.join(f'{quoted(t)} {v:.6g}' for t, v in xt)})\n"
                          f"set ytics {log_ticks(nice_ticks(y0, y1))}\n"
                          f"plot {', '.join(plots)}\n")
    return gnuplot(script + "unset multiplot\n")

