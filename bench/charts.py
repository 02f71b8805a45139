"""Charts of the results, drawn by gnuplot as SVG."""

import math
import subprocess

from .build import PROGRAMS
from .output import cpus_text
from .tools import Failure

# The same colours for the programs everywhere; the two ratios get colours
# of their own so that they are never taken for a program.
COLOURS = {"velmit": "#1f77b4", "drassel": "#d62728"}
RATIO_COLOURS = {"ratio": "#333333", "cpu_ratio": "#e69f00"}
RATIO_NAMES = {"ratio": "running time", "cpu_ratio": "CPU time"}


def terminal(width, height):
    return (f"set terminal svg size {width},{height} dynamic enhanced font 'sans,12' "
            "background '#ffffff'\nset encoding utf8\nset grid lc '#e4e4e4'\n")


def quoted(text):
    return '"' + str(text).replace("\\", "\\\\").replace('"', '\\"') + '"'


def gnuplot(script, what):
    r = subprocess.run(["gnuplot"], input=script, text=True,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode:
        raise Failure(f"gnuplot failed on the {what}: {r.stderr.strip()}")


def config_label(cfg, counts, cpus):
    """Names a configuration by what varies between them."""
    parts = []
    if len(counts) > 1:
        parts.append(f"{cfg['count']} units")
    if len(cpus) > 1 or not parts:
        parts.append(cpus_text(cfg["cpus"]))
    return ", ".join(parts)


def ratio_chart(rows, path, title):
    """Both ratios with their 95% intervals, a row for each (label, results-like)."""
    n = len(rows)
    data, top = "", 1.0
    for key, offset in (("ratio", -0.14), ("cpu_ratio", 0.14)):
        data += f"${key} << EOD\n"
        for i, (_, r) in enumerate(rows):
            m = r[key]["median"]
            lo, hi = r[key]["ci95"] or (m, m)
            top = max(top, hi, m)
            data += f"{m} {i + offset} {lo} {hi} {quoted(f'{m:.2f}x')}\n"
        data += "EOD\n"
    tics = ", ".join(f"{quoted(label)} {i}" for i, (label, _) in enumerate(rows))
    plots = []
    for key in ("ratio", "cpu_ratio"):
        c = RATIO_COLOURS[key]
        plots += [f"${key} using 1:2:3:4 with xerrorbars lc '{c}' lw 2 pt 7 ps 0.8 "
                  f"title '{RATIO_NAMES[key]}'",
                  f"${key} using 4:2:5 with labels left offset 0.8,0 tc '{c}' notitle"]
    gnuplot(terminal(820, 150 + 56 * n) + data + f"""set output '{path}'
set title {quoted(title)}
set xlabel 'a process costs this many threads (95% interval)'
set xrange [0:{top * 1.18:.3f}]
set yrange [{n - 0.45}:-0.7]
set ytics ({tics}) nomirror
set grid noytics xtics
set key outside bottom center horizontal
set bmargin 5
set arrow from 1, graph 0 to 1, graph 1 nohead lc '#999999' dt 2
set label 'equal cost' at 1, graph 1 offset 0.5,-1 tc '#777777'
set lmargin {min(40, 4 + max(len(label) for label, _ in rows))}
plot {', '.join(plots)}
""", "ratio chart")


def runs_chart(configs, path):
    """Every timed run of both programs, a panel for each configuration."""
    counts = {c["count"] for c in configs}
    cpus = {c["cpus"] for c in configs}
    cols = min(len(configs), 3)
    lines = math.ceil(len(configs) / cols)
    width = 820 if cols < 3 else 1020
    script = terminal(width, 80 + 330 * lines)
    script += f"""set output '{path}'
set multiplot layout {lines},{cols} title "Every timed run of each program" font 'sans,14'
set xtics ("velmit\\n(threads)" 1, "drassel\\n(processes)" 2)
set xrange [0.4:2.6]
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
        data = ""
        for i, name in enumerate(PROGRAMS, 1):
            data += f"$r{k}{name} << EOD\n" + "".join(
                f"{i} {t * 1e3}\n" for t in cfg["programs"][name]["runs_s"]) + "EOD\n"
        label = config_label(cfg, counts, cpus)
        if len(configs) == 1:
            label = f"{cfg['count']} units each, {cpus_text(cfg['cpus'])}"
        script += data + f"set title {quoted(label)}\nplot " + ", ".join(
            f"$r{k}{n} using 1:2 with boxplot lc '{COLOURS[n]}', "
            f"$r{k}{n} using ($1 + (rand(0) - 0.5) * 0.42):2 with points pt 7 ps 0.35 "
            f"lc '{COLOURS[n]}'"
            for n in PROGRAMS) + "\n"
    gnuplot(script + "unset multiplot\n", "runs chart")


def nice_ticks(low, high):
    """1, 2 and 5 times powers of ten from low to high, ends included."""
    ticks = []
    for e in range(math.floor(math.log10(low)) - 1, math.ceil(math.log10(high)) + 1):
        for m in (1, 2, 5):
            v = m * 10 ** e
            if low <= v <= high:
                ticks.append(v)
    return ticks


def tick_text(v):
    return f"{v:g}" if v < 1e5 else f"{v:.0e}"


def tics(values):
    return "(" + ", ".join(f"'{tick_text(v)}' {v}" for v in values) + ")"


def key_room(entries, height=500):
    """The share of the plot's height that a two-column key at the top takes."""
    return (20 * math.ceil(entries / 2) + 16) / (height - 110)


def log_top(low, high, room):
    """A log axis's top that leaves room above high for the key."""
    return math.exp(math.log(low) + (math.log(high) - math.log(low)) / (1 - room))


KEY = "set key inside top right horizontal maxcols 2 width 1 box lc '#cccccc'"


def lines(configs, group, x, tag):
    """Cost per unit of both programs, a line per value of group, each point at
    x(config); the lines' data, their plot clauses, and every y value."""
    groups = sorted({c[group] for c in configs})
    data, plots, ys = "", [], []
    for g, value in enumerate(groups):
        for name in PROGRAMS:
            block = f"$d{g}{name}"
            pts = sorted((x(c), c["programs"][name]["per_unit_us"])
                         for c in configs if c[group] == value)
            ys += [y for _, y in pts]
            data += f"{block} << EOD\n" + "".join(f"{px} {py}\n" for px, py in pts) + "EOD\n"
            title = f"{name}, {tag(value)}" if len(groups) > 1 else name
            plots.append(f"{block} using 1:2 with linespoints lc '{COLOURS[name]}' lw 2 "
                         f"dt {g + 1} pt {7 + 2 * g} ps 0.9 title '{title}'")
    return data, plots, ys


def counts_chart(configs, path):
    """Cost per unit against the number of units, log on both axes."""
    counts = sorted({c["count"] for c in configs})
    data, plots, ys = lines(configs, "cpus", lambda c: c["count"], cpus_text)
    # Pad the ranges so that no point sits on the frame.
    ylo = min(ys) / 1.6
    yhi = log_top(ylo, max(ys) * 1.3, key_room(len(plots)))
    gnuplot(terminal(820, 500) + data + f"""set output '{path}'
set title 'How the cost per unit changes with the number of units'
set xlabel 'units per program'
set ylabel 'running time per unit (µs)'
set logscale xy
set xrange [{counts[0] / 2}:{counts[-1] * 2}]
set yrange [{ylo}:{yhi}]
set xtics {tics(counts)}
set ytics {tics(nice_ticks(ylo, yhi))}
{KEY}
plot {', '.join(plots)}
""", "counts chart")


def cpus_chart(configs, path):
    """Cost per unit on each CPU set, the sets as categories."""
    sets = sorted({c["cpus"] for c in configs})
    data, plots, ys = lines(configs, "count", lambda c: sets.index(c["cpus"]),
                            lambda count: f"{count} units")
    top, low = max(ys), min(ys)
    xt = ", ".join(f"'{n}' {i}" for i, n in enumerate(sets))
    # Several counts spread over decades: a log axis keeps the small ones apart.
    room = key_room(len(plots))
    if top / low > 8:
        hi = log_top(low / 1.6, top * 1.3, room)
        y = (f"set logscale y\nset yrange [{low / 1.6}:{hi}]\n"
             f"set ytics {tics(nice_ticks(low / 1.6, hi))}")
    else:
        y = f"set yrange [0:{top * 1.1 / (1 - room)}]"
    gnuplot(terminal(820, 500) + data + f"""set output '{path}'
set title 'Cost per unit on each number of CPUs'
set xlabel 'CPUs the programs may use'
set ylabel 'running time per unit (µs)'
set xrange [-0.4:{len(sets) - 0.6}]
{y}
set xtics ({xt})
set grid noxtics ytics
{KEY}
plot {', '.join(plots)}
""", "CPUs chart")


def draw(results, folder):
    """Draws every chart the results call for; returns their file names."""
    configs = results["configs"]
    counts = {c["count"] for c in configs}
    cpus = {c["cpus"] for c in configs}
    ratio_chart([(config_label(c, counts, cpus), c) for c in configs],
                folder / "ratios.svg", "What a process costs beside a thread")
    runs_chart(configs, folder / "runs.svg")
    files = ["ratios.svg", "runs.svg"]
    if len(counts) > 1:
        counts_chart(configs, folder / "counts.svg")
        files.append("counts.svg")
    if len(cpus) > 1:
        cpus_chart(configs, folder / "cpus.svg")
        files.append("cpus.svg")
    return files
