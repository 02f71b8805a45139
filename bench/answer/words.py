"""What a person reads of a run: its progress, its table, its answer in words,
and results.md. Everything here reads the results model, and names every
program of the run from the registry: each ratio is a program over the
baseline, "a process costs 1.68x a thread"."""

import math
import statistics

from ..history import words as history_words
from ..kit import tables
from ..kit.tables import Column
from ..kit.text import (bounds_text, commit_text, cpus_text, estimate_text,
                        figure_parts, figure_text, holds, md_text, ratio_text)
from ..like import at
from ..measure import stats
from ..model.axes import AXES
from ..model.programs import BASELINE, DEFAULT_COUNT, FIGURES, figure
from ..scan import words as scan_words


def width_text(ratio):
    if ratio.half_width is None:
        return "±?"
    # Rounded up, so that a width shown at the target has met it.
    return f"±{math.ceil(round(ratio.half_width * 1000, 6)) / 10:.1f}%"


def progress(label, n, rounds, elapsed, estimates, precision, width=None):
    """A progress line; estimates: {program: {figure: Ratio}}. Where every
    ratio will not fit in width, the widest interval alone."""
    count = f"round {n}/{rounds}" if rounds else f"round {n}"
    target = "" if rounds else f" · target ±{precision:.0%}"
    many = len(estimates) > 1

    def figures(name, figs):
        said = [f"{fig.label} {ratio_text(figs[fig.key].median)} {width_text(figs[fig.key])}"
                for fig in FIGURES if fig.key in figs]
        return f"{name} " + ", ".join(said) if many else " · ".join(said)
    shown = " · ".join(figures(n, figs) for n, figs in estimates.items())
    line = f"{label}{count} · {elapsed:.0f} s · {shown}{target}"
    if width is None or len(line) <= width:
        return line
    ratios = [(r, f"{name} {fig.label}" if many else fig.label)
              for name, figs in estimates.items() for fig in FIGURES if fig.key in figs
              for r in (figs[fig.key],)]
    worst = max(ratios, key=lambda x: math.inf if x[0].half_width is None else x[0].half_width)
    return f"{label}{count} · {elapsed:.0f} s · widest {width_text(worst[0])} ({worst[1]}){target}"


def said(ratio, named=False):
    """A ratio's estimate and what its brackets hold: its interval's ends, or
    why it has none: ('3.19x', '95% interval 3.13 to 3.25')."""
    if ratio.ci95 is None:
        return ratio_text(ratio.median), (
            f"too few rounds for an interval: {ratio.rounds}, at least "
            f"{stats.MIN_ROUNDS_FOR_INTERVAL} needed")
    return figure_parts(ratio.median, ratio.ci95, "x", named, apart=1)


def told(ratio):
    """Whether a ratio's interval tells the program from the baseline."""
    return not holds(ratio.ci95, 1)


def cpu_set_text(cfg):
    """The CPUs of a configuration, and which when it was pinned."""
    text = cpus_text(cfg.cpus)
    return f"{text} ({cpu_numbers(cfg.cpu_list)})" if cfg.pinned else text


def cpu_numbers(cpus):
    """0,1,2,3,8 as 0-3,8."""
    spans = []
    for c in sorted(cpus):
        if spans and c == spans[-1][1] + 1:
            spans[-1][1] = c
        else:
            spans.append([c, c])
    return ",".join(f"{a}-{b}" if b > a + 1 else (f"{a},{b}" if b > a else str(a))
                    for a, b in spans)


def config_text(cfg):
    return f"{cfg.count} units, {cpu_set_text(cfg)}"


def costs_text(cfg, figure, prog):
    """What a unit of the baseline and of the program cost, as the figure is
    written: 62.4 µs a thread, 100 µs a process."""
    return ", ".join(f"{figure.text(cfg.programs[p.name].per_unit[figure.key])} {p.a}"
                     for p in (BASELINE, prog))


def verdict(figure, prog, ratio, named=True):
    """A ratio in words: what a unit costs in the baseline's, or, where its
    interval holds 1, that no difference from the baseline's cost is told."""
    est, brackets = said(ratio, named)
    if not told(ratio):
        return (f"{figure.label}: {prog.a} is not told from {BASELINE.a}'s cost "
                f"({est}, {brackets})")
    return f"{figure.label}: {prog.a} costs {est} {BASELINE.a} ({brackets})"


