"""What a person reads of a run: its progress, its table, its answer in words,
and results.md. Everything here reads the results model, and names every
program of the run from the registry: each ratio is a program over the
baseline, "a process costs 1.68x a thread"."""

import math

from ..history import words as history_words
from ..kit import tables
from ..kit.tables import Column
from ..kit.text import commit_text, cpus_text, md_text, ratio_text, us_text
from ..measure import stats
from ..model.programs import BASELINE, DEFAULT_COUNT, FIGURES, of_run, others, program
from ..scan import words as scan_words


def width(ratio):
    if ratio.half_width is None:
        return "±?"
    # Rounded up, so that a width shown at the target has met it.
    return f"±{math.ceil(round(ratio.half_width * 1000, 6)) / 10:.1f}%"


def progress(label, n, rounds, elapsed, estimates, precision):
    """A progress line; estimates: {program: {figure: Ratio}}."""
    count = f"round {n}/{rounds}" if rounds else f"round {n}"
    target = "" if rounds else f" · target ±{precision:.0%}"
    many = len(estimates) > 1

    def figures(name, figs):
        said = [f"{fig.label} {ratio_text(figs[fig.key].median)} {width(figs[fig.key])}"
                for fig in FIGURES if fig.key in figs]
        return f"{name} " + ", ".join(said) if many else " · ".join(said)
    shown = " · ".join(figures(n, figs) for n, figs in estimates.items())
    return f"{label}{count} · {elapsed:.0f} s · {shown}{target}"


def interval_text(ratio):
    if ratio.ci95 is None:
        return (f"too few rounds for an interval: {ratio.rounds}, at least "
                f"{stats.MIN_ROUNDS_FOR_INTERVAL} needed")
    lo, hi = ratio.ci95
    return f"95% interval {lo:.2f} to {hi:.2f}"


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


def costs_text(cfg, figure, name):
    """What a unit of the baseline and of the program cost: 62.4 µs a thread,
    100.5 µs a process."""
    return ", ".join(f"{us_text(cfg.programs[p.name].per_unit_us[figure.key])} {p.a}"
                     for p in (BASELINE, program(name)))


def answer(cfg, figure, name):
    """One labelled headline line: a program's ratio over the baseline, its
    interval, the cost of a unit of each."""
    r = cfg.ratios[name][figure.key]
    return (f"{figure.label}: {program(name).a} costs {ratio_text(r.median)} {BASELINE.a} "
            f"({interval_text(r)}): {costs_text(cfg, figure, name)}; {config_text(cfg)}")


def answers(cfg):
    """Every headline line of a configuration: figure by figure, a program each."""
    return [answer(cfg, fig, p.name) for fig in FIGURES for p in others(cfg.ratios)
            if fig.key in cfg.ratios[p.name]]


def widths(cfg):
    many = len(cfg.ratios) > 1
    return "; ".join(
        (f"{name} " if many else "") + ", ".join(
            f"{fig.label} {width(figs[fig.key])}" for fig in FIGURES if fig.key in figs)
        for name, figs in cfg.ratios.items())


def ending(cfg, settings):
    n = cfg.rounds
    if cfg.ended_by == "rounds":
        return f"precision: {widths(cfg)} after {n} rounds, as --rounds asked"
    if cfg.ended_by == "precision":
        return (f"precision: {widths(cfg)} after {n} rounds in {cfg.elapsed_s:.0f} s: "
                f"within the ±{settings.precision:.0%} target")
    return (f"precision: {widths(cfg)} after {n} rounds: --max-time {settings.max_time:g} s "
            f"ran out before the ±{settings.precision:.0%} target")


