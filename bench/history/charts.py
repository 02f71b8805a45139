"""A series of runs drawn: each ratio against the time of its run, with its
interval, from 0 so that a wobble of a few percent looks like one; the
commits named at the top where they change, and a step where one was found."""

from datetime import datetime

from ..kit.gnuplot import (WIDE, block, gnuplot, joined, nice_ticks, quoted, room_above,
                           terminal)
from ..kit.text import wrapped
from ..model.programs import FIGURES

GROUP_DASH = [1, 2, 4, 5]


def seconds(started):
    return datetime.fromisoformat(started.replace("Z", "+00:00")).timestamp()


def time_axis(groups):
    """The first run's time, and a unit that suits the span of the runs."""
    times = [seconds(r.provenance.started) for _, runs, _ in groups for r in runs]
    first, span = min(times), max(times) - min(times)
    for unit, size in (("minutes", 60), ("hours", 3600), ("days", 86400)):
        if span < 3 * 60 * size or unit == "days":
            return first, unit, size, span / size


def tick_step(span):
    """A 1, 2 or 5 that puts four to eight ticks across the span."""
    return next(v for v in nice_ticks(max(span, 1e-9) / 8, max(span, 1e-9) * 10)
                if v >= max(span, 1e-9) / 8)


def commit_marks(runs, rows):
    """A dotted line where the commit changes, named at the top."""
    marks, last = "", None
    for r, (x, *_) in zip(runs, rows):
        commit = (r.provenance.commit or "unknown")[:7]
        if last is not None and commit != last:
            marks += (f"set arrow from {x:.6g}, graph 0 to {x:.6g}, graph 1 nohead "
                      f"lc '#999999' dt 3\nset label {quoted(commit)} at {x:.6g}, graph 1 "
                      "center offset 0,0.6 tc '#555555'\n")
        last = commit
    return marks


def key_lines(title, layout):
    """A key entry's title, on a phone in lines that fit beside its sample."""
    return wrapped(title, 28) if layout.narrow else [title]


def series_chart(groups, layout=WIDE):
    """groups: (label, runs oldest first, {(Program, figure key): Step or
    None}); a panel for each figure, a line for each program of each group."""
    first, unit, size, span = time_axis(groups)
    since = datetime.fromtimestamp(first).astimezone().strftime("%Y-%m-%d %H:%M %Z")
    lines = sum(len({n for n, _ in steps}) for _, _, steps in groups)
    cols = 1 if layout.narrow else 2
    # A phone's key entries take the lines their titles are wrapped into.
    key_rows = sum(len(key_lines(f"{p.name}, {label}", layout)) for label, _, steps in groups
                   for p in {p for p, _ in steps}) if layout.narrow else -(-lines // cols)
    # A panel for each figure the series have.
    figures = [fig for fig in FIGURES if any(k == fig.key for _, _, steps in groups
                                             for _, k in steps)]
    script = terminal(layout, 80 + (380 + 22 * key_rows) * len(figures))
    script += (f"set multiplot layout {len(figures)},1 title 'Each run in time, with its 95% "
               f"interval'\nset grid xtics ytics\n"
               f"set key outside bottom center horizontal maxcols {cols}\n"
               f"set bmargin {5 + key_rows}\nset tmargin 3\n"
               f"set xlabel {quoted(f'{unit} since the first run, {since}')}\n"
               # The first run a little right of the frame, not half under it;
               # the ticks from 0 on.
               f"set xrange [{-span * 0.04:.6g}:{max(span, 1e-9) * 1.04:.6g}]\n"
               f"set xtics 0, {tick_step(span):.6g}\n")
    for fig in figures:
        plots, marks, top = [], "", 0.0
        for g, (label, runs, steps) in enumerate(groups):
            progs = list(dict.fromkeys(p for p, _ in steps))
            if not progs:
                continue
            for i, prog in enumerate(progs):
                name = prog.name
                rows = []
                for r in runs:
                    est = r.ratios[name][fig.key]
                    lo, hi = est.ci95 or (est.median, est.median)
                    rows.append(((seconds(r.provenance.started) - first) / size,
                                 est.median, lo, hi))
                    top = max(top, est.median, hi)
                data = f"h{fig.key}{g}p{i}"
                script += block(data, rows)
                title = f"{name}, {label}" if len(groups) > 1 else f"{name} ({label})"
                title = joined(key_lines(title, layout))
                plots.append(f"${data} using 1:2:3:4 with yerrorlines lc "
                             f"'{prog.colour}' dt {GROUP_DASH[g % 4]} pt 7 ps 0.7 "
                             f"lw 1.5 title {title}")
                step = steps.get((prog, fig.key))
                if step is not None and step.at < len(rows):
                    x = (rows[step.at - 1][0] + rows[step.at][0]) / 2
                    marks += (f"set arrow from {x:.6g}, graph 0 to {x:.6g}, graph 1 nohead "
                              f"lc '#d62728' dt 2 lw 1.5\n")
            marks += commit_marks(runs, rows)
        script += (f"set title {quoted(fig.label)}\nset yrange [0:{room_above(top):.6g}]\n"
                   "set ylabel 'times a thread (from 0)'\n"
                   f"{marks}plot {', '.join(plots)}\nunset label\nunset arrow\n")
    return gnuplot(script + "unset multiplot\n")
