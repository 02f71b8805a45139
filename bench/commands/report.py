"""bench/report: several comparisons set side by side.

Reads results.json files (a folder stands for every results.json in it),
from one machine or many, and writes report.html, report.md and
ratios.svg: a row for each result, and where they differ besides the
machine. Given one result, it also draws that run's own page and charts
again, as bench/compare would have.
"""

import argparse
from pathlib import Path

from ..answer import charts, page, presenting, side_by_side
from ..answer.side_by_side import Report
from ..history import charts as history_charts
from ..history import series, store
from ..kit import reading
from ..kit.outdir import OutFolder
from ..kit.text import cost_text
from ..kit.terminal import complain, say
from ..kit.tools import Parser, Refusal
from ..measure import runner
from ..measure.build import ROOT
from ..model import files, results, watch
from ..model.colours import fit_kind
from ..model.programs import known_names
from ..profile.flame import read_folded


def parse(argv):
    p = Parser(prog="report", description=__doc__,
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("paths", nargs="+", type=Path, metavar="FILE_OR_FOLDER",
                   help="a results.json, or a folder to take every results.json in")
    p.add_argument("--out", type=Path, default=ROOT / "build" / "report", metavar="DIR",
                   help="where the report goes (default build/report)")
    return p.parse_args(argv)


def read(path):
    """One result (a comparison's, or a watch's: a watch.Watch), or a
    Refusal that names the file and what is wrong with it."""
    try:
        return files.load(path)
    except files.Invalid as e:
        try:
            return watch.load(path)
        except files.Invalid as not_a_watch:
            if not_a_watch.why != watch.NOT_ONE:
                raise Refusal(str(not_a_watch)) from None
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
                kept = store.read(path)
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


def beside(path):
    """The profile saved beside a results.json, if there is a whole one."""
    folder = Path(path).parent
    try:
        prof = files.load(folder / "profile.json", results.Profile)
    except files.Invalid:
        return None, None
    folded = {}
    for name in prof.programs:
        try:
            folded[name] = read_folded(reading.read_text(folder / f"{name}.folded",
                                                         files.MAX_BYTES))
        except (OSError, UnicodeDecodeError):
            pass
    return prof, folded


def draw(rep, out):
    """The report's charts, each on its own; with one result, that run's own
    page and charts again."""
    if len(rep.items) == 1 and not rep.watches:
        path, res = rep.items[0]
        p = presenting.present(res, out, *beside(path))
        return p, p.charts.get("ratios.svg")
    p = presenting.Presenter(out)
    if not rep.rows:
        return p, None
    results = list(zip(rep.names, rep.results))
    heading = f"{page.heading(rep.programs)}, result by result"
    chart = p.chart("ratios.svg", lambda layout: charts.ratio_chart(results, heading, layout),
                    CAPTION)
    if fit_rows(rep):
        p.chart("size-fits.svg", lambda layout: fits_chart(rep, layout), FITS_CAPTION,
                "size fits chart")
    if rep.groups:
        groups = [(series.label(runs), runs, rep.steps[key]) for key, runs in rep.groups.items()]
        p.chart("history.svg", lambda layout: history_charts.series_chart(groups, layout),
                HISTORY_CAPTION, "series chart")
    return p, chart


def in_ms(estimate):
    """A slope's (value, low, high) in µs, in ms as the fits chart's axis has them."""
    return None if estimate is None else tuple(x / 1000 for x in estimate)


def write(items, out, labels=None, failed=(), keep=()):
    """The report of these results into out: labels, where given, name them
    by their paths; failed are (name, reason) of those that never came; keep,
    files of out that are not an earlier report's. A watch's results are set
    beside the runs, in words."""
    watches = [(p, r) for p, r in items if isinstance(r, watch.Watch)]
    items = [(p, r) for p, r in items if not isinstance(r, watch.Watch)]
    if watches and not items:
        raise Refusal("only a watch's results: its own page is results.html beside its "
                      "results.json; give a comparison's results to set it beside")
    rep = Report(items, labels, failed, watches)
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


def out_folder(path, programs=None):
    """--out: a report's own folder, never a run's results or a history, whose
    files a report must not mix with its own."""
    if path.is_dir() and any(p.suffix == ".json" for p in path.iterdir()):
        what = ("is a run's results folder (it holds results.json)"
                if (path / "results.json").exists() else "holds a history's runs")
        raise Refusal(f"--out {path} {what}: give another folder for the report")
    # programs: the registry's and the user's own of the files read.
    programs = known_names() if programs is None else programs
    return OutFolder(path, {*REPORT_FILES, *presenting.drawn_files(programs)}, "a report")


def fit_rows(rep):
    """The size fits chart's rows: a line that bends is its pairs' slopes, a
    row each, never one slope for it."""
    many = len({prog for _, _, prog in rep.rows}) > 1
    return side_by_side.fit_rows(rep.rows, lambda row: f"{row[0]}: {row[2].name}" if many
                                 else row[0])


def fits_chart(rep, layout):
    """What the parent's size adds, each kind of line in its colour, by its
    key, the same in every report."""
    kinds = [charts.Series(head, fit_kind(kind), lambda key, f=f: in_ms(f(key)),
                           lambda ms: cost_text(ms * 1000))
             for (kind, _), (head, f) in zip(side_by_side.fit_kinds(rep.rows),
                                             side_by_side.fit_series(rep.rows))]
    return charts.interval_chart(
        fit_rows(rep), kinds, "What the parent's size adds to a unit's CPU time",
        "ms of CPU time a unit takes more (95% interval, log scale)", layout, log=True)


def report(args):
    items = gather(args.paths)
    own = dict.fromkeys(p.name for _, res in items for p in getattr(res, "users", None) or ())
    out = out_folder(args.out, [*known_names(), *own])
    out.make()
    return write(items, out)


CAPTION = "Every ratio with its 95% interval, a row for each result."
FITS_CAPTION = ("What each GiB of the parent (on each page kind), each 1000 mappings and each "
                "1000 open files add to a unit's CPU time, from each result's scan, with 95% "
                "intervals; where a line's points bend, so that no one slope stands for them, "
                "the slope between each two of them, a row each; an arrow at the left is an "
                "interval that reaches 0 or below, off the log scale.")
HISTORY_CAPTION = ("Each run of a series against its time, with its 95% interval, on an axis "
                   "from 0; the commit is named where it changes, and a dashed red line marks "
                   "a step.")


def main(argv):
    args = parse(argv)
    # Each file is written whole beside its name, then renamed into place.
    return runner.stoppable("report", report, args, lambda e: (
        f"the files it had written in {args.out} are whole, the rest were not made"))