def where_it_goes(cfg):
    """The kernel's accounting of a unit of each program beside the baseline's."""
    t = cfg.programs[BASELINE.name]

    def switches(x):
        return x.voluntary_switches_per_unit + x.involuntary_switches_per_unit

    out = []
    for p in others(cfg.programs):
        x = cfg.programs[p.name]
        out.append(f"{p.a} took {x.minor_faults_per_unit:.1f} minor page faults "
                   f"({p.faults}) to {BASELINE.a}'s {t.minor_faults_per_unit:.1f} "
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
    cols += [Column("median ms", lambda r: f"{fig(r).median_s * 1e3:.2f}"),
             Column("quartiles ms",
                    lambda r: f"{fig(r).q1_s * 1e3:.1f} to {fig(r).q3_s * 1e3:.1f}")]
    # At 1000 units a run's ms are its µs per unit.
    if counts != {DEFAULT_COUNT}:
        cols.append(Column("µs/unit", lambda r: f"{fig(r).per_unit_us['running']:.2f}"))
    cols += [
        Column("CPU ms", lambda r: f"{fig(r).per_unit_us['cpu'] * fig(r).count / 1e3:.1f}"),
        Column("faults/unit", lambda r: f"{fig(r).minor_faults_per_unit:.2f}"),
        Column("vol cs/unit", lambda r: f"{fig(r).voluntary_switches_per_unit:.2f}"),
        Column("invol cs/unit", lambda r: f"{fig(r).involuntary_switches_per_unit:.2f}"),
        Column("peak MB", lambda r: f"{fig(r).peak_rss_kb / 1024:.1f}"),
    ]
    return cols


def run_rows(configs):
    return [(cfg, p) for cfg in configs for p in of_run(cfg.programs)]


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


def config_ratios(cfg):
    many = len(cfg.ratios) > 1
    return "; ".join((f"{name} " if many else "") + ", ".join(
        f"{fig.label} {ratio_text(figs[fig.key].median)}" for fig in FIGURES if fig.key in figs)
        for name, figs in cfg.ratios.items())


def headline_lines(results):
    """The answer: every configuration's, then the headline's, in words."""
    configs, main = results.configs, results.headline()
    lines = []
    if len(configs) > 1:
        for c in configs:
            lines += answers(c) + [ending(c, results.settings)]
        lines += [""] + [marginal_text(s) for s in results.marginal] + ["", "the headline:"]
    lines += answers(main) + history_words.lines(results) + history_words.point_lines(results)
    if len(configs) == 1:
        lines.append(ending(main, results.settings))
    return lines + [where_it_goes(main)]


def markdown(results):
    configs, main = results.configs, results.headline()
    lines = tables.markdown(run_columns(configs), run_rows(configs))
    lines += [""] + [x for line in answers(main) for x in (f"**{md_text(line)}**", "")]
    lines += [x for line in history_words.lines(results) + history_words.point_lines(results)
              for x in (md_text(line), "")]
    if len(configs) > 1:
        lines += [f"- {config_text(c)}: {config_ratios(c)}; {ending(c, results.settings)}"
                  for c in configs]
        lines += [""] + [f"- {marginal_text(s)}" for s in results.marginal] + [""]
    else:
        lines += [ending(main, results.settings), ""]
    if results.stopped:
        lines += [f"The scan was stopped ({md_text(results.stopped)}): its points hold "
                  "the rounds that finished.", ""]
    lines += scan_markdown(results)
    if results.busy:
        lines += [f"Note: {md_text(results.busy)}.", ""]
    lines += ["Where the figure came from:", ""] + [
        f"- {md_text(line)}" for line in source_lines(results.provenance)]
    return "\n".join(lines) + "\n"


def scan_markdown(results):
    lines = []
    precision = results.settings.precision
    for title, points in (("Sizes scan", results.sizes), ("Mappings scan", results.mappings)):
        if points:
            lines += [f"{title}, per unit in the units' window:", "",
                      *scan_words.markdown(points, precision), ""]
    if lines:
        lines += [f"- {md_text(x)}" for x in scan_words.summary(results)] + [""]
    return lines


def marginal_text(s):
    def within(name):
        ci = s.per_unit_ci95.get(name)
        return f" ({ci[0]:.1f} to {ci[1]:.1f})" if ci else ""
    parts = [f"one more {program(name).kind} {'cost ' if i == 0 else ''}{us:.1f} µs{within(name)}"
             for i, (name, us) in enumerate(s.per_unit_us.items())]
    return f"from {s.start} to {s.to} units on {cpus_text(s.cpus)}, " + ", ".join(parts)
