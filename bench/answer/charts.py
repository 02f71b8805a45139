"""Charts of the results, drawn by gnuplot as SVG, each wide for a desktop
and narrow for a phone: every ratio with its interval, every run of every
program, and the cost per unit against the units and the CPUs."""

import math
from dataclasses import dataclass, replace

from ..kit.gnuplot import (CHAR_PX, WIDE, block, gnuplot, joined, log_ticks, nice_ticks, quoted,
                           room_above, spaced_ticks, terminal, ticks, title)
from ..kit.text import cost_text, cpus_text, ratio_text, wrapped
from ..model.colours import AT_POINTS
from ..model.programs import BASELINE, FIGURES, across, figure
from ..scan import words as scan_words


@dataclass(frozen=True)
class Series:
    """One kind of estimate on an interval chart: its name, colour, and
    estimate(row) -> (value, low, high), or None where the row has none."""
    label: str
    colour: str
    estimate: object
    text: object = ratio_text  # value -> how it is written beside its interval, as words write it


ROW_LINE = 18  # px a line of a row takes: its label's, or one series' mark


def interval_rows(rows, series, offsets):
    """Each series' data: (value, row y, low, high) where it has an estimate."""
    found = []
    for k, (s, offset) in enumerate(zip(series, offsets)):
        values = []
        for i, (_, r) in enumerate(rows):
            est = s.estimate(r)
            if est is not None:
                values.append((est[0], i + offset, est[1], est[2]))
        found.append((k, s, values))
    return found


def interval_chart(rows, series, heading, xlabel, layout=WIDE, marker=None, log=False):
    """Estimates with their 95% intervals, a row of the chart for each
    (label, row), the row's label above its marks, broken into lines that
    fit the chart; marker: an x with a dashed line and its words; log: a log
    x axis, for estimates that spread over decades, where an interval
    reaching 0 or below is an arrow off the axis's left."""
    n = len(rows)
    # A row's label lines and then a line for each series, in px as drawn.
    texts = [wrapped(label, 46 if layout.narrow else 110) or [""] for label, _ in rows]
    label_lines = max(len(t) for t in texts)
    pitch = ROW_LINE * (label_lines + len(series)) + 12
    offsets = [-0.5 + (ROW_LINE * (label_lines + k + 0.5) + 8) / pitch
               for k in range(len(series))]
    found = interval_rows(rows, series, offsets)
    every = [v for _, _, values in found for v in values]
    positive = [x for v, _, lo, hi in every for x in (v, lo, hi) if x > 0]
    top = max([1.0, *(x for v in every for x in (v[0], v[3]))])
    low = min(positive) if positive else 1.0
    room = layout.width - 60  # the frame's width, about
    x0 = low / 3 if log else 0
    x1 = top * (1.5 if log else 1.1)
    # Far enough right for the value written after each interval's end.
    for k, s, values in found:
        for v, _, _, hi in values:
            share = 1 - (len(s.text(v)) * CHAR_PX + 12) / room
            if log and hi > x0:
                x1 = max(x1, x0 * (hi / x0) ** (1 / share))
            elif not log:
                x1 = max(x1, hi / share)
    data, plots, arrows, values_text = "", [], "", ""
    for k, s, values in found:
        if not values:
            continue
        kept = []
        for v, y, lo, hi in values:
            shown = v
            if log and lo <= 0:
                # Off the scale: drawn from the frame, with an arrow saying so;
                # an estimate of 0 or less stands just inside it.
                shown = max(v, x0 * 1.25)
                arrows += (f"set arrow from {shown * 0.999:.6g}, {y:.6g} to {x0:.6g}, "
                           f"{y:.6g} lc '{s.colour}' lw 2 head size screen 0.012,25 filled\n")
                lo, hi = shown, max(hi, shown)
            kept.append((shown, y, lo, hi, v))
        data += block(f"s{k}", kept)
        plots.append(f"$s{k} using 1:2:3:4 with xerrorbars lc '{s.colour}' lw 2.5 pt 7 "
                     f"ps 0.55 title {quoted(s.label)}")
        # Each value written as the words write it, beside its interval's end.
        values_text += "".join(
            f"set label {quoted(s.text(v))} at {max(hi, x0):.6g}, {y:.6g} left offset 0.6,0 "
            f"tc '{s.colour}' front\n" for _, y, _, hi, v in kept)
    top_line = -0.5 + (ROW_LINE / 2 + 6) / pitch
    labels = "".join(f"set label {joined(lines)} at graph 0, "
                     f"first {i + top_line:.4g} left offset 0.4,0 tc '#333333'\n"
                     for i, lines in enumerate(texts))
    key_rows = math.ceil(len(series) / (1 if layout.narrow else 2))
    mark = "" if marker is None else (
        f"set arrow from {marker[0]}, graph 0 to {marker[0]}, graph 1 nohead lc '#999999' dt 2\n"
        f"set label {quoted(marker[1])} at {marker[0]}, graph 1 left offset 0.3,0.7 "
        "tc '#777777'\n")
    head_lines = len(wrapped(heading, 44 if layout.narrow else 100))
    # The frame's margins in lines of text, then the rows; a narrow chart is
    # drawn at 0.85 of the height it is given.
    height = (ROW_LINE * (6 + head_lines + key_rows) + 40 + pitch * n) / (
        0.85 if layout.narrow else 1)
    x = (f"set logscale x\nset xrange [{x0:.6g}:{x1:.6g}]\n"
         f"set xtics {log_ticks(spaced_ticks(x0, x1, room))}" if log
         else f"set xrange [0:{x1:.6g}]")
    return gnuplot(terminal(layout, height) + data + title(heading, layout) + f"""set xlabel {quoted(xlabel)}
{x}
set yrange [{n - 0.5}:-0.5]
unset ytics
set grid noytics xtics
set bars 0
set key outside bottom center horizontal maxcols {1 if layout.narrow else 2}
set bmargin {4 + key_rows}
set tmargin {2 + head_lines}
set lmargin 2
set rmargin 3
{labels}{values_text}{mark}{arrows}plot {', '.join(plots)}
""")


