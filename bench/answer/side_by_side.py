"""Results of many runs and machines side by side: a row for each result and
program, labels that tell them apart, what differs besides the machine,
runs of one machine whose intervals do not meet, and series of runs."""

import itertools
import re
from pathlib import Path

from ..history import series, store
from ..kit import tables
from ..kit.tables import Column, esc
from ..kit.text import (PAGE_NAMES, commit_text, cost_text, cpus_text, estimate_text,
                        figure_text, holds, listed, md_text, size_text, started_text)
from ..model.axes import AXES, SIZES, long_size
from ..model.programs import BASELINE, FIGURES, across, figure
from ..scan import verdicts
from ..scan import words as scan_words
from . import page, watching, words

MOST_APART = 8  # pairs named one by one; the rest counted
# The axes other than a page kind's size, by key: a kind of line of their own.
ALONG = {a.key: a for a in AXES if a is not SIZES}


def sort_key(item):
    r = item[1]
    p = r.provenance
    return (p.cpu_model, p.hostname, p.kernel, r.cpus, r.count, p.started)


def labels(rs):
    """A short name for each result: its host and CPUs, and what else tells it apart."""
    provs = [r.provenance for r in rs]
    parts = [[p.hostname] for p in provs]
    if len({p.kernel for p in provs}) > 1:
        for part, p in zip(parts, provs):
            part.append(f"Linux {p.kernel}")
    for part, r in zip(parts, rs):
        part.append(cpus_text(r.cpus))
    if len({r.count for r in rs}) > 1:
        for part, r in zip(parts, rs):
            part.append(f"{r.count} units")
    base = [", ".join(p) for p in parts]
    names = base
    # Told apart by their start, to the minute or, where that is not enough, the second.
    for width in (16, 19):
        if len(set(names)) == len(names):
            break
        names = [f"{n}, {p.started[:width].replace('T', ' ')}" for n, p in zip(base, provs)]
    if len(set(names)) < len(names):
        names = [f"{n} ({i + 1})" for i, n in enumerate(names)]
    return names


def named(label):
    """A label in running text: quoted, since labels hold commas."""
    return f'"{label}"'


def line_of(r, prog, kind):
    """A program's CPU line in a result's scan, of a page kind, of mappings or
    of open files."""
    fit = (r.fit(ALONG[kind]) or {}).get("4k") if kind in ALONG \
        else (r.fit(SIZES) or {}).get(kind)
    return ((fit or {}).get("cpu") or {}).get(prog.name)


def bends(line, share):
    """Whether a line bends by the rule its run judged by (its --grows-at)."""
    return line is not None and verdicts.of_line(line, share).kind == verdicts.BENDS


def fit_of(r, prog, kind):
    """A program's one CPU slope in a result's scan, in µs: (value, low,
    high); None without an interval, or where its points bend, so that no one
    slope stands for them (pairs_of gives theirs)."""
    line = line_of(r, prog, kind)
    if line is None or line.slope_ci95 is None or bends(line, r.settings.grows_at):
        return None
    return (line.slope, *line.slope_ci95)


def edge_text(kind):
    """How a point along a kind's axis is written: 256 MiB, or 1000 mappings
    (or open files)."""
    step = ALONG[kind].step if kind in ALONG else SIZES.step
    if kind in ALONG and ALONG[kind].at_size:
        return lambda k: long_size(round(k * step))
    if kind in ALONG:
        return lambda k: f"{round(k * step)}"
    return lambda g: size_text(round(g * step))


def pairs_of(r, prog, kind):
    """Where a program's CPU line bends, the slope between each two
    neighbouring points: [((from, to) in words, (value, low, high) in µs or
    None)]; [] where it runs straight."""
    line = line_of(r, prog, kind)
    if not bends(line, r.settings.grows_at):
        return []
    edge = edge_text(kind)
    unit = ALONG[kind].said(0).removeprefix("0") if kind in ALONG else ""
    return [((edge(p.start), edge(p.to) + unit),
             None if p.slope_ci95 is None else (p.slope, *p.slope_ci95))
            for p in line.pairs]


