"""What a person reads of a run: its progress, its table, its answer in words,
and results.md. Everything here reads the results model."""

import math
import sys
import time

from ..history import words as repeat_words
from ..scan import words as scan_words
from ..measure import stats
from ..kit import tables
from ..model.programs import (DEFAULT_COUNT, FIGURES, PROCESS, PROGRAMS, THREAD, Column, cpus_text,
                    ratio_text, us_text)
from ..model.results import Marginal


def say(*lines):
    """Lines on the terminal, each one line, whatever a results file held."""
    print(*map(tables.visible, lines), sep="\n", flush=True)


class Status:
    """One line that updates in place on a terminal; elsewhere a plain line at
    most every few seconds, and none with quiet."""

    EVERY_S = 5.0

    def __init__(self, stream=sys.stdout, quiet=False):
        self.stream, self.quiet = stream, quiet
        self.tty = stream.isatty()
        self.shown = False
        self.last = -math.inf

    def update(self, text, force=False):
        if self.quiet:
            return
        if self.tty:
            self.stream.write("\r\x1b[K" + text)
            self.shown = True
        else:
            now = time.monotonic()
            if not force and now - self.last < self.EVERY_S:
                return
            self.last = now
            self.stream.write(text + "\n")
        self.stream.flush()

    def done(self):
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()
            self.shown = False


def width(ratio):
    if ratio.half_width is None:
        return "±?"
    # Rounded up, so that a width shown at the target has met it.
    return f"±{math.ceil(round(ratio.half_width * 1000, 6)) / 10:.1f}%"


def progress(label, n, rounds, elapsed, estimates, precision):
    """estimates: a Ratio for each of FIGURES."""
    count = f"round {n}/{rounds}" if rounds else f"round {n}"
    target = "" if rounds else f" · target ±{precision:.0%}"
    figures = " · ".join(f"{fig.label} {ratio_text(r.median)} {width(r)}"
                         for fig, r in zip(FIGURES, estimates))
    return f"{label}{count} · {elapsed:.0f} s · {figures}{target}"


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


def answer(cfg, figure):
    """One labelled headline line: a ratio, its interval, the cost per unit."""
    r = getattr(cfg, figure.key)
    costs = ", ".join(f"{us_text(getattr(cfg.programs[p.name], figure.per_unit))} a {p.unit}"
                      for p in PROGRAMS)
    return (f"{figure.label}: a {PROCESS.unit} costs {ratio_text(r.median)} a {THREAD.unit} "
            f"({interval_text(r)}): {costs}; {config_text(cfg)}")


def ending(cfg, settings):
    n = cfg.rounds
    widths = ", ".join(f"{fig.label} {width(getattr(cfg, fig.key))}" for fig in FIGURES)
    if cfg.ended_by == "rounds":
        return f"precision: {widths} after {n} rounds, as --rounds asked"
    if cfg.ended_by == "precision":
        return (f"precision: {widths} after {n} rounds in {cfg.elapsed_s:.0f} s: "
                f"within the ±{settings.precision:.0%} target")
    return (f"precision: {widths} after {n} rounds: --max-time {settings.max_time:g} s "
            f"ran out before the ±{settings.precision:.0%} target")


def where_it_goes(cfg):
    t, p = cfg.programs[THREAD.name], cfg.programs[PROCESS.name]

    def switches(x):
        return x.voluntary_switches_per_unit + x.involuntary_switches_per_unit

    return (f"where the cost goes, per unit: a {PROCESS.unit} took "
            f"{p.minor_faults_per_unit:.1f} minor page faults (copying page tables, "
            f"copy-on-write) to a {THREAD.unit}'s {t.minor_faults_per_unit:.1f} (its stack), "
            f"and {switches(p):.2f} context switches to {switches(t):.2f}")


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
        cols.append(Column("µs/unit", lambda r: f"{fig(r).per_unit_us:.2f}"))
    cols += [
        Column("CPU ms", lambda r: f"{fig(r).cpu_s * 1e3:.1f}"),
        Column("faults/unit", lambda r: f"{fig(r).minor_faults_per_unit:.2f}"),
        Column("vol cs/unit", lambda r: f"{fig(r).voluntary_switches_per_unit:.2f}"),
        Column("invol cs/unit", lambda r: f"{fig(r).involuntary_switches_per_unit:.2f}"),
        Column("peak MB", lambda r: f"{fig(r).peak_rss_kb / 1024:.1f}"),
    ]
    return cols


