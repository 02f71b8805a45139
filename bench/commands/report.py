"""bench/report: several comparisons set side by side.

Reads results.json files (a folder stands for every results.json in it),
from one machine or many, and writes report.html, report.md and
ratios.svg: a row for each result, and where they differ besides the
machine. Given one result, it also draws that run's own page and charts
again, as bench/compare would have.
"""

import argparse
import itertools
import json
import re
import sys
from pathlib import Path

from ..answer import charts
from ..history import store as history
from ..history import charts as history_charts
from ..answer import page
from ..answer import presenting
from ..model import results
from ..history import series
from ..kit import tables
from ..measure.build import ROOT
from ..model.programs import FIGURES, PROGRAMS, Column, cpus_text, estimate_text, names, ratio_text
from ..profile.flame import read_folded
from ..kit.outdir import OutFolder
from ..kit.tables import esc
from ..kit.tools import Parser, Refusal, complain, ended
from ..answer.words import commit_text, say, started_text


def parse(argv):
    p = Parser(prog="report", description=__doc__,
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("paths", nargs="+", type=Path, metavar="FILE_OR_FOLDER",
                   help="a results.json, or a folder to take every results.json in")
    p.add_argument("--out", type=Path, default=ROOT / "build" / "report", metavar="DIR",
                   help="where the report goes (default build/report)")
    return p.parse_args(argv)


def read(path):
    """One result, or a Refusal that names the file and what is wrong with it."""
    try:
        return results.load(path)
    except results.Invalid as e:
        raise Refusal(str(e)) from None


def gather(paths):
    """Every result named: a file is refused if it is not one; a folder gives
    every results.json below it, or, where there is none, every file in it
    as a history, whose broken or foreign files are named and passed over."""
    items, seen = [], set()
    for path in paths:
        if path.is_dir():
            files = sorted(path.rglob("results.json"))
            if files:
                found = [(f, None) for f in files]
            else:
                kept = history.read(path)
                for line in kept.skipped:
                    complain("report", line)
                if not kept.runs:
                    raise Refusal(f"{path}: no results.json in this folder, nor runs of a "
                                  "history")
                found = kept.runs
        elif path.exists():
            found = [(path, None)]
        else:
            raise Refusal(f"{path}: no such file or folder")
        for f, res in found:
            if f.resolve() not in seen:
                seen.add(f.resolve())
                items.append((f, res or read(f)))
    return items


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


def fits(rows):
    """What the results' scans fitted, as (heading, name, per_unit(result) ->
    (value, low, high) in ms or None), for each kind any result has."""
    out = []
    pages = dict.fromkeys(k for _, r in rows for k in (r.size_fit or {}))
    for kind in pages:
        def per_gib(r, kind=kind):
            line = (r.size_fit or {}).get(kind)
            line = line and line.cpu
            if line is None:
                return None
            return tuple(v / 1000 for v in (line.process_us_per_gib,
                                             *line.process_us_per_gib_ci95))
        out.append((f"fork CPU per GiB, {PAGE_NAMES[kind]}", per_gib))
    if any(r.mapping_fit and r.mapping_fit.cpu for _, r in rows):
        def per_mappings(r):
            line = r.mapping_fit and r.mapping_fit.cpu
            if line is None:
                return None
            return tuple(v / 1000 for v in (line.process_us_per_1000_mappings,
                                             *line.process_us_per_1000_mappings_ci95))
        out.append(("fork CPU per 1000 mappings", per_mappings))
    return out


def fit_columns(rows):
    def text(est):
        return "" if est is None else f"{est[0]:.3g} ms ({est[1]:.3g} to {est[2]:.3g})"
    return [Column(head, lambda row, f=f: text(f(row[1])), numeric=False)
            for head, f in fits(rows)]


def columns(rows=()):
    """The report's table, a row being (label, result)."""
    return [
        Column("result", lambda row: row[0], numeric=False),
        Column("machine", lambda row: row[1].provenance.cpu_model, numeric=False),
        Column("kernel", lambda row: row[1].provenance.kernel, numeric=False),
        *([Column("virtualisation", lambda row: row[1].provenance.virtualization or "",
                  numeric=False)]
          if any(r.provenance.virtualization for _, r in rows) else []),
        Column("CPUs", lambda row: f"{row[1].cpus} of {row[1].provenance.cpus_online}"),
        Column("units", lambda row: str(row[1].count)),
        *(Column(f"{fig.label} (95% interval)",
                 lambda row, fig=fig: estimate_text(getattr(row[1], fig.key)), numeric=False)
          for fig in FIGURES),
        *(Column(f"µs a {p.unit}", lambda row, p=p: f"{row[1].programs[p.name].per_unit_us:.1f}")
          for p in PROGRAMS),
        *fit_columns(rows),
        Column("commit", lambda row: commit_text(row[1].provenance, short=True), numeric=False),
        Column("started", lambda row: started_text(row[1].provenance), numeric=False),
    ]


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
    out.update({f"setting {k}": json.dumps(v) for k, v in vars(p.settings).items()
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


def apart(names, rs, grouped=()):
    """Results of one machine and configuration whose intervals do not meet:
    the machine changed between the runs by more than either interval allows.
    Runs of a series are left to the series' own words."""
    lines = []
    for (na, a), (nb, b) in itertools.combinations(zip(names, rs), 2):
        if history.run_key(a) in grouped and history.run_key(a) == history.run_key(b):
            continue
        pa, pb = a.provenance, b.provenance
        same = (pa.hostname, pa.cpu_model, pa.kernel, a.cpus, a.count) == (
            pb.hostname, pb.cpu_model, pb.kernel, b.cpus, b.count)
        if not same:
            continue
        for fig in FIGURES:
            ra, rb = getattr(a, fig.key), getattr(b, fig.key)
            ia, ib = ra.ci95, rb.ci95
            if ia and ib and (ia[0] > ib[1] or ib[0] > ia[1]):
                lines.append(f"{named(na)} and {named(nb)}: {fig.label} "
                             f"{ratio_text(ra.median)} and {ratio_text(rb.median)}, intervals "
                             "apart: the machine changed between the runs by more than "
                             "either interval allows")
    return lines


class Report:
    """What a report says, in every form."""

    def __init__(self, items, names=None, failed=()):
        self.items = sorted(items, key=sort_key)
        self.results = [r for _, r in self.items]
        self.names = labels(self.results)
        if names:
            self.names = [names.get(Path(p).resolve(), n) for n, (p, _) in
                          zip(self.names, self.items)]
        self.failed = list(failed)
        self.rows = list(zip(self.names, self.results))
        self.diffs = differences(self.names, self.results)
        self.groups = series.groups(self.results)
        self.series, self.steps = series.lines(self.groups, named)
        self.moved = apart(self.names, self.results, self.groups)
        self.sources = [f"{named(n)}: {p}" for n, (p, _) in zip(self.names, self.items)]

    def summary_lines(self):
        return [f"{named(n)}: " + ", ".join(f"{fig.label} {estimate_text(getattr(r, fig.key))}"
                                            for fig in FIGURES) for n, r in self.rows] + [
            f"{named(n)}: failed: {why}" for n, why in self.failed]

    def failed_rows(self, cols):
        """A host that gave no results, as a row of the table."""
        return [[n, f"failed: {why}"] + [""] * (len(cols) - 2) for n, why in self.failed]

    def markdown(self):
        cols = columns(self.rows)
        lines = tables.markdown(cols, self.rows) + [
            "| " + " | ".join(tables.md_text(t).replace("|", "\\|") for t in r) + " |"
            for r in self.failed_rows(cols)]
        lines += ["", "Intervals are 95%; a ratio is what a process costs in threads."]
        if self.diffs:
            lines += ["", "Besides the machine, these results differ in:", ""]
            lines += [f"- {tables.md_text(d)}" for d in self.diffs]
        else:
            lines += ["", "Besides the machine, the results share their commit, build and "
                          "settings."]
        if self.moved:
            lines += ["", "One machine, two answers:", ""] + [
                f"- {tables.md_text(m)}" for m in self.moved]
        if self.series:
            lines += ["", "Runs in series:", ""] + [f"- {tables.md_text(m)}" for m in self.series]
        lines += ["", "From:", ""] + [f"- {tables.md_text(s)}" for s in self.sources]
        return "\n".join(lines) + "\n"

    def html(self, chart, missing=(), more=()):
        n = len(self.rows)
        parts = [f"<h1>velmit and drassel: {n} results side by side</h1>",
                 '<p class="answer">What a process costs beside a thread, in running time '
                 "and in CPU time, each with its 95% interval.</p>", *page.missing_note(missing)]
        parts += [page.figure(c, f"r{i}") for i, c in enumerate([chart, *more]) if c]
        cols = columns(self.rows)
        parts += ["<h2>The results</h2>",
                  tables.html_table(cols, self.rows).replace("</tbody>", "".join(
                      f'<tr class="failed"><td>{esc(r[0])}</td><td colspan="{len(cols) - 1}">'
                      f"{esc(r[1])}</td></tr>\n" for r in self.failed_rows(cols)) + "</tbody>"),
                  "<h2>Where they differ</h2>"]
        if self.diffs:
            parts.append("<p>Besides the machine, these results differ in:</p><ul>" + "".join(
                f"<li>{esc(d)}</li>" for d in self.diffs) + "</ul>")
        else:
            parts.append("<p>Besides the machine, the results share their commit, build "
                         "and settings.</p>")
        if self.moved:
            parts.append("<p>One machine, two answers:</p><ul>" + "".join(
                f"<li>{esc(m)}</li>" for m in self.moved) + "</ul>")
        if self.series:
            parts.append("<h2>Runs in series</h2><ul>" + "".join(
                f"<li>{esc(m)}</li>" for m in self.series) + "</ul>")
        parts += ["<h2>From</h2><ul>"
                  + "".join(f"<li><code>{esc(s)}</code></li>" for s in self.sources) + "</ul>",
                  "<h2>How to read this</h2>", page.HOW_TO_READ]
        return page.document(f"velmit and drassel: {n} results side by side", "\n".join(parts))


def beside(path):
    """The profile saved beside a results.json, if there is a whole one."""
    folder = Path(path).parent
    try:
        prof = results.load(folder / "profile.json", results.Profile)
    except results.Invalid:
        return None, None
    folded = {}
    for name in prof.programs:
        try:
            folded[name] = read_folded((folder / f"{name}.folded").read_text())
        except OSError:
            pass
    return prof, folded


def draw(rep, out):
    """The report's charts, each on its own; with one result, that run's own
    page and charts again."""
    if len(rep.items) == 1:
        path, res = rep.items[0]
        p = presenting.present(res, out, *beside(path))
        return p, p.charts.get("ratios.svg")
    p = presenting.Presenter(out)
    if not rep.rows:
        return p, None
    chart = p.chart("ratios.svg", lambda layout: charts.ratio_chart(
        rep.rows, "What a process costs beside a thread, result by result", layout), CAPTION)
    fitted = fits(rep.rows)
    if fitted:
        kinds = [charts.Series(head, FIT_COLOURS[i % len(FIT_COLOURS)], f, "%.3g ms")
                 for i, (head, f) in enumerate(fitted)]
        scanned = [row for row in rep.rows if any(f(row[1]) for _, f in fitted)]
        p.chart("size-fits.svg", lambda layout: charts.interval_chart(
            scanned, kinds, "What the parent's size adds to a fork's CPU time",
            "ms of CPU time a fork takes more (95% interval)", layout, log=True),
            FITS_CAPTION, "size fits chart")
    if rep.groups:
        groups = [(series.label(runs), runs, rep.steps[key]) for key, runs in rep.groups.items()]
        p.chart("history.svg", lambda layout: history_charts.series_chart(groups, layout),
                HISTORY_CAPTION, "series chart")
    return p, chart


def write(items, out, labels=None, failed=(), keep=()):
    """The report of these results into out: labels, where given, name them
    by their paths; failed are (name, reason) of those that never came; keep,
    files of out that are not an earlier report's."""
    rep = Report(items, labels, failed)
    out.clear(keep)
    p, chart = draw(rep, out)
    p.write("report.md", "report's Markdown", rep.markdown)
    more = [p.charts[n] for n in ("size-fits.svg", "history.svg") if n in p.charts]
    p.write("report.html", "report page", lambda: rep.html(chart, p.missing(), more))
    say(*rep.summary_lines(), *(f"differ in {d}" for d in rep.diffs), *rep.moved,
        *rep.series, f"files: {', '.join(p.files)} in {out}")
    if p.problems:
        complain("report", f"{p.line()}; the rest is in {out}")
        return 1
    return 0


REPORT_FILES = ("report.html", "report.md", "ratios.svg", "size-fits.svg", "history.svg")


def out_folder(path, programs=names()):
    """--out: a report's own folder, never a run's results or a history, whose
    files a report must not mix with its own."""
    if path.is_dir() and any(p.suffix == ".json" for p in path.iterdir()):
        what = ("is a run's results folder (it holds results.json)"
                if (path / "results.json").exists() else "holds a history's runs")
        raise Refusal(f"--out {path} {what}: give another folder for the report")
    return OutFolder(path, {*REPORT_FILES, *presenting.drawn_files(programs)}, "a report")


def report(args):
    items = gather(args.paths)
    out = out_folder(args.out)
    out.make()
    return write(items, out)


CAPTION = "Both ratios with their 95% intervals, a row for each result."
FITS_CAPTION = ("What each GiB of the parent (on each page kind) and each 1000 mappings add "
                "to a fork's CPU time, from each result's scan, with 95% intervals.")
FIT_COLOURS = ["#4e79a7", "#59a14f", "#b07aa1"]
HISTORY_CAPTION = ("Each run of a series against its time, with its 95% interval; the commit "
                   "is named where it changes, and a dashed line marks a step.")
PAGE_NAMES = {"4k": "4 KiB pages", "huge": "huge pages"}


def main(argv):
    return ended("report", report, parse(argv))
