"""A scan drawn: the CPU time of a unit of each program against the parent's
size (and its mappings, and its open files), on log axes that say so, each point with its
interval and each program's fitted line drawn beneath the points.

A log axis has no 0: the 0-byte point stands a step left of the smallest
other, at a tick labelled 0 and a break drawn in the axis.
"""

from ..kit.gnuplot import WIDE, block, gnuplot, log_ticks, nice_ticks, quoted, terminal
from ..kit.text import GIB, PAGE_NAMES, size_text

DASH = {"4k": 1, "huge": 2}
POINT = {"4k": 7, "huge": 6}  # filled and open circles


def short_size(n):
    return "0" if n == 0 else size_text(n).replace(" GiB", "G").replace(" MiB", "M").replace(
        " KiB", "K").replace(" bytes", "")


def panel(points, fits, x_of, x_scale, xlabel, tick_text, tag):
    """One panel's data blocks, plot clauses and axes; x_of(point) is its x;
    fits holds each page kind's lines, {figure: {program: FitLine}}."""
    xs = sorted({x_of(p) for p in points})
    nonzero = [x for x in xs if x > 0] or [1]
    zero_at = nonzero[0] / 8
    kinds = list(dict.fromkeys(p.point.pages for p in points))

    def place(x):
        return x if x > 0 else zero_at

    script, lines, marks, ys = "", [], [], []
    for pages in kinds:
        for prog in points[0].lineup():
            rows = []
            for p in sorted((p for p in points if p.point.pages == pages), key=x_of):
                f = p.programs[prog.name]
                y = f.per_unit["cpu"]
                lo, hi = f.per_unit_ci95.get("cpu") or (y, y)
                rows.append((place(x_of(p)), y, lo, hi))
                ys += [lo, hi]
            name = f"{tag}{prog.name.replace('-', '')}{pages}"
            script += block(name, rows)
            title = prog.name + (f", {PAGE_NAMES[pages]}" if len(kinds) > 1 else "")
            marks.append(f"${name} using 1:2 with lines lc '{prog.colour}' dt {DASH[pages]} "
                         f"lw 1.5 notitle")
            marks.append(f"${name} using 1:2:3:4 with yerrorbars lc '{prog.colour}' "
                         f"pt {POINT[pages]} ps 0.8 lw 1.5 title {quoted(title)}")
            line = (fits.get(pages) or {}).get("cpu", {}).get(prog.name)
            # Sampled into a block of its own: a function's range ahead of the
            # points would become the plot's x range, and leave them off it.
            fitted = [] if line is None or len(nonzero) < 2 else [
                (x, line.at_zero + line.slope * x / x_scale)
                for x in log_spaced(nonzero[0], xs[-1])]
            fitted = [(x, y) for x, y in fitted if y > 0]  # a log axis has no 0
            if fitted:
                script += block(f"{name}fit", fitted)
                first = not lines
                # Thin and pale, and drawn first: a fit never hides a point.
                lines.append(f"${name}fit using 1:2 with lines lc '{prog.colour}' dt 3 lw 0.8 "
                             + ("title 'fitted lines'" if first else "notitle"))
    ticks = [(tick_text(x), place(x)) for x in xs]
    low, high = max(min(ys), 1e-3) / 1.6, max(ys) * 1.6
    # A scan of 0 alone still spans a decade, so that the log axis has a range.
    x_range = (zero_at / 1.6, max(xs[-1], nonzero[0]) * 1.6)
    brk = (zero_at * nonzero[0]) ** 0.5 if 0 in xs else None
    return dict(data=script, plots=lines + marks, ticks=ticks, x=x_range, y=(low, high),
                xlabel=xlabel, brk=brk, entries=sum("notitle" not in c for c in lines + marks))


def log_spaced(low, high, n=48):
    """n points from low to high, evenly spaced on a log axis, ends included."""
    step = (high / low) ** (1 / (n - 1))
    return [low * step ** i for i in range(n - 1)] + [high]


def break_mark(x):
    """Two short slants across the x axis: the scale is broken there."""
    return "".join(f"set arrow from first {x * k:.6g}, graph -0.025 to first {x * k * 1.12:.6g}, "
                   "graph 0.025 nohead lc '#444444' lw 1.2 front\n" for k in (0.9, 1.05))


def sizes_chart(results, layout=WIDE):
    panels = []
    if results.sizes:
        panels.append(panel(results.sizes, results.size_fit or {}, lambda p: p.point.bytes,
                            GIB, "memory the parent holds (log scale)", short_size, "s"))
    if results.mappings:
        panels.append(panel(results.mappings, {"4k": results.mapping_fit or {}},
                            lambda p: p.point.mappings, 1000,
                            "one-page mappings the parent holds (log scale)", str, "m"))
    if results.fds:
        panels.append(panel(results.fds, {"4k": results.fd_fit or {}},
                            lambda p: p.point.fds, 1000,
                            "open descriptors the parent holds (log scale)", str, "f"))
    entries = max(p["entries"] for p in panels)
    cols = 1 if layout.narrow else 3
    key_rows = -(-entries // cols)
    each = 440 + 22 * key_rows
    script = terminal(layout, 60 + each * len(panels))
    script += (f"set multiplot layout {len(panels)},1 title 'CPU time of one unit as the "
               "parent grows'\n"
               "set logscale xy\nset grid xtics ytics\n"
               "set ylabel 'CPU time per unit (µs, log scale)'\n"
               f"set key outside bottom center horizontal maxcols {cols}\n"
               f"set bmargin {5 + key_rows}\nset bars small\n")
    for p in panels:
        (x0, x1), (y0, y1) = p["x"], p["y"]
        script += p["data"] + (
            f"set xlabel {quoted(p['xlabel'])}\nset xrange [{x0:.6g}:{x1:.6g}]\n"
            f"set yrange [{y0:.6g}:{y1:.6g}]\n"
            f"set xtics ({', '.join(f'{quoted(t)} {v:.6g}' for t, v in p['ticks'])})\n"
            f"set ytics {log_ticks(nice_ticks(y0, y1))}\n"
            + (break_mark(p["brk"]) if p["brk"] else "")
            + f"plot {', '.join(p['plots'])}\nunset arrow\n")
    return gnuplot(script + "unset multiplot\n")
