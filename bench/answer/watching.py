"""bench/watch's answer: each kind's calls in words, as the terminal,
results.md and the page write them, and the page with the distribution of
each kind's calls. Every figure is written by the one rule (kit.text).

describe(shape) is how a shape is said in one line (bench/shape's summary).
"""

from ..kit import tables
from ..kit.gnuplot import (NARROW, WIDE, block, gnuplot, joined, log_ticks, spaced_ticks,
                           terminal, title)
from ..kit.tables import Column, esc
from ..kit.text import cost_text, figure_text, wrapped
from ..model import programs as registry
from ..model.watch import KINDS
from . import charts as interval_charts
from .page import Chart, document, figure

# The watch's own cost on the process's calls, as docs/watch.md measured it:
# a 500 MiB process's forks watched over unwatched.
COST_RATIO, COST_CI = 0.993, (0.973, 1.013)
COST = ("what the watch adds to the process's own calls: on a 500 MiB process's forks, "
        f"watched over unwatched, {figure_text(COST_RATIO, COST_CI, 'x', apart=1)}, measured "
        "(docs/watch.md)")


def how_ended(w):
    return {"time": f"for {figure_text(w.watched_s)} s",
            "stopped": f"for {figure_text(w.watched_s)} s, until Ctrl-C "
                       f"({figure_text(w.asked_s)} s asked)",
            "exited": f"for {figure_text(w.watched_s)} s, until it exited "
                      f"({figure_text(w.asked_s)} s asked)"}[w.ended]


def counted(n, kind):
    return f"{n} {kind.name if n == 1 else kind.names}"


def first_line(w):
    seen = [counted(w.kinds[k.key].count, k) for k in KINDS if k.key in w.kinds]
    return (f"Process {w.pid}, watched {how_ended(w)}: "
            + (", ".join(seen) if seen else "it started no unit") + ".")


def call_text(fig, named=True):
    return cost_text(fig.median_us, fig.ci95, named=named) + (
        "" if fig.ci95 else " (no interval below 6 calls)")


def kind_line(w, kind):
    """A kind's figures in one line."""
    fig = w.kinds[kind.key]
    parts = [f"{kind.names[0].upper() + kind.names[1:]}: {fig.count}, the median call "
             f"{call_text(fig)}, quartiles {cost_text(fig.quartiles[0])} and "
             f"{cost_text(fig.quartiles[1])}, the slowest {cost_text(fig.slowest_us)}"]
    if fig.child_us is not None:
        until = "its exec or its exit" if kind.key != "thread" else "its exit"
        parts.append(f"the child to {until} {cost_text(fig.child_us)} (median)")
    if fig.faults is not None and kind.key != "thread":
        parts.append(f"{figure_text(fig.faults)} page faults of the process in the 10 ms "
                     "after (median)")
    return "; ".join(parts) + "."


def replica_line(w, kind):
    r = (w.like or {}).get(kind.key)
    if r is None:
        return None
    ratio = figure_text(r.ratio, r.ratio_ci95, "x", apart=1) if r.ratio_ci95 else \
        f"{figure_text(r.ratio, unit='x')} (no interval below 6 calls)"
    return (f"The replica ({r.program}, {r.units} units at the shape): the median call "
            f"{call_text(r.figures, named=False)}; the call in place takes {ratio} the "
            "replica's.")


def shape_lines(w, describe):
    end = (f"At the end: {describe(w.shape_end)}." if w.shape_end is not None
           else "At the end: the process had exited.")
    return [f"At the start: {describe(w.shape)}.", end]


def notes(w):
    out = []
    if not w.faults_counted:
        out.append("Page faults were not counted (no tracepoint for them, or more threads "
                   "than a filter can name).")
    out.append(COST[0].upper() + COST[1:] + ".")
    return out


def lines(w, describe):
    """The answer on the terminal."""
    out = [first_line(w)]
    for kind in KINDS:
        if kind.key in w.kinds:
            out.append(kind_line(w, kind))
            said = replica_line(w, kind)
            if said:
                out.append("  " + said)
    return out + shape_lines(w, describe) + notes(w)


def columns(w):
    def fig(row):
        return row[1]
    cols = [Column("kind", lambda r: r[0], numeric=False),
            Column("calls", lambda r: str(fig(r).count)),
            Column("median", lambda r: cost_text(fig(r).median_us)),
            Column("95% interval", lambda r: "" if fig(r).ci95 is None else
                   f"{cost_text(fig(r).ci95[0])} to {cost_text(fig(r).ci95[1])}", keep=True),
            Column("quartiles", lambda r: f"{cost_text(fig(r).quartiles[0])} to "
                   f"{cost_text(fig(r).quartiles[1])}", keep=True),
            Column("slowest", lambda r: cost_text(fig(r).slowest_us))]
    return cols


def rows(w):
    out = []
    for kind in KINDS:
        if kind.key in w.kinds:
            out.append((kind.names, w.kinds[kind.key]))
            r = (w.like or {}).get(kind.key)
            if r is not None:
                out.append((f"{kind.names}, replica ({r.program})", r.figures))
    return out


def markdown(w, describe):
    body = [f"# {heading(w)}", "", first_line(w), ""]
    for kind in KINDS:
        if kind.key in w.kinds:
            body.append("- " + kind_line(w, kind))
            said = replica_line(w, kind)
            if said:
                body.append("  " + said)
    body += [""] + shape_lines(w, describe) + [""]
    if w.kinds:
        body += tables.markdown(columns(w), rows(w)) + [""]
    return "\n".join(body + notes(w)) + "\n"


