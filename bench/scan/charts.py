"""A scan drawn: the CPU time of a unit of each program against the parent's
size and each other axis it was scanned over (model/axes.py), on log axes that say so, each
point with its interval and each program's fitted line drawn beneath the
points.

A log axis has no 0: the 0-byte point stands a step left of the smallest
other, at a tick labelled 0 and a break drawn in the axis. The ticks are
written as the text writes sizes and costs (256 MiB, 20 ms), sizes in
short (256M) only where the long ones would run into each other.
"""

import math

from ..kit.gnuplot import WIDE, block, gnuplot, nice_ticks, quoted, terminal, ticks
from ..kit.text import PAGE_NAMES, time_unit
from ..model.axes import AXES

DASH = {"4k": 1, "huge": 2}
POINT = {"4k": 7, "huge": 6}  # filled and open circles
# gnuplot's own guess at a character of the charts' 12 px font, by which it
# lays out a key (wider than most drawn): a key entry is its title and about
# 7 characters more, counted as 8 so that a guess errs to fewer columns.
CHAR_PX = 8.4
KEY_MORE = 8
FITTED = "fitted lines"
FIT_KEY = "#555555"  # the key's fitted line: no program's colour, which names the program


def time_tick(us):
    """A tick of the CPU axis in the unit the text would write it in: 500 µs, 20 ms."""
    scale, unit = time_unit(us)
    return f"{us / scale:g} {unit}"


def key_columns(titles, width, most):
    """How many columns of the key fit the chart's width, as gnuplot lays it
    out, so that the rows it takes are known and room is left for them."""
    entry = (max(map(len, titles)) + KEY_MORE) * CHAR_PX
    return max(1, min(most, int((width - 2 * CHAR_PX) // entry)))


def apart(labels, places, x_range, room):
    """Whether tick labels at these places on a log axis across room px stand
    clear of each other."""
    lo, hi = (math.log10(v) for v in x_range)
    at = [(math.log10(v) - lo) / (hi - lo) * room for v in places]
    half = [len(t) * CHAR_PX / 2 for t in labels]
    return all(b - a > ha + hb + CHAR_PX
               for a, b, ha, hb in zip(at, at[1:], half, half[1:]))


def panel(points, fits, x_of, x_scale, xlabel, tick_text, tag, room):
    """One panel's data blocks, plot clauses and axes; x_of(point) is its x;
    fits holds each page kind's lines, {figure: {program: FitLine}};
    tick_text, how an x is written at its tick, and in short; room, the
    frame's width in px, about."""
    xs = sorted({x_of(p) for p in points})
    nonzero = [x for x in xs if x > 0] or [1]
    zero_at = nonzero[0] / 8
    kinds = list(dict.fromkeys(p.point.pages for p in points))

    def place(x):
        return x if x > 0 else zero_at

    script, lines, marks, ys, titles = "", [], [], [], []
    for pages in kinds:
        for i, prog in enumerate(points[0].lineup()):
            rows = []
            for p in sorted((p for p in points if p.point.pages == pages), key=x_of):
                f = p.programs[prog.name]
                y = f.per_unit["cpu"]
                lo, hi = f.per_unit_ci95.get("cpu") or (y, y)
                rows.append((place(x_of(p)), y, lo, hi))
                ys += [lo, hi]
            name = f"{tag}p{i}{pages}"
            script += block(name, rows)
            title = prog.name + (f", {PAGE_NAMES[pages]}" if len(kinds) > 1 else "")
            titles.append(title)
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
                if not lines:
                    lines.append(f"keyentry with lines lc '{FIT_KEY}' dt 3 lw 0.8 "
                                 f"title {quoted(FITTED)}")
                # Thin and pale, and drawn first: a fit never hides a point.
                lines.append(f"${name}fit using 1:2 with lines lc '{prog.colour}' dt 3 lw 0.8 "
                             "notitle")
    low, high = max(min(ys), 1e-3) / 1.6, max(ys) * 1.6
    # A scan of 0 alone still spans a decade, so that the log axis has a range.
    x_range = (zero_at / 1.6, max(xs[-1], nonzero[0]) * 1.6)
    places = [place(x) for x in xs]
    texts = [tick_text[0](x) for x in xs]
    if not apart(texts, places, x_range, room):
        texts = [tick_text[1](x) for x in xs]
    brk = (zero_at * nonzero[0]) ** 0.5 if 0 in xs else None
    titles = [FITTED] * bool(lines) + titles
    return dict(data=script, plots=lines + marks, ticks=list(zip(texts, places)), x=x_range,
                y=(low, high), xlabel=xlabel, brk=brk, titles=titles)


def log_spaced(low, high, n=48):
    """n points from low to high, evenly spaced on a log axis, ends included."""
    step = (high / low) ** (1 / (n - 1))
    return [low * step ** i for i in range(n - 1)] + [high]


def break_mark(x):
    """Two short slants across the x axis: the scale is broken there."""
    return "".join(f"set arrow from first {x * k:.6g}, graph -0.025 to first {x * k * 1.12:.6g}, "
                   "graph 0.025 nohead lc '#444444' lw 1.2 front\n" for k in (0.9, 1.05))


def sizes_chart(results, layout=WIDE):
    room = layout.width - 140  # the frame's width, about: the CPU axis's labels take the rest
    panels = []
    for a in AXES:
        points = results.points(a)
        if points:
            panels.append(panel(points, results.fit(a) or {}, a.value_of, a.step, a.xlabel,
                                a.ticks, a.tag, room))
    # Each panel as tall as its own key needs, the key's columns as gnuplot
    # will lay them out: a key that takes more rows than its margin holds
    # runs into the axis's label.
    for p in panels:
        p["cols"] = key_columns(p["titles"], layout.width, 1 if layout.narrow else 3)
        p["rows"] = -(-len(p["titles"]) // p["cols"])
        p["height"] = 440 + 22 * p["rows"]
    top = 30
    whole = top + sum(p["height"] for p in panels)
    script = terminal(layout, whole)
    script += ("set multiplot title 'CPU time of one unit as the parent grows'\n"
               "set logscale xy\nset grid xtics ytics\n"
               "set ylabel 'CPU time per unit (log scale)'\nset bars small\n")
    above = top
    for p in panels:
        (x0, x1), (y0, y1) = p["x"], p["y"]
        above += p["height"]
        script += p["data"] + (
            f"set origin 0,{1 - above / whole:.6g}\nset size 1,{p['height'] / whole:.6g}\n"
            f"set key outside bottom center horizontal maxcols {p['cols']}\n"
            f"set bmargin {5 + p['rows']}\n"
            f"set xlabel {quoted(p['xlabel'])}\nset xrange [{x0:.6g}:{x1:.6g}]\n"
            f"set yrange [{y0:.6g}:{y1:.6g}]\n"
            f"set xtics {ticks(p['ticks'])}\n"
            f"set ytics {ticks((time_tick(v), v) for v in nice_ticks(y0, y1))}\n"
            + (break_mark(p["brk"]) if p["brk"] else "")
            + f"plot {', '.join(p['plots'])}\nunset arrow\n")
    return gnuplot(script + "unset multiplot\n")
