"""bench/compare: time velmit and drassel side by side.

compare() is its steps in order: check the request, build, measure, save,
profile, present. What was measured is saved before anything is drawn or
worded, so that a failure after the timing never costs the figures.
"""

import os
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

from ..measure import build
from ..scan import fit
from ..history import store as history
from ..measure import limits
from ..answer import presenting
from .. import profiling
from ..measure import provenance
from ..history import words as repeat_words
from ..history import pooling as repeatability
from . import request
from ..model import results
from ..measure import runner
from ..scan import run as scan
from ..scan import words as scan_words
from ..scan import points as sizes
from ..answer import words
from ..model.programs import DEFAULT_COUNT, cpus_text, names
from ..measure.rounds import Job, Terms, measure
from ..kit.outdir import OutFolder, display, written
from ..kit.tools import Failure, Refusal, complain, ensure
from ..answer.words import say


@dataclass
class Run:
    """What this run has done so far, for how it ends."""
    out: OutFolder | None = None
    saved: bool = False
    problems: list = field(default_factory=list)  # (what, verb, why) after the save


def check_request(args):
    """Refuses what cannot be done, before anything is built or timed."""
    for count in args.counts:
        why = limits.problem(count)
        if why:
            raise Refusal(why)
    for point in args.points:
        why = sizes.problem(point)
        if why:
            raise Refusal(why)
    why = history.problem(args.history) if args.history else None
    if why:
        raise Refusal(f"--history {display(args.history)} {why}")
    build.refuse_unshipped(args.build, args.counts + (list(sizes.COUNTS) if args.points else []))
    out = OutFolder(args.out, presenting.run_files(names()), "a comparison's results")
    tools = ["cmake", "hyperfine", "gnuplot", "/usr/bin/time"]
    if any(runner.pinned(cpus) for cpus in args.cpus):
        tools.append("taskset")
    if args.profile:
        tools += ["perf", "strace"]
    ensure(tools, say)
    if args.profile:
        profiling.check()
    return out


def settings(args):
    return results.Settings(
        precision=args.precision, max_time=args.max_time, rounds=args.rounds, runs=args.runs,
        warmup=args.warmup, counts=args.counts, cpus=[len(c) for c in args.cpus],
        build=str(args.build), out=str(args.out), profile=args.profile, sizes=args.sizes,
        pages=args.pages, mappings=args.mappings,
        history=str(args.history) if args.history else None)


def terms(args, max_time=None):
    return Terms(precision=args.precision, rounds=args.rounds,
                 max_time=max_time or args.max_time, runs=args.runs, warmup=args.warmup)


def headline(configs):
    """1000 units on all the CPUs asked for, where there is such a run."""
    return max(range(len(configs)), key=lambda i: (
        configs[i].count == DEFAULT_COUNT, configs[i].cpus,
        -abs(configs[i].count - DEFAULT_COUNT)))