def answer(cfg, figure, prog, named=True):
    """One labelled headline line: a program's ratio over the baseline, its
    interval, the cost of a unit of each."""
    return (f"{verdict(figure, prog, cfg.ratios[prog.name][figure.key], named)}: "
            f"{costs_text(cfg, figure, prog)}; {config_text(cfg)}")


def answers(cfg):
    """Every headline line of a configuration, figure by figure, a program
    each: a block, whose first line says what its brackets hold."""
    keys = [(fig, p) for fig in FIGURES for p in cfg.lineup().others
            if fig.key in cfg.ratios[p.name]]
    return [answer(cfg, fig, prog, named=i == 0) for i, (fig, prog) in enumerate(keys)]


def widths(cfg):
    many = len(cfg.ratios) > 1
    return "; ".join(
        (f"{name} " if many else "") + ", ".join(
            f"{fig.label} {width_text(figs[fig.key])}" for fig in FIGURES if fig.key in figs)
        for name, figs in cfg.ratios.items())


def ending(cfg, settings):
    n = cfg.rounds
    if cfg.ended_by == "rounds":
        return f"precision: {widths(cfg)} after {n} rounds, as --rounds asked"
    if cfg.ended_by == "failed":
        return (f"precision: {widths(cfg)} after {n} rounds: a program's failure ended them "
                "part way")
    if cfg.ended_by == "precision":
        return (f"precision: {widths(cfg)} after {n} rounds in {cfg.elapsed_s:.0f} s: "
                f"within the ±{settings.precision:.0%} target")
    if settings.scanned():
        # A scan's --max-time is the whole run's: the headline has a share of it.
        return (f"precision: {widths(cfg)} after {n} rounds in {cfg.elapsed_s:.0f} s, the "
                f"headline's share of the scan's --max-time {settings.max_time:.0f} s: it ran "
                f"out before the ±{settings.precision:.0%} target")
    return (f"precision: {widths(cfg)} after {n} rounds: --max-time {settings.max_time:g} s "
            f"ran out before the ±{settings.precision:.0%} target")


def where_it_goes(cfg, served=False):
    """The kernel's accounting of a unit of each program beside the baseline's;
    served, with --server-like."""
    t = cfg.programs[BASELINE.name]

    def switches(x):
        return x.voluntary_switches_per_unit + x.involuntary_switches_per_unit

    out = []
    for p in cfg.lineup().others:
        x = cfg.programs[p.name]
        faults = p.served_faults if served and p.server else p.faults
        what = f" ({faults})" if faults else ""  # a user's own program has no words
        out.append(f"{p.a} took {x.minor_faults_per_unit:.1f} minor page faults{what} "
                   f"to {BASELINE.a}'s {t.minor_faults_per_unit:.1f} "
                   f"({BASELINE.faults}), and {switches(x):.2f} context switches to "
                   f"{switches(t):.2f}")
    return "where the cost goes, per unit: " + "; ".join(out)


def run_columns(configs):
    """The runs table's columns, a row being (configuration, program); none
    that only repeats another."""
    counts = {c.count for c in configs}

    def fig(row):
        cfg, prog = row
        return cfg.programs[prog.name]

    cols = []
    if len({c.cpus for c in configs}) > 1:
        cols.append(Column("CPUs", lambda r: str(r[0].cpus), numeric=False))
    cols.append(Column("program", lambda r: r[1].name, numeric=False))
    if len(counts) > 1:
        cols.append(Column("units", lambda r: str(fig(r).count)))
    cols += [Column("median ms", lambda r: figure_text(fig(r).median_s * 1e3)),
             Column("quartiles ms",
                    lambda r: bounds_text((fig(r).q1_s * 1e3, fig(r).q3_s * 1e3)))]
    # At 1000 units a run's ms are its µs per unit.
    running = figure("running")
    if counts != {DEFAULT_COUNT}:
        cols.append(Column(f"{running.unit}/unit",
                           lambda r: figure_text(fig(r).per_unit[running.key])))
    cols += [
        Column("CPU ms", lambda r: figure_text(statistics.median(fig(r).per_round["cpu"])
                                                * 1e3)),
        Column("faults/unit", lambda r: f"{fig(r).minor_faults_per_unit:.2f}"),
        Column("vol cs/unit", lambda r: f"{fig(r).voluntary_switches_per_unit:.2f}"),
        Column("invol cs/unit", lambda r: f"{fig(r).involuntary_switches_per_unit:.2f}"),
        Column("peak MB", lambda r: f"{fig(r).peak_rss_kb / 1024:.1f}"),
    ]
    return cols