def ratio_series(fig, prog):
    def estimate(cfg):
        est = cfg.ratios.get(prog.name, {}).get(fig.key)
        if est is None:
            return None
        lo, hi = est.ci95 or (est.median, est.median)
        return est.median, lo, hi
    return Series(fig.label, fig.colour, estimate)


def axis_words(programs):
    """What a ratio counts, the same at every width."""
    kinds = {p.unit for p in programs}
    unit = next(iter(kinds)) if len(kinds) == 1 else "unit"
    return f"a {unit} costs this many {BASELINE.units} (95% interval)"


def ratio_rows(rows):
    """(label, configuration or result) as a row per program set against the
    baseline, named by the program where there is more than one."""
    progs = list(across(r.lineup().others for _, r in rows))
    out = []
    for label, r in rows:
        # Each row's program its own record's: a user's own of a name is each file's.
        own = {p.name: p for p in r.lineup()}
        for prog in progs:
            if prog.name in r.ratios:
                # Its colour the report's, one a name however many files have it.
                mine = replace(own[prog.name], colour=prog.colour)
                out.append((f"{label}: {mine.a}" if len(progs) > 1 else label, (r, mine)))
    return out, progs


def ratio_chart(rows, heading, layout=WIDE):
    """Every ratio with its 95% interval, a row for each (label, configuration
    or result) and program."""
    rows, progs = ratio_rows(rows)
    # The figures the rows have: one of the library's window alone is no ratio of whole runs.
    had = [fig for fig in FIGURES
           if any(fig.key in r.ratios.get(p.name, {}) for _, (r, p) in rows)]
    series = [Series(fig.label, fig.colour,
                     lambda row, fig=fig: ratio_series(fig, row[1]).estimate(row[0]))
              for fig in had]
    return interval_chart(rows, series, heading, axis_words(progs), layout,
                          marker=(1, "equal cost"))