def fit_kinds(rows):
    """Each kind of line any result's scan fitted, with its heading: [(kind, head)]."""
    kinds = list(dict.fromkeys(k for _, r, _ in rows for k in (r.fit(SIZES) or {})))
    kinds += [k for k, a in ALONG.items() if any(r.fit(a) for _, r, _ in rows)]
    return [(k, ALONG[k].adds if k in ALONG else f"CPU {SIZES.per} adds, {PAGE_NAMES[k]}")
            for k in kinds]


def fitted(row):
    """Whether a row's result has a CPU line for its program in any kind."""
    return any(line_of(row[1], row[2], k) for k, _ in fit_kinds([row]))


def fit_rows(rows, label, every=False):
    """The size fits' rows, (label, (row, span)): a row's one slope in each
    kind where its line runs straight (span None), and where a kind's line
    bends, a row for the slope between each two neighbouring points (span:
    those points in words), which the kinds that bend alike share. every:
    a straight line without an interval has its row too (a table's, which
    says so), where a chart leaves it out."""
    out = []
    for row in rows:
        kinds = [k for k, _ in fit_kinds([row])]
        if (any(line_of(row[1], row[2], k)
                and not bends(line_of(row[1], row[2], k), row[1].settings.grows_at)
                for k in kinds) if every else any(fit_of(row[1], row[2], k) for k in kinds)):
            out.append((label(row), (row, None)))
        spans = dict.fromkeys(span for k in kinds for span, _ in pairs_of(row[1], row[2], k))
        out += [(f"{label(row)}, from {a} to {b}", (row, (a, b))) for a, b in spans]
    return out


def fit_series(rows):
    """(head, estimate((row, span)) -> (value, low, high) in µs or None) for
    each kind of line, as the size fits chart draws them."""
    def estimate(key, kind):
        row, span = key
        if span is None:
            return fit_of(row[1], row[2], kind)
        return dict(pairs_of(row[1], row[2], kind)).get(span)
    return [(head, lambda key, k=kind: estimate(key, k)) for kind, head in fit_kinds(rows)]


def fit_text(est):
    """A slope with its interval, or, where that holds 0, that it is not told
    from 0."""
    if est is None:
        return ""
    value, lo, hi = est
    if holds((lo, hi), 0):
        return f"not told from 0 ({scan_words.span_text((lo, hi))})"
    return cost_text(value, (lo, hi))


def judged_cell(row, kind, slope):
    """A cell's slope with what its line comes to beside it, by the rule its
    run judged by (its --grows-at): '46.6 ms (42.9 to 51.6); grows'."""
    line = line_of(row[1], row[2], kind)
    if line is None:
        return ""
    return f"{slope or 'no interval'}; {scan_words.verdict_word(line, row[1].settings.grows_at)}"


def slope_cell(row, kind):
    """What a kind's CPU line says in a report's cell: its one slope, or where
    its points bend, the slope between each two of them; and its verdict."""
    pairs = pairs_of(row[1], row[2], kind)
    if not pairs:
        return judged_cell(row, kind, fit_text(fit_of(row[1], row[2], kind)))
    said = [f"{fit_text(est) or 'no interval'} {f'from {a} ' if i == 0 else ''}to {b}"
            for i, ((a, b), est) in enumerate(pairs)]
    return judged_cell(row, kind, "bends: " + ", then ".join(said))


def key_cell(key, kind):
    """A kind's slope in a row of the page's fits table: its one slope and
    its verdict, or on a row of two points, the slope between them where the
    kind bends (the line's verdict on its row of all points)."""
    row, span = key
    pairs = pairs_of(row[1], row[2], kind)
    if span is None:
        return judged_cell(row, kind, "bends: pair by pair below" if pairs
                           else fit_text(fit_of(row[1], row[2], kind)))
    return fit_text(dict(pairs).get(span))


