"""Charts of the results, drawn by gnuplot as SVG, each wide for a desktop
and narrow for a phone.

No path and no outside text ever reaches gnuplot as a command: it draws
into a fixed name in a scratch folder of its own, and every label (a host
name, a configuration) goes in as a single-quoted string, which gnuplot
takes as it stands, with its quotes doubled and control characters gone.
"""

import math
import re
import subprocess
import tempfile
import xml.etree.ElementTree as ET
from dataclasses import dataclass
from pathlib import Path

from ..model.programs import FIGURES, PROGRAMS, cpus_text
from ..kit.tools import Failure

CHART = "chart.svg"


@dataclass(frozen=True)
class Layout:
    width: int
    narrow: bool = False

    def height(self, wide_height):
        return round(wide_height * (0.85 if self.narrow else 1.0))


WIDE, NARROW = Layout(820), Layout(440, narrow=True)


def quoted(text):
    """Any text as a gnuplot string that can only ever be that text."""
    return "'" + re.sub(r"[\x00-\x1f\x7f]+", " ", str(text)).replace("'", "''") + "'"


def terminal(layout, height, font=12, width=None):
    """The SVG terminal; height is a wide chart's, and narrow ones are lower."""
    size = font - 1 if layout.narrow else font
    return (f"set terminal svg size {width or layout.width},{layout.height(height)} dynamic "
            f"noenhanced font 'sans,{size}' background '#ffffff'\n"
            f"set encoding utf8\nset output '{CHART}'\nset grid lc '#e4e4e4'\n")


