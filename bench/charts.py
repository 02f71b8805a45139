"""Charts of the results, drawn by gnuplot as SVG."""

import subprocess

from .build import PROGRAMS
from .output import cpus_text
from .tools import Failure

COLOURS = {"velmit": "#1f77b4", "drassel": "#d62728"}
SVG = ("set terminal svg size 820,500 dynamic enhanced font 'sans,12' "
       "background '#ffffff'\nset grid ytics lc '#dddddd'\n")


def gnuplot(script, what):
    r = subprocess.run(["gnuplot"], input=script, text=True,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode:
        raise Failure(f"gnuplot failed on the {what}: {r.stderr.strip()}")


def runs_chart(cfg, path):
    data = ""
    for i, name in enumerate(PROGRAMS, 1):
        data += f"${name} << EOD\n" + "".join(
            f"{i} {t * 1e3}\n" for t in cfg["programs"][name]["runs_s"]) + "EOD\n"
    gnuplot(SVG + data + f"""set output '{path}'
set title "{cfg['count']} units each, {cpus_text(cfg['cpus'])}: every timed run"
set ylabel 'wall time per run (ms)'
set xtics ('velmit (threads)' 1, 'drassel (processes)' 2)
set xrange [0.4:2.6]
set yrange [0:*]
unset key
set style boxplot nooutliers
set style fill transparent solid 0.15
set boxwidth 0.5
set jitter spread 0.6
plot $velmit using 1:2 with boxplot lc '{COLOURS['velmit']}' notitle, \\
     $drassel using 1:2 with boxplot lc '{COLOURS['drassel']}' notitle, \\
     $velmit using 1:2 with points pt 7 ps 0.5 lc '{COLOURS['velmit']}' notitle, \\
     $drassel using 1:2 with points pt 7 ps 0.5 lc '{COLOURS['drassel']}' notitle
""", "runs chart")


def line_chart(configs, key, path, title, xlabel, logx):
    """Cost per unit of both programs against key, a line per CPU set or count."""
    other = "cpus" if key == "count" else "count"
    groups = sorted({c[other] for c in configs})
    data, plots = "", []
    for g, value in enumerate(groups):
        for name in PROGRAMS:
            block = f"$d{g}{name}"
            pts = sorted((c[key], c["programs"][name]["per_unit_us"])
                         for c in configs if c[other] == value)
            data += f"{block} << EOD\n" + "".join(f"{x} {y}\n" for x, y in pts) + "EOD\n"
            tag = cpus_text(value) if other == "cpus" else f"{value} units"
            plots.append(f"{block} using 1:2 with linespoints lc '{COLOURS[name]}' "
                         f"dt {g + 1} pt 7 title '{name}, {tag}'")
    gnuplot(SVG + data + f"""set output '{path}'
set title "{title}"
set xlabel '{xlabel}'
set ylabel 'cost per unit (µs), wall time / units'
{'set logscale x' if logx else 'set xrange [0:*]'}
set logscale y
set key outside right top
plot {', '.join(plots)}
""", title)


def draw(results, folder):
    """Draws every chart the results call for; returns their file names."""
    configs = results["configs"]
    main = configs[results["headline_config"]]
    files = ["runs.svg"]
    runs_chart(main, folder / "runs.svg")
    if len({c["count"] for c in configs}) > 1:
        line_chart(configs, "count", folder / "counts.svg",
                   "How the cost per unit grows with the number of units",
                   "units per program", True)
        files.append("counts.svg")
    if len({c["cpus"] for c in configs}) > 1:
        line_chart(configs, "cpus", folder / "cpus.svg",
                   "Cost per unit against the CPUs the programs may use", "CPUs", False)
        files.append("cpus.svg")
    return files