def fit_table(rows):
    """The page's table of what the scans' slopes add: (columns, rows), a row
    for each (row, span) of fit_rows, so that a bent line's pairs stand a row
    each and every cell stays short enough for a phone."""
    keys = [key for _, key in fit_rows(rows, lambda row: "", every=True)]
    cols = [Column(c.head, lambda key, c=c: c.cell(key[0]), c.numeric, c.keep, c.group)
            for c in naming(rows)]
    if any(span for _, span in keys):
        cols.append(Column("between", lambda key: "all points" if key[1] is None
                           else f"{key[1][0]} and {key[1][1]}", numeric=False))
    heads = {head: re.sub(r"^CPU (.*) adds?", r"\1", head) for _, head in fit_kinds(rows)}
    # A slope whole and its verdict under it: the cell no wider than the slope.
    cols += [Column(heads[head], lambda key, k=kind: key_cell(key, k), numeric=False, keep=True,
                    lines="; ")
             for kind, head in fit_kinds(rows)]
    return cols, keys


def naming(rows):
    """The columns that name a row: its result, and its program where the
    results hold more than one."""
    many = len({p for _, _, p in rows}) > 1
    return [Column("result", lambda row: row[0], numeric=False),
            *([Column("program", lambda row: row[2].name, numeric=False)] if many else [])]


def machine_columns():
    def machine(row):
        p = row[1].provenance
        return ", ".join(x for x in (p.cpu_model, f"Linux {p.kernel}", p.virtualization) if x)
    return [Column("machine", machine, numeric=False),
            Column("CPUs", lambda row: f"{row[1].cpus} of {row[1].provenance.cpus_online}"),
            Column("units", lambda row: str(row[1].count))]


def figure_columns(rows):
    """Each figure's ratio, and what a unit of the baseline and the program cost."""
    units = {p.unit for _, _, p in rows}
    mine = f"a {units.pop()}" if len(units) == 1 else "a unit" if units else "a process"
    running = figure("running")
    had = [fig for fig in FIGURES if any(fig.key in r.ratios[p.name] for _, r, p in rows)]
    return [
        *(Column(fig.label, lambda row, fig=fig: estimate_text(
            row[1].ratios[row[2].name][fig.key]) if fig.key in row[1].ratios[row[2].name]
            else "", numeric=False, keep=True) for fig in had),
        Column(f"{running.unit} {BASELINE.a}", lambda row: figure_text(
            row[1].programs[BASELINE.name].per_unit[running.key])),
        Column(f"{running.unit} {mine}", lambda row: figure_text(
            row[1].programs[row[2].name].per_unit[running.key])),
    ]


def fit_columns(rows):
    """Each kind of slope the results' scans fitted, as one table has them,
    a bent line's pairs in its cell; a column where a line bends may break
    its cells across lines, the rest keep each slope whole."""
    return [Column(head, lambda row, k=kind: slope_cell(row, k), numeric=False,
                   keep=not any(pairs_of(r, n, kind) for _, r, n in rows))
            for kind, head in fit_kinds(rows)]


def started_column():
    return Column("commit, started", lambda row: f"{commit_text(row[1].provenance, short=True)}, "
                  f"{started_text(row[1].provenance)}", numeric=False)


def columns(rows=()):
    """The report's table, a row being (label, result, program): the program
    set against the baseline, named where the results hold more than one."""
    return [*naming(rows), *machine_columns(), *figure_columns(rows), *fit_columns(rows),
            started_column()]


def page_tables(rows, results):
    """The report's table as the page has it, in parts that fit a screen's
    width: (heading, columns, rows) of the figures, of what a scan's slopes
    add where a result has one, and of where each result ran, a row each."""
    out = [("The results", naming(rows) + figure_columns(rows), rows)]
    scanned = [row for row in rows if fitted(row)]
    if scanned:
        out.append(("What the parent's size adds to a unit's CPU time", *fit_table(scanned)))
    first = list({row[0]: row for row in reversed(rows)}.values())[::-1]
    out.append(("Where each ran", naming(first)[:1] + machine_columns() + [started_column()],
                first))
    return out


def setting_text(key, value):
    """A setting as a reader says it."""
    if value is None:
        return "none"
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, list):
        return ", ".join(size_text(v) if key == SIZES.key else str(v) for v in value)
    if key == "own":
        # By name and kind: where a program lies differs by host, and its
        # checksum says whether it is the same program.
        return ", ".join(f"{name} ({o.unit})" for name, o in value.items())
    if isinstance(value, float):
        return f"{value:g}"  # a scan's --max-time, 329.6, never 329.6000000000001
    return str(value)