def run_rows(configs):
    return [(cfg, p) for cfg in configs for p in cfg.lineup()]


def terminal_table(configs):
    return tables.terminal(run_columns(configs), run_rows(configs))


def source_lines(prov):
    """Where the figure came from, in a few lines."""
    return [
        f"code: commit {commit_text(prov)}; {prov.build_type} build by {prov.compiler}",
        f"machine: {prov.cpu_model}, {prov.cpus_usable} of {prov.cpus_online} CPUs "
        f"usable, Linux {prov.kernel}, {prov.glibc}, host {prov.hostname}",
        f"run: started {prov.started}, load {prov.load_before[0]:.2f} before and "
        f"{prov.load_after[0]:.2f} after; {prov.tools.get('hyperfine')}",
    ]


def ratio_words(ratio, named=False):
    """A ratio with its interval, and where that holds 1, that no difference
    from the baseline's cost is told."""
    text = estimate_text(ratio, named)
    return text + ("" if told(ratio) else f", not told from {BASELINE.a}'s cost")


def ratios_text(ratios, say=ratio_words, named=False, mark=str):
    """Every ratio of a run, program by program (named where there is more
    than one), each written by say(ratio, named); only the first, when named,
    says what its brackets hold. mark: how a name is written (escaped)."""
    many = len(ratios) > 1
    out = []
    for name, figs in ratios.items():
        out.append((f"{mark(name)} " if many else "") + ", ".join(
            f"{mark(fig.label)} {say(figs[fig.key], named and not out and i == 0)}"
            for i, fig in enumerate(f for f in FIGURES if f.key in figs)))
    return "; ".join(out)


def server_lines(results):
    """With --server-like, which shape the fork server's server held: every
    figure of its program is that of a server of that size."""
    shape = results.server_shape
    if shape is None:
        return []
    names = " and ".join(p.name for p in results.headline().lineup() if p.server)
    return [f"{names}'s server held the shape of process {shape.read.pid} "
            f"({at.summary(shape)}; digest {shape.digest[:12]}), given as "
            f"{results.settings.server_like}: its figures are a fork server's of that size, "
            "the parent's as they would be without it"]


def headline_lines(results):
    """The answer in words as results.md has it, line for line: the
    headline's, then a line each configuration and what one more unit cost."""
    configs, main = results.configs, results.headline()
    lines = server_lines(results) + answers(main) + history_words.lines(results) \
        + history_words.point_lines(results)
    if len(configs) > 1:
        lines += ["", *config_lines(results)]
        if results.marginal:
            lines += ["", *[marginal_text(s) for s in results.marginal]]
        lines.append("")
    else:
        lines.append(ending(main, results.settings))
    return lines + [where_it_goes(main, results.server_shape is not None)]


def config_lines(results):
    """Each configuration's ratios and how its rounds ended, a line each."""
    return [f"{config_text(c)}: {ratios_text(c.ratios, named=i == 0)}; "
            f"{ending(c, results.settings)}" for i, c in enumerate(results.configs)]


def markdown(results, profile=()):
    """results.md; profile: the profile's lines, once it is made."""
    configs, main = results.configs, results.headline()
    lines = [f"**{md_text(what_to_do(results))}**", ""]
    lines += tables.markdown(run_columns(configs), run_rows(configs)) + [""]
    lines += [x for line in server_lines(results) for x in (md_text(line), "")]
    lines += [x for line in answers(main) for x in (f"**{md_text(line)}**", "")]
    lines += [x for line in history_words.lines(results) + history_words.point_lines(results)
              for x in (md_text(line), "")]
    if len(configs) > 1:
        lines += [f"- {md_text(line)}" for line in config_lines(results)]
        lines += [""] + [f"- {md_text(marginal_text(s))}" for s in results.marginal] + [""]
    else:
        lines += [ending(main, results.settings), ""]
    # The terminal's answer says it too: every line of it is one of these.
    lines += [md_text(where_it_goes(main, results.server_shape is not None)), ""]
    if results.stopped:
        lines += [f"The scan was stopped ({md_text(results.stopped)}): its points hold "
                  "the rounds that finished.", ""]
    if results.failed:
        lines += [f"The run ended part way on a failure ({md_text(results.failed)}): what "
                  "it holds is the rounds before it.", ""]
    lines += scan_markdown(results)
    if profile:
        lines += ["Where the cost goes, from the profile:", "",
                  *[f"- {md_text(line)}" for line in profile], ""]
    if results.busy:
        lines += [f"Note: {md_text(results.busy)}.", ""]
    lines += ["Where the figure came from:", ""] + [
        f"- {md_text(line)}" for line in source_lines(results.provenance)]
    return "\n".join(lines) + "\n"