def config_label(cfg, configs):
    """Names a configuration by what varies between them."""
    parts = []
    if len({c.count for c in configs}) > 1:
        parts.append(f"{cfg.count} units")
    if len({c.cpus for c in configs}) > 1 or not parts:
        parts.append(cpus_text(cfg.cpus))
    return ", ".join(parts)


def runs_chart(configs, layout=WIDE):
    """Every timed run of every program, a panel for each configuration."""
    progs = configs[0].lineup()
    cols = 1 if layout.narrow else min(len(configs), 3)
    lines = math.ceil(len(configs) / cols)
    many = len(progs) > 2
    tics = ", ".join(f"'{p.name}'" + ("" if many else f".\"\\n\".'({p.units})'") + f" {i}"
                     for i, p in enumerate(progs, 1))
    # Names side by side where they fit; slanted where they would run into
    # each other (every program on a phone, or more than five on a desk);
    # upright where even slanted ones would (more than five on a phone).
    crowded = len(progs) > 5
    longest = max(len(p.name) for p in progs)
    if many and layout.narrow and crowded:
        rotate, bmargin = " rotate by 90 right", math.ceil(0.6 * longest) + 2
    elif many and (layout.narrow or crowded):
        rotate, bmargin = " rotate by 30 right", 6
    else:
        rotate, bmargin = "", 4
    script = terminal(layout, 80 + 330 * lines + 15 * (bmargin - 4),
                      width=layout.width if cols < 3 else 1020)
    # One configuration: its words under the title, centred as the title is;
    # several: each panel titled by its own.
    heading = quoted("Every timed run of each program")
    if len(configs) == 1:
        words = f"{configs[0].count} units each, {cpus_text(configs[0].cpus)}"
        heading += '."\\n".' + quoted(words)
    script += f"""heading = {heading}
set multiplot layout {lines},{cols} title heading
set xtics ({tics}){rotate}
set xrange [0.4:{len(progs) + 0.6}]
set yrange [0:{room_above(max(t for c in configs for p in progs
                                for t in c.programs[p.name].runs_s) * 1e3)}]
set ylabel 'running time per run (ms)'
set lmargin 11
set bmargin {bmargin}
set grid noxtics ytics
unset key
set style boxplot nooutliers
set style fill transparent solid 0.15
set boxwidth 0.5
"""
    for k, cfg in enumerate(configs):
        plots = []
        for i, p in enumerate(progs, 1):
            name = f"r{k}p{i}"
            script += block(name, [(i, t * 1e3) for t in cfg.programs[p.name].runs_s])
            plots += [f"${name} using 1:2 with boxplot lc '{p.colour}'",
                      f"${name} using ($1 + (rand(0) - 0.5) * 0.42):2 with points "
                      f"pt 7 ps 0.35 lc '{p.colour}'"]
        if len(configs) > 1:
            script += f"set title {quoted(config_label(cfg, configs))}\n"
        script += f"plot {', '.join(plots)}\n"
    return gnuplot(script + "unset multiplot\n")