def facts(r):
    """What may differ between results besides the machine itself."""
    p = r.provenance
    # Where the source sat is no difference of the build.
    flags = {re.sub(r"-ffile-prefix-map=\S*=", "-ffile-prefix-map=SOURCE=", f.get("cxx_flags", ""))
             for f in p.flags.values()}
    out = {
        "commit": commit_text(p) if p.commit else "unknown",
        "build": f"{p.build_type} by {p.compiler}",
        "glibc": p.glibc,
        "compile flags": " ".join(sorted(flags)),
    }
    out.update({f"setting {k}": setting_text(k, v) for k, v in vars(p.settings).items()
                if k not in ("build", "out", "cpus", "history")})
    out.update({f"tool {k}": v for k, v in p.tools.items()})
    return out


def differences(names, rs):
    lines = []
    all_facts = [facts(r) for r in rs]
    for key in dict.fromkeys(k for f in all_facts for k in f):
        values = {}
        for name, f in zip(names, all_facts):
            values.setdefault(f.get(key, "none"), []).append(named(name))
        if len(values) > 1:
            lines.append(f"{key}: " + "; ".join(f"{v} ({', '.join(n)})"
                                                 for v, n in values.items()))
    return lines


def same_machine(a, b):
    pa, pb = a.provenance, b.provenance
    return (pa.hostname, pa.cpu_model, pa.kernel, pa.machine_id, a.cpus, a.count) == (
        pb.hostname, pb.cpu_model, pb.kernel, pb.machine_id, b.cpus, b.count)


def apart(names, rs):
    """Results of one machine and configuration whose intervals do not meet,
    program by program: the machine changed between the runs by more than
    either interval allows. The most apart are named; the rest counted."""
    found = []
    for (na, a), (nb, b) in itertools.combinations(zip(names, rs), 2):
        if not same_machine(a, b):
            continue
        for name in a.ratios:
            for fig in FIGURES:
                ra, rb = a.ratios[name].get(fig.key), b.ratios.get(name, {}).get(fig.key)
                ia, ib = ra and ra.ci95, rb and rb.ci95
                if ia and ib and (ia[0] > ib[1] or ib[0] > ia[1]):
                    gap = max(ia[0] / ib[1], ib[0] / ia[1])
                    what = f"{name} {fig.label}" if len(a.ratios) > 1 else fig.label
                    found.append((gap, f"{named(na)} and {named(nb)}: {what} "
                                       f"{estimate_text(ra)} and {estimate_text(rb)}: the "
                                       "intervals do not meet; the machine changed between "
                                       "the runs by more than either interval allows"))
    found.sort(key=lambda g: -g[0])
    lines = [text for _, text in found[:MOST_APART]]
    if len(found) > MOST_APART:
        lines.append(f"and {len(found) - MOST_APART} more pairs of runs whose intervals do not "
                     "meet")
    return lines


def left_out(names, rs, groups):
    """Results of a series' machine and configuration that are not in it, and why."""
    lines = []
    for key, runs in groups.items():
        for n, r in zip(names, rs):
            if store.run_key(r) != key and same_machine(r, runs[0]):
                scan = r.settings.scanned() or runs[0].settings.scanned()
                why = "other settings (a scan)" if scan else "other binaries or settings"
                lines.append(f"{named(n)} is not in the series of {named(series.label(runs))}: "
                             f"{why}")
    return lines