def scan_markdown(results):
    lines = []
    precision = results.settings.precision
    for title, points in scan_words.tables_of(results):
        if points:
            lines += [f"{title.capitalize()}, per unit in the units' window:", "",
                      *scan_words.markdown(points, precision), ""]
    if lines:
        lines += [f"- {md_text(x)}" for x in scan_words.summary(results)] + [""]
    return lines


def marginal_text(s):
    """What one more unit cost between two counts, figure by figure."""
    said = []
    for fig in FIGURES:
        parts = [f"one more {p.kind} {'cost ' if i == 0 else ''}"
                 + fig.text(s.per_unit[p.name][fig.key],
                            s.per_unit_ci95.get(p.name, {}).get(fig.key))
                 for i, p in enumerate(s.lineup()) if fig.key in s.per_unit[p.name]]
        if parts:
            said.append(f"{fig.label}: " + ", ".join(parts))
    return f"from {s.start} to {s.to} units on {cpus_text(s.cpus)}, " + "; ".join(said)


def advice(where, fig, costs, ratios):
    """One line of what to do, from the figures: what a unit costs as a
    thread, and which of the ways a unit that needs the C library can use is
    the cheapest, the others as multiples of it. costs: {program: a unit's
    figure}; ratios: {program: its ratio over the baseline, or None}."""
    others = [p for p in costs if not p.baseline]
    base = next(p for p in costs if p.baseline)
    line = (f"For a unit of work {where}, {base.a} costs {fig.text(costs[base])} "
            f"of {fig.label}")

    def over(p):
        r = ratios.get(p)
        return ratio_text(r if r is not None else costs[p] / costs[base])
    open_ways = sorted((p for p in others if p.library), key=lambda p: costs[p])
    if not open_ways:
        return line + "; " + ", ".join(f"{p.a} {fig.text(costs[p])}, {over(p)} it"
                                       for p in others) + "."
    least, rest = open_ways[0], open_ways[1:]
    line += "; of the ways a unit that needs the C library can use, "
    if not rest:
        return line + (f"{least.a} is the only other one here: {fig.text(costs[least])}, "
                       f"{over(least)} {base.a}.")
    return line + (f"{least.a} is the cheapest at {fig.text(costs[least])} "
                   f"({over(least)} {base.a}); " + ", ".join(
                       f"{p.a} costs {ratio_text(costs[p] / costs[least])} it"
                       for p in rest) + ".")


def what_to_do(results):
    """The page's one line of what to do: at the shape of a --like run, at a
    scan's furthest point (on 4 KiB pages where it has both), or in this
    run's small parent."""
    cpu = figure("cpu")
    if results.like:
        like = results.like
        costs = {p: scan_words.at_shape(like, p.name)[0] for p in like.lineup()}
        # As the shape's own line has them: the point's ratios where it was measured whole.
        ratios = {p: r.median for p in like.lineup() if like.point
                  for r in (like.point.ratios.get(p.name, {}).get("cpu"),) if r is not None}
        return advice(f"at the shape of process {like.shape.read.pid}", cpu, costs, ratios)
    furthest = [(a.value(pt.point), pt.point.pages == "4k", pt)
                for a in AXES for pt in results.points(a) or []]
    if furthest:
        *_, pt = max(furthest, key=lambda x: x[:2])
        costs = {p: pt.programs[p.name].per_unit["cpu"] for p in pt.lineup()}
        ratios = {p: r.median for p in pt.lineup()
                  for r in (pt.ratios.get(p.name, {}).get("cpu"),) if r is not None}
        return advice(f"in a parent of {scan_words.point_label(pt)}", cpu, costs, ratios)
    cfg, fig = results.headline(), FIGURES[0]
    costs = {p: cfg.programs[p.name].per_unit[fig.key] for p in cfg.lineup()}
    ratios = {p: cfg.ratios[p.name][fig.key].median for p in cfg.lineup().others
              if fig.key in cfg.ratios[p.name]}
    return advice("here, in a small parent", fig, costs, ratios)