def key(layout, entries):
    """A key below the plot, outside the data: its clause and the height it takes."""
    cols = 1 if layout.narrow else 2
    rows = -(-entries // cols)
    return (f"set key outside bottom center horizontal maxcols {cols}\n"
            f"set bmargin {5 + rows}", 20 * rows)


# What the counts and CPUs charts draw: a unit's running time.
PER_UNIT = "running"


def per_unit_label(log=True):
    """The y axis of a figure a unit, in its unit."""
    fig = figure(PER_UNIT)
    return quoted(f"{fig.label} per unit ({fig.unit}{', log scale' if log else ''})")


def lines(configs, group, x, tag):
    """Cost per unit of every program, a line per value of group (a function
    of a configuration), each point at x(config); the lines' data, their
    plot clauses and every y value."""
    groups = sorted({group(c) for c in configs})
    data, plots, ys = "", [], []
    for g, value in enumerate(groups):
        for i, p in enumerate(configs[0].lineup()):
            pts = sorted((x(c), c.programs[p.name].per_unit[PER_UNIT])
                         for c in configs if group(c) == value)
            ys += [y for _, y in pts]
            name = f"d{g}p{i}"
            data += block(name, pts)
            label = f"{p.name}, {tag(value)}" if len(groups) > 1 else p.name
            plots.append(f"${name} using 1:2 with linespoints lc '{p.colour}' lw 2 "
                         f"dt {g + 1} pt {7 + 2 * g} ps 0.9 title {quoted(label)}")
    return data, plots, ys


def counts_chart(configs, layout=WIDE):
    """Cost per unit against the number of units, log on both axes."""
    counts = sorted({c.count for c in configs})
    data, plots, ys = lines(configs, lambda c: c.cpus, lambda c: c.count, cpus_text)
    keyline, room = key(layout, len(plots))
    ylo, yhi = min(ys) / 1.6, max(ys) * 1.6
    return gnuplot(terminal(layout, 460 + room) + data + title(
        "How the cost per unit changes with the number of units", layout) + f"""set xlabel 'units per program (log scale)'
set ylabel {per_unit_label()}
set logscale xy
set xrange [{counts[0] / 2}:{counts[-1] * 2}]
set yrange [{ylo}:{yhi}]
set xtics {log_ticks(counts)}
set ytics {log_ticks(nice_ticks(ylo, yhi))}
{keyline}
plot {', '.join(plots)}
""")


def cpus_chart(configs, layout=WIDE):
    """Cost per unit on each CPU set, the sets as categories."""
    sets = sorted({c.cpus for c in configs})
    data, plots, ys = lines(configs, lambda c: c.count, lambda c: sets.index(c.cpus),
                            lambda count: f"{count} units")
    keyline, room = key(layout, len(plots))
    top, low = max(ys), min(ys)
    # Several counts spread over decades: a log axis keeps the small ones apart.
    if top / low > 8:
        hi = top * 1.6
        y = (f"set logscale y\nset yrange [{low / 1.6}:{hi}]\n"
             f"set ytics {log_ticks(nice_ticks(low / 1.6, hi))}\n"
             f"set ylabel {per_unit_label()}")
    else:
        y = f"set yrange [0:{top * 1.15}]\nset ylabel {per_unit_label(log=False)}"
    return gnuplot(terminal(layout, 460 + room) + data + title(
        "Cost per unit on each number of CPUs", layout) + f"""set xlabel 'CPUs the programs may use'
set xrange [-0.4:{len(sets) - 0.6}]
{y}
set xtics {ticks((str(n), i) for i, n in enumerate(sets))}
set grid noxtics ytics
{keyline}
plot {', '.join(plots)}
""")


def like_chart(like, layout=WIDE):
    """Each program's CPU time a unit at 0 bytes and at the shape (--like),
    with their 95% intervals: the shape's answer drawn. Log x, since a fork
    at a big shape costs hundreds of times a thread at 0 bytes."""
    def at(name, key):
        if key == "at the shape":
            value, ci = scan_words.at_shape(like, name)
        else:
            q = like.zero.programs[name]
            value, ci = q.per_unit["cpu"], q.per_unit_ci95.get("cpu")
        lo, hi = ci or (value, value)
        return value / 1000, lo / 1000, hi / 1000
    series = [Series(key, colour, lambda p, key=key: at(p.name, key),
                     lambda ms: cost_text(ms * 1000))
              for key, colour in AT_POINTS.items()]
    rows = [(p.a, p) for p in like.lineup()]
    return interval_chart(rows, series, f"What a unit costs at the shape of process "
                          f"{like.shape.read.pid}",
                          "ms of CPU time a unit (95% interval, log scale)", layout, log=True)