class Report:
    """What a report says, in every form."""

    def __init__(self, items, names=None, failed=(), watches=()):
        # Results the caller named (a fleet's hosts) keep the caller's order,
        # its inventory's: hosts run side by side end, and start, in any order.
        self.items = list(items) if names else sorted(items, key=sort_key)
        self.results = [r for _, r in self.items]
        self.names = labels(self.results)
        if names:
            self.names = [names.get(Path(p).resolve(), n) for n, (p, _) in
                          zip(self.names, self.items)]
        self.failed = list(failed)
        # Every program of every result, for what the report says it sets side by side.
        self.programs = across(r.lineup() for r in self.results)
        self.rows = [(n, r, p) for n, r in zip(self.names, self.results)
                     for p in r.lineup().others]
        self.diffs = differences(self.names, self.results)
        self.groups = series.groups(self.results)
        self.series, self.steps = series.lines(self.groups, named)
        self.series += left_out(self.names, self.results, self.groups)
        self.moved = apart(self.names, self.results)
        self.sources = [f"{named(n)}: {p}" for n, (p, _) in zip(self.names, self.items)]
        # bench/watch's results: a real process's own calls, beside the runs.
        self.watches = list(watches)
        self.sources += [f"watch of process {w.pid}: {p}" for p, w in self.watches]

    def summary_lines(self):
        return [f"{named(n)}: {words.ratios_text(r.ratios, named=i == 0)}" for i, (n, r) in
                enumerate(zip(self.names, self.results))] + [
            f"{named(n)}: failed: {why}" for n, why in self.failed] + [
            watching.first_line(w) for _, w in self.watches]

    def failed_rows(self, cols):
        """A host that gave no results, as a row of the table."""
        return [[n, f"failed: {why}"] + [""] * (len(cols) - 2) for n, why in self.failed]

    def says(self):
        """The report's words after its table, as (heading, lines)."""
        out = [("Besides the machine, these results differ in:", self.diffs)
               if self.diffs else
               ("Besides the machine, the results share their commit, build and settings.", [])]
        if self.moved:
            out.append(("One machine, two answers:", self.moved))
        if self.series:
            out.append(("Runs in series:", self.series))
        grows = [f"{named(n)}: {line}" for n, r in zip(self.names, self.results)
                 for line in scan_words.growth_words(r)]
        if grows:
            out.append(("Which ways grow with the parent, by what the range scanned adds to a "
                        "unit's cost at its first point:", grows))
        shapes = [f"{named(n)}: {line}" for n, r in zip(self.names, self.results) if r.like
                  for line in scan_words.like_words(r)[:2]]
        if shapes:
            out.append(("At a real process's shape (--like):", shapes))
        watched = [line for _, w in self.watches for line in watching.summary(w)]
        if watched:
            out.append(("Watched in place (bench/watch):", watched))
        return out

    def markdown(self):
        cols = columns(self.rows)
        lines = tables.markdown(cols, self.rows) + [
            tables.md_row(r) for r in self.failed_rows(cols)]
        lines += ["", f"Intervals are 95%; a ratio is what a unit costs in {BASELINE.units}."]
        for heading, items in self.says():
            lines += ["", heading] + ([""] + [f"- {md_text(x)}" for x in items] if items else [])
        lines += ["", "From:", ""] + [f"- {md_text(s)}" for s in self.sources]
        return "\n".join(lines) + "\n"

    def html(self, chart, missing=(), more=()):
        n = len(self.results)
        said = f"{n} result{'' if n == 1 else 's'} side by side"
        # Named by the programs the results hold, as many as they are.
        if self.programs:
            said = f"{listed(self.programs.names)}: {said}"
        parts = [f"<h1>{esc(said)}</h1>",
                 f'<p class="answer">{esc(page.heading(self.programs))} in running '
                 "time and in CPU time, each with its 95% interval.</p>"
                 if self.results else "", *page.missing_note(missing)]
        parts += [page.figure(c, f"r{i}") for i, c in enumerate([chart, *more]) if c]
        for i, (heading, cols, rows) in enumerate(page_tables(self.rows, self.results)):
            table = tables.html_table(cols, rows)
            if i == 0:
                table = table.replace("</tbody>", "".join(
                    f'<tr class="failed"><td>{esc(r[0])}</td><td colspan="{len(cols) - 1}">'
                    f"{esc(r[1])}</td></tr>\n" for r in self.failed_rows(cols)) + "</tbody>")
            parts += [f"<h2>{esc(heading)}</h2>", table]
        parts.append("<h2>Where they differ</h2>")
        for heading, items in self.says():
            parts.append(f"<p>{esc(heading)}</p>" + ("<ul>" + "".join(
                f"<li>{esc(x)}</li>" for x in items) + "</ul>" if items else ""))
        parts += ["<h2>From</h2><ul>"
                  + "".join(f"<li><code>{esc(s)}</code></li>" for s in self.sources) + "</ul>",
                  "<h2>How to read this</h2>", page.HOW_TO_READ]
        return page.document(said, "\n".join(parts), wide=True)