def gnuplot(script):
    """Runs a script that draws one chart; returns the chart's SVG text."""
    with tempfile.TemporaryDirectory(prefix="chart-") as tmp:
        try:
            r = subprocess.run(["gnuplot"], input=script, cwd=tmp, text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        except (OSError, subprocess.TimeoutExpired) as e:
            raise Failure(f"gnuplot: {getattr(e, 'strerror', None) or e}") from None
        said = [line.strip() for line in r.stderr.splitlines() if line.strip()]
        if r.returncode:
            raise Failure(f"gnuplot: {said[-1] if said else f'status {r.returncode}'}")
        try:
            svg = (Path(tmp) / CHART).read_text()
            if not ET.fromstring(svg).tag.endswith("svg"):
                raise ValueError("not SVG")
        except (OSError, UnicodeDecodeError, ET.ParseError, ValueError):
            # gnuplot ends with 0 even when its file was cut short (a full disk).
            raise Failure("gnuplot wrote no whole SVG file") from None
        return svg


def block(name, rows):
    """A data block of numbers only: text never goes into one."""
    return f"${name} << EOD\n" + "".join(" ".join(f"{v:.6g}" for v in r) + "\n"
                                         for r in rows) + "EOD\n"


def ticks(labels):
    return "(" + ", ".join(f"{quoted(t)} {v:.6g}" for t, v in labels) + ")"


@dataclass(frozen=True)
class Series:
    """One kind of estimate on an interval chart: its name, colour, and
    estimate(row) -> (value, low, high), or None where the row has none."""
    label: str
    colour: str
    estimate: object
    text: str = "%.2fx"  # how a value is written beside its interval


def interval_chart(rows, series, title, xlabel, layout=WIDE, marker=None, log=False):
    """Estimates with their 95% intervals, a row of the chart for each
    (label, row); marker: an x with a dashed line and its words; log: a log
    x axis, for estimates that spread over decades."""
    n = len(rows)
    data, plots, top, low = "", [], 1.0, math.inf
    offsets = [0.28 * (i - (len(series) - 1) / 2) for i in range(len(series))]
    for k, (s, offset) in enumerate(zip(series, offsets)):
        values = []
        for i, (_, r) in enumerate(rows):
            est = s.estimate(r)
            if est is not None:
                top, low = max(top, *est), min(low, est[0])
                # On a log axis an interval that reaches below 0 ends at the frame.
                values.append((est[0], i + offset, max(est[1], low / 100) if log else est[1],
                               est[2]))
        if not values:
            continue
        data += block(f"s{k}", values)
        plots += [f"$s{k} using 1:2:3:4 with xerrorbars lc '{s.colour}' lw 2 pt 7 "
                  f"ps 0.8 title {quoted(s.label)}",
                  f"$s{k} using 4:2:(sprintf('{s.text}', $1)) with labels left "
                  f"offset 0.8,0 tc '{s.colour}' notitle"]
    longest = max(len(label) for label, _ in rows)
    key_rows = math.ceil(len(series) / (1 if layout.narrow else 2))
    mark = "" if marker is None else (
        f"set arrow from {marker[0]}, graph 0 to {marker[0]}, graph 1 nohead lc '#999999' dt 2\n"
        f"set label {quoted(marker[1])} at {marker[0]}, graph 1 center offset 0,0.7 "
        "tc '#777777'\n")
    height = 150 + 56 * n + 20 * key_rows + (30 if layout.narrow else 0)
    x = (f"set logscale x\nset xrange [{low / 3:.6g}:{top * 3:.6g}]" if log else
         f"set xrange [0:{top * (1.3 if layout.narrow else 1.18):.6g}]")
    return gnuplot(terminal(layout, height) + data + f"""set title {quoted(title)}
set xlabel {quoted(xlabel)}
{x}
set yrange [{n - 0.45}:-0.7]
set ytics {ticks((label, i) for i, (label, _) in enumerate(rows))} nomirror
set grid noytics xtics
set key outside bottom center horizontal maxcols {1 if layout.narrow else 2}
set bmargin {4 + 2 * key_rows}
set tmargin 4
{mark}set lmargin {min(24 if layout.narrow else 40, 4 + longest)}
plot {', '.join(plots)}
""")


def ratio_series(fig):
    def estimate(r):
        est = getattr(r, fig.key)
        lo, hi = est.ci95 or (est.median, est.median)
        return est.median, lo, hi
    return Series(fig.label, fig.colour, estimate)


def ratio_chart(rows, title, layout=WIDE):
    """Both ratios with their 95% intervals, a row for each (label, configuration
    or result)."""
    return interval_chart(rows, [ratio_series(fig) for fig in FIGURES], title,
                          "threads a process costs (95% interval)" if layout.narrow
                          else "a process costs this many threads (95% interval)",
                          layout, marker=(1, "equal cost"))


def config_label(cfg, configs):
    """Names a configuration by what varies between them."""
    parts = []
    if len({c.count for c in configs}) > 1:
        parts.append(f"{cfg.count} units")
    if len({c.cpus for c in configs}) > 1 or not parts:
        parts.append(cpus_text(cfg.cpus))
    return ", ".join(parts)


def runs_chart(configs, layout=WIDE):
    """Every timed run of both programs, a panel for each configuration."""
    cols = 1 if layout.narrow else min(len(configs), 3)
    lines = math.ceil(len(configs) / cols)
    tics = ", ".join(f"'{p.name}'.\"\\n\".'({p.units})' {i}" for i, p in enumerate(PROGRAMS, 1))
    script = terminal(layout, 80 + 330 * lines, width=layout.width if cols < 3 else 1020)
    script += f"""set multiplot layout {lines},{cols} title 'Every timed run of each program'
set xtics ({tics})
set xrange [0.4:{len(PROGRAMS) + 0.6}]
set yrange [0:*]
set ylabel 'running time per run (ms)'
set lmargin 11
set bmargin 4
set grid noxtics ytics
unset key
set style boxplot nooutliers
set style fill transparent solid 0.15
set boxwidth 0.5
"""
    for k, cfg in enumerate(configs):
        plots = []
        for i, p in enumerate(PROGRAMS, 1):
            script += block(f"r{k}{p.name}",
                            [(i, t * 1e3) for t in cfg.programs[p.name].runs_s])
            plots += [f"$r{k}{p.name} using 1:2 with boxplot lc '{p.colour}'",
                      f"$r{k}{p.name} using ($1 + (rand(0) - 0.5) * 0.42):2 with points "
                      f"pt 7 ps 0.35 lc '{p.colour}'"]
        label = (f"{cfg.count} units each, {cpus_text(cfg.cpus)}" if len(configs) == 1
                 else config_label(cfg, configs))
        script += f"set title {quoted(label)}\nplot {', '.join(plots)}\n"
    return gnuplot(script + "unset multiplot\n")


def nice_ticks(low, high):
    """1, 2 and 5 times powers of ten from low to high, ends included."""
    out = []
    for e in range(math.floor(math.log10(low)) - 1, math.ceil(math.log10(high)) + 1):
        for m in (1, 2, 5):
            v = m * 10 ** e
            if low <= v <= high:
                out.append(v)
    return out


def tick_text(v):
    return f"{v:g}" if v < 1e5 else f"{v:.0e}"


def log_ticks(values):
    return ticks((tick_text(v), v) for v in values)


def key_room(entries, height=500, columns=2):
    """The share of the plot's height that a key at the top takes."""
    return (20 * math.ceil(entries / columns) + 16) / (height - 110)


def log_top(low, high, room):
    """A log axis's top that leaves room above high for the key."""
    return math.exp(math.log(low) + (math.log(high) - math.log(low)) / (1 - room))


def key(layout):
    cols = 1 if layout.narrow else 2
    return (f"set key inside top right horizontal maxcols {cols} width 1 box lc '#cccccc'",
            cols)


def lines(configs, group, x, tag):
    """Cost per unit of both programs, a line per value of group (a function
    of a configuration), each point at x(config); the lines' data, their
    plot clauses and every y value."""
    groups = sorted({group(c) for c in configs})
    data, plots, ys = "", [], []
    for g, value in enumerate(groups):
        for p in PROGRAMS:
            pts = sorted((x(c), c.programs[p.name].per_unit_us)
                         for c in configs if group(c) == value)
            ys += [y for _, y in pts]
            data += block(f"d{g}{p.name}", pts)
            title = f"{p.name}, {tag(value)}" if len(groups) > 1 else p.name
            plots.append(f"$d{g}{p.name} using 1:2 with linespoints lc '{p.colour}' lw 2 "
                         f"dt {g + 1} pt {7 + 2 * g} ps 0.9 title {quoted(title)}")
    return data, plots, ys


def counts_chart(configs, layout=WIDE):
    """Cost per unit against the number of units, log on both axes."""
    counts = sorted({c.count for c in configs})
    data, plots, ys = lines(configs, lambda c: c.cpus, lambda c: c.count, cpus_text)
    keyline, cols = key(layout)
    ylo = min(ys) / 1.6
    yhi = log_top(ylo, max(ys) * 1.3, key_room(len(plots), layout.height(500), cols))
    return gnuplot(terminal(layout, 500) + data + f"""set title 'How the cost per unit changes with the number of units'
set xlabel 'units per program'
set ylabel 'running time per unit (µs)'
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
    keyline, cols = key(layout)
    top, low = max(ys), min(ys)
    room = key_room(len(plots), layout.height(500), cols)
    # Several counts spread over decades: a log axis keeps the small ones apart.
    if top / low > 8:
        hi = log_top(low / 1.6, top * 1.3, room)
        y = (f"set logscale y\nset yrange [{low / 1.6}:{hi}]\n"
             f"set ytics {log_ticks(nice_ticks(low / 1.6, hi))}")
    else:
        y = f"set yrange [0:{top * 1.1 / (1 - room)}]"
    return gnuplot(terminal(layout, 500) + data + f"""set title 'Cost per unit on each number of CPUs'
set xlabel 'CPUs the programs may use'
set ylabel 'running time per unit (µs)'
set xrange [-0.4:{len(sets) - 0.6}]
{y}
set xtics {ticks((str(n), i) for i, n in enumerate(sets))}
set grid noxtics ytics
{keyline}
plot {', '.join(plots)}
""")