def heading(w):
    return f"What process {w.pid}'s own starts cost, watched in place"


def series(w):
    def of(est):
        return lambda row: est(row) if est(row) is not None else None

    def place(k):
        fig = w.kinds[k]
        return (fig.median_us, *fig.ci95) if fig.ci95 else None

    def replica(k):
        r = (w.like or {}).get(k)
        return (r.figures.median_us, *r.figures.ci95) if r and r.figures.ci95 else None
    out = [interval_charts.Series("in place", "#1b1b1b", of(place), cost_text)]
    if w.like:
        out.append(interval_charts.Series("the replica", "#e69f00", of(replica), cost_text))
    return out


def medians_chart(w, layout):
    def told(k):
        r = (w.like or {}).get(k.key)
        return w.kinds[k.key].ci95 or r is not None and r.figures.ci95
    shown = [(k.names, k.key) for k in KINDS if k.key in w.kinds and told(k)]
    if not shown:
        return None
    return interval_charts.interval_chart(
        shown, series(w), "Each kind's median call, with its 95% interval", "µs a call",
        layout, log=True)


def calls_chart(w, layout):
    """Every call of each kind as a dot, a row a kind (and its replica's below
    it), on a log axis: the distribution the median comes from."""
    rows_ = []
    for kind in KINDS:
        if kind.key not in w.kinds:
            continue
        colour = registry.program(kind.program).colour
        rows_.append((kind.names, [u.call_us for u in w.units if u.kind == kind.key], colour))
        r = (w.like or {}).get(kind.key)
        if r is not None:
            rows_.append((f"{kind.names}, the replica ({r.program})", r.calls_us, "#999999"))
    values = [x for _, xs, _ in rows_ for x in xs if x > 0]
    if not values:
        return None
    x0, x1 = min(values) / 1.5, max(values) * 1.5
    room = layout.width - 60
    data, plots, labels = "", [], ""
    for i, (label, xs, colour) in enumerate(rows_):
        # Spread across the row's height by a fixed sequence, so that many
        # alike calls show as a band rather than one dot.
        pts = [(max(x, x0), i + 0.1 + 0.45 * ((j * 0.618034) % 1)) for j, x in enumerate(xs)]
        data += block(f"r{i}", pts)
        plots.append(f"$r{i} using 1:2 with points pt 7 ps 0.4 lc '{colour}' notitle")
        lines_ = wrapped(label, 44 if layout.narrow else 100)
        labels += (f"set label {joined(lines_)} at graph 0, first {i - 0.05:.3g} left "
                   "offset 0.4,0 tc '#333333'\n")
    n = len(rows_)
    heading_ = "Every call, by kind: how long it held the thread that made it"
    head_lines = len(wrapped(heading_, 44 if layout.narrow else 100))
    height = (18 * (5 + head_lines) + 70 * n + 40) / (0.85 if layout.narrow else 1)
    script = terminal(layout, height) + data + title(heading_, layout)
    return gnuplot(script + f"""set xlabel 'µs a call'
set logscale x
set xrange [{x0:.6g}:{x1:.6g}]
set xtics {log_ticks(spaced_ticks(x0, x1, room))}
set yrange [{n - 0.3}:-0.4]
unset ytics
set grid noytics xtics
set tmargin {2 + head_lines}
set lmargin 2
set rmargin 3
{labels}plot {', '.join(plots)}
""")


def charts(w):
    out = []
    for name, caption, draw in (
            ("calls.svg", "Every call by kind, in place" + (" and in the replica"
                                                            if w.like else ""), calls_chart),
            ("medians.svg", "Each kind's median call and its 95% interval", medians_chart)):
        wide = draw(w, WIDE)
        if wide is not None:
            out.append(Chart(name, caption, wide, draw(w, NARROW)))
    return out


def page(w, describe):
    parts = [f"<h1>{esc(heading(w))}</h1>", f'<p class="answer">{esc(first_line(w))}</p>']
    for kind in KINDS:
        if kind.key in w.kinds:
            parts.append(f'<p class="answer">{esc(kind_line(w, kind))}</p>')
            said = replica_line(w, kind)
            if said:
                parts.append(f"<p>{esc(said)}</p>")
    parts += [f'<p class="small">{esc(x)}</p>' for x in shape_lines(w, describe)]
    drawn = charts(w)
    if drawn:
        parts.append("<h2>The calls</h2>")
        parts += [figure(c, f"c{i}") for i, c in enumerate(drawn)]
    if w.kinds:
        parts += ["<h2>Every kind</h2>", tables.html_table(columns(w), rows(w))]
    parts += [f'<p class="small">{esc(x)}</p>' for x in notes(w)]
    parts.append('<p class="small">' + esc(
        "A call is timed from its entry to its return in the thread that made it, by the "
        "kernel's tracepoints (sys_enter and sys_exit of clone, clone3, fork and vfork); its "
        "kind is the kernel's flags for the new task (task_newtask). The median's interval "
        "is from the calls' order statistics; a ratio's, the Mann-Whitney interval of the "
        "two sides' logs.") + "</p>")
    return document(heading(w), "\n".join(parts))


def summary(w):
    """A watch in a report beside compare runs: its first line, and each
    kind's median call, with the replica's beside it where there is one."""
    out = [first_line(w)]
    for kind in KINDS:
        if kind.key in w.kinds:
            line = f"process {w.pid}'s {kind.names}: the median call {call_text(w.kinds[kind.key])}"
            r = (w.like or {}).get(kind.key)
            if r is not None:
                line += (f"; {r.program} at its shape {call_text(r.figures, named=False)}")
            out.append(line)
    return out
