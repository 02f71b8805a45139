"""A series of runs drawn: each ratio against the time of its run, with its
interval, the commits named where they change, and a step where one was
found."""

from datetime import datetime

from ..answer.charts import WIDE, block, gnuplot, quoted, terminal
from ..model.programs import FIGURES

GROUP_COLOURS = ["#333333", "#4e79a7", "#59a14f", "#b07aa1", "#f28e2b"]


def seconds(started):
    return datetime.fromisoformat(started.replace("Z", "+00:00")).timestamp()


def time_axis(groups):
    """The first run's time, and a unit that suits the span of the runs."""
    times = [seconds(r.provenance.started) for _, runs, _ in groups for r in runs]
    first, span = min(times), max(times) - min(times)
    for unit, size in (("minutes", 60), ("hours", 3600), ("days", 86400)):
        if span < 3 * 60 * size or unit == "days":
            return first, unit, size


def series_chart(groups, layout=WIDE):
    """groups: (label, runs oldest first, {figure key: Step or None}); a panel
    for each figure."""
    first, unit, size = time_axis(groups)
    since = datetime.fromtimestamp(first).astimezone().strftime("%Y-%m-%d %H:%M %Z")
    key = f"outside bottom center horizontal maxcols {1 if layout.narrow else 2}"
    script = terminal(layout, 90 + 360 * len(FIGURES))
    script += (f"set multiplot layout {len(FIGURES)},1 title 'Each run in time, with its 95% "
               f"interval'\nset grid xtics ytics\nset key {key}\n"
               f"set xlabel {quoted(f'{unit} since the first run, {since}')}\n"
               "set offsets graph 0.05, graph 0.05, graph 0.1, graph 0.05\n")
    for fig in FIGURES:
        plots, labels = [], ""
        for g, (label, runs, steps) in enumerate(groups):
            rows = []
            for r in runs:
                est = getattr(r, fig.key)
                lo, hi = est.ci95 or (est.median, est.median)
                rows.append(((seconds(r.provenance.started) - first) / size, est.median, lo, hi))
            script += block(f"h{fig.key}{g}", rows)
            colour = GROUP_COLOURS[g % len(GROUP_COLOURS)]
            plots.append(f"$h{fig.key}{g} using 1:2:3:4 with yerrorlines lc '{colour}' pt 7 "
                         f"ps 0.7 title {quoted(label)}")
            last = None
            for r, (x, _, _, hi) in zip(runs, rows):
                commit = (r.provenance.commit or "unknown")[:7]
                if commit != last:
                    labels += (f"set label {quoted(commit)} at {x:.6g},{hi:.6g} left "
                               f"offset 0.3,0.6 rotate by 45 font ',9' tc '{colour}'\n")
                last = commit
            step = steps.get(fig.key)
            if step is not None:
                x = (rows[step.at - 1][0] + rows[step.at][0]) / 2
                labels += (f"set arrow from {x:.6g}, graph 0 to {x:.6g}, graph 1 nohead "
                           f"lc '#d62728' dt 2\n")
        script += (f"set title {quoted(fig.label)}\nset ylabel 'a process costs this many "
                   f"threads'\n{labels}plot {', '.join(plots)}\nunset label\nunset arrow\n")
    return gnuplot(script + "unset multiplot\n")