def measure_all(args, folders, began, status, max_time):
    """Every count on every CPU set; returns the configurations measured."""
    configs = []
    many = len(args.cpus) * len(args.counts) > 1
    usable = sorted(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as scratch:
        for cpus in args.cpus:
            for count in args.counts:
                job = Job(commands={n: [folders[count] / n] for n in names()}, count=count,
                          cpus=cpus, pinned=cpus != usable, terms=terms(args, max_time),
                          scratch=Path(scratch), status=status,
                          label=f"{count} units, {cpus_text(len(cpus))}: " if many else "",
                          started=began if not configs else time.monotonic())
                configs.append(measure(job))
                configs[-1].sha256 = provenance.checksums(folders[count])
    return configs


def timed(args, folders, began, status):
    """The timing, and the results it makes, with where they came from."""
    all_cpus = sorted({c for cpus in args.cpus for c in cpus})
    busy = provenance.busy(all_cpus)
    if busy:
        say(f"compare: {busy}")
    load_before, started = provenance.load(), provenance.started()
    # In a scan the headline is one more point's share of the budget.
    share = args.max_time / (len(args.points) + 1)
    configs = measure_all(args, folders, began, status, share)
    main = headline(configs)
    cfg = configs[main]
    prov = results.Provenance(
        **provenance.code(), **provenance.build_facts(folders[cfg.count], cfg.sha256),
        started=started, **provenance.machine(), load_before=load_before,
        load_after=provenance.load(), busy=busy, settings=settings(args),
        tools=provenance.tools())
    res = results.Results(
        schema=results.VERSION, programs=cfg.programs, ratio=cfg.ratio,
        cpu_ratio=cfg.cpu_ratio, count=cfg.count, cpus=cfg.cpus, rounds=cfg.rounds,
        ended_by=cfg.ended_by, busy=busy, headline_config=main, configs=configs,
        marginal=words.marginal(configs), settings=prov.settings, provenance=prov)
    if args.points:
        try:
            scanned(res, args, status, began)
        except runner.Stopped as e:
            e.results = res  # the headline and the points that finished, to be saved
            raise
        prov.load_after = provenance.load()
    return res


def scanned(res, args, status, began):
    """The scan's points and the lines through them, into the results; when a
    signal stops it, the points that finished, marked as stopped."""
    library = build.library(args.build)
    cfg = res.headline()
    with tempfile.TemporaryDirectory() as scratch:
        try:
            points = scan.scan(args.points, args.build, library, cfg.cpu_list, cfg.pinned,
                               args, Path(scratch), status, args.max_time, began)
        except runner.Stopped as e:
            status.done()
            res.stopped = f"{e} after {len(e.points)} of {len(args.points)} points"
            place_points(res, args, e.points)
            raise
    place_points(res, args, points)


def place_points(res, args, points):
    by_size = [p for p in points if p.mappings == 0 and p.bytes in (args.sizes or [])
               and p.pages in args.pages]
    by_mappings = [p for p in points if p.pages == "4k" and p.bytes == 0
                   and p.mappings in (args.mappings or [])]
    if args.sizes:
        res.sizes, res.size_fit = by_size, fit.size_fits(by_size)
    if args.mappings is not None:
        res.mappings, res.mapping_fit = by_mappings, fit.mapping_fit(by_mappings)


def save(res, run):
    """results.json and results.md, in place of the earlier run's files."""
    try:
        run.out.make()
        results.save(res, run.out / "results.json")
    except (OSError, Failure) as e:
        # The figures at least reach the terminal.
        say("", *words.headline_lines(res))
        why = written(e) if isinstance(e, OSError) else str(e)
        raise Failure(f"the results could not be saved in {run.out}: {why}") from None
    run.saved = True
    run.out.clear(keep=("results.json",))
    write_markdown(res, run)


def write_markdown(res, run):
    try:
        run.out.write("results.md", words.markdown(res))
    except Failure as e:
        run.problems.append(("results.md", "written", str(e)))


def remember(res, args, run):
    """This run among the earlier ones, into results.json by a second save,
    and into the history; what fails here costs nothing already saved."""
    try:
        earlier, skipped = history.earlier(res, args.history)
        for line in skipped:
            complain("compare", f"history: {line}")
        res.repeatability = repeatability.assess(res, earlier)
        results.save(res, run.out / "results.json")
        write_markdown(res, run)  # with its lines on the earlier runs now
        history.keep(res, args.history)
    except OSError as e:
        run.problems.append(("history", "kept", f"{args.history}: {written(e)}"))


def largest(res):
    """The scan's largest size, on 4 KiB pages where there are some, or None."""
    points = sorted(res.sizes or [], key=lambda p: (p.bytes, p.pages == "4k"))
    return points[-1] if points and points[-1].bytes else None


def profile(res, args, run, status):
    """The profile of the headline configuration, and in a sizes scan of its
    largest size too, saved as soon as it is made."""
    with tempfile.TemporaryDirectory() as scratch:
        try:
            prof, folded = profiling.profile(res.headline(), build.folder_for(
                args.build, res.count), Path(scratch), status)
            point = largest(res)
            if point:
                folders = {n: build.folder_for(args.build, point.programs[n].count)
                           for n in names()}
                prof.sized, sized = profiling.profile_at_size(
                    # The scan built the library already.
                    point, folders, build.folder_for(args.build, DEFAULT_COUNT) / build.LIBRARY,
                    res.headline().cpu_list,
                    Path(scratch), status)
                folded.update({f"{n}-size": stacks for n, stacks in sized.items()})
        except Failure as e:
            status.done()
            run.problems.append(("profile", "made", str(e)))
            return None, None
    try:
        results.save(prof, run.out / "profile.json")
        for name, text in presenting.folded_files(folded).items():
            run.out.write(name, text)
    except (OSError, Failure) as e:
        run.problems.append(("profile", "saved", written(e) if isinstance(e, OSError)
                             else str(e)))
    return prof, folded


def tell(res, p, run):
    """The answer on the terminal, from the saved results."""
    say("", *words.terminal_table(res.configs), "", *words.headline_lines(res),
        *scan_words.words(res), *words.source_lines(res.provenance))
    if p.profile_lines:
        say("", *p.profile_lines)
    if res.busy:
        say(f"note: {res.busy}")
    saved = ["results.json", "results.md"] + p.files
    if (run.out / "profile.json").exists():
        saved += ["profile.json"] + sorted(f.name for f in run.out.out.glob("*.folded"))
    say(f"files: {', '.join(saved)} in {run.out}")


def compare(args, began, run):
    run.out = check_request(args)
    status = words.Status(quiet=args.quiet)
    lock = build.Lock(args.build, say)
    try:
        folders = {n: build.build(args.build, n) for n in args.counts}
        try:
            res = timed(args, folders, began, status)
        except runner.Stopped as e:
            if getattr(e, "results", None) is not None:
                save(e.results, run)
            raise
        save(res, run)
        if args.history:
            remember(res, args, run)
        prof, folded = profile(res, args, run, status) if args.profile else (None, None)
    finally:
        lock.release()
    p = presenting.present(res, run.out, prof, folded)
    try:
        tell(res, p, run)
    except Exception as e:  # the words are one more presentation
        p.problems.append(("answer's words", "made", f"{type(e).__name__}: {e}"))
    status = ending(run, p)
    if args.fail_outside:
        return judged(res) or status
    return status


def judged(res):
    """--fail-outside's status: 3 outside, 4 where it cannot judge, else None."""
    found = repeat_words.verdict(res)
    if found == "outside":
        sys.stderr.write("compare: this run falls outside the interval the earlier runs give "
                         "a next run (--fail-outside)\n")
        return 3
    if found != "inside":
        complain("compare", f"--fail-outside cannot judge this run: {found}")
        return 4
    return None


def ending(run, p):
    """Status 0, or one line saying what failed after the results were saved."""
    problems = run.problems + p.problems
    if not problems:
        return 0
    again = (f"; bench/report {display(run.out / 'results.json')} draws them again"
             if p.problems else "")
    complain("compare", f"results saved in {run.out}; "
             f"{presenting.problems_text(problems)}{again}")
    return 1


def main(argv):
    args = request.parse(argv)
    runner.stop_on_signals()
    run = Run()
    try:
        return compare(args, time.monotonic(), run)
    except Refusal as e:
        complain("compare", e)
        return 2
    except Failure as e:
        if words.Status().tty:
            sys.stderr.write("\n")
        complain("compare", e)
        return 1
    except runner.Stopped as e:
        done = (f"the results were saved in {run.out}" if run.saved
                else "nothing was written")
        if run.saved and getattr(e, "results", None) is not None:
            done = (f"the headline and the scan's points that finished were saved in "
                    f"{run.out}, marked as stopped")
        sys.stderr.write("\n")
        complain("compare", f"stopped by {e}; {done}")
        return 128 + e.signum