def run_rows(configs):
    return [(cfg, p) for cfg in configs for p in PROGRAMS]


def terminal_table(configs):
    return tables.terminal(run_columns(configs), run_rows(configs))


def commit_text(prov, short=False):
    """The commit, and whether the tree had local changes."""
    commit = prov.commit or "unknown commit"
    if short:
        return (prov.commit or "unknown")[:12] + ("+" if prov.local_changes else "")
    return commit[:12] + (" with local changes" if prov.local_changes else "")


def started_text(prov):
    return prov.started[:16].replace("T", " ") + " UTC"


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
    return ", ".join(f"{fig.label} {ratio_text(getattr(cfg, fig.key).median)}"
                     for fig in FIGURES)


def headline_lines(results):
    """The answer: every configuration's, then the headline's, in words."""
    configs, main = results.configs, results.headline()
    lines = []
    if len(configs) > 1:
        for c in configs:
            lines += [answer(c, fig) for fig in FIGURES] + [ending(c, results.settings)]
        lines += [""] + [marginal_text(s) for s in results.marginal] + ["", "the headline:"]
    lines += [answer(main, fig) for fig in FIGURES] + repeat_words.lines(results) \
        + repeat_words.point_lines(results)
    if len(configs) == 1:
        lines.append(ending(main, results.settings))
    return lines + [where_it_goes(main)]


def markdown(results):
    configs, main = results.configs, results.headline()
    lines = tables.markdown(run_columns(configs), run_rows(configs))
    lines += [""] + [x for fig in FIGURES for x in (f"**{answer(main, fig)}**", "")]
    lines += [x for line in repeat_words.lines(results) + repeat_words.point_lines(results)
              for x in (line, "")]
    if len(configs) > 1:
        lines += [f"- {config_text(c)}: {config_ratios(c)}; {ending(c, results.settings)}"
                  for c in configs]
        lines += [""] + [f"- {marginal_text(s)}" for s in results.marginal] + [""]
    else:
        lines += [ending(main, results.settings), ""]
    if results.stopped:
        lines += [f"The scan was stopped ({tables.md_text(results.stopped)}): only the points "
                  "that finished are here.", ""]
    lines += scan_markdown(results)
    if results.busy:
        lines += [f"Note: {tables.md_text(results.busy)}.", ""]
    lines += ["Where the figure came from:", ""] + [
        f"- {tables.md_text(line)}" for line in source_lines(results.provenance)]
    return "\n".join(lines) + "\n"


def scan_markdown(results):
    lines = []
    for title, points in (("Sizes scan", results.sizes), ("Mappings scan", results.mappings)):
        if points:
            lines += [f"{title}, per unit in the units' window:", "",
                      *scan_words.markdown(points), ""]
    if lines:
        lines += [f"- {x}" for x in scan_words.summary(results)] + [""]
    return lines


def marginal(configs):
    """What one more unit costs between two counts: start-up cancels out."""
    steps = []
    for cpus in sorted({c.cpus for c in configs}):
        row = sorted((c for c in configs if c.cpus == cpus), key=lambda c: c.count)
        for a, b in zip(row, row[1:]):
            cost = {p.name: (b.programs[p.name].median_s - a.programs[p.name].median_s)
                    / (b.count - a.count) * 1e6 for p in PROGRAMS}
            steps.append(Marginal(cpus=cpus, start=a.count, to=b.count,
                                  velmit_us=cost[THREAD.name], drassel_us=cost[PROCESS.name]))
    return steps


def marginal_text(s):
    return (f"from {s.start} to {s.to} units on {cpus_text(s.cpus)}, one more "
            f"{THREAD.unit} cost {s.velmit_us:.1f} µs, one more {PROCESS.unit} "
            f"{s.drassel_us:.1f} µs")

