"""bench/compare: time velmit beside the other programs, round by round.

compare() is its steps in order: check the request, build, measure, save,
remember, profile, present, tell. What was measured is saved before
anything is drawn or worded, so that a failure after the timing never
costs the figures.
"""

import os
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

from ..profile import runs as profiling
from ..answer import presenting, words
from ..history import pooling, store
from ..history import words as history_words
from ..kit.outdir import OutFolder, display, written
from ..kit.terminal import Status, complain, note, say
from ..kit.text import cpus_text
from ..kit.tools import Failure, Refusal, ended, ensure
from ..like import at
from ..measure import build, limits, provenance, runner
from ..measure.rounds import Job, marginal, measure_together
from ..model import files, results
from ..model.programs import DEFAULT_COUNT
from ..scan import points as sizes
from ..scan import words as scan_words
from ..scan.run import ENV
from . import request, scanning


@dataclass
class Run:
    """What this run has done so far, for how it ends."""
    out: OutFolder | None = None
    saved: bool = False
    problems: list = field(default_factory=list)  # (what, verb, why) after the save


def check_request(req):
    """Refuses what cannot be done, before anything is built or timed."""
    for count in req.counts:
        why = limits.problem(count, req.programs.names)
        if why:
            raise Refusal(why)
    for point in req.points:
        why = sizes.problem(point)
        if why:
            raise Refusal(why)
    why = store.problem(req.history) if req.history else None
    if why:
        raise Refusal(f"--history {display(req.history)} {why}")
    build.refuse_unshipped(req.build, req.counts + (list(sizes.COUNTS) if req.points else []))
    out = OutFolder(req.out, presenting.run_files(req.programs.names), "a comparison's results")
    tools = ["cmake", "hyperfine", "gnuplot", "/usr/bin/time"]
    if any(runner.pinned(cpus) for cpus in req.cpus):
        tools.append("taskset")
    if req.profile:
        tools += ["perf", "strace"]
    ensure(tools, note)
    if req.profile:
        profiling.check()
    return out


def headline(configs):
    """1000 units on all the CPUs asked for, where there is such a run."""
    return max(range(len(configs)), key=lambda i: (
        configs[i].count == DEFAULT_COUNT, configs[i].cpus,
        -abs(configs[i].count - DEFAULT_COUNT)))


def progress_of(status, req):
    """What a Job reports its rounds to: a line that updates, labelled."""
    def made(label):
        if req.quiet:
            return None, None
        return (lambda n, elapsed, estimates: status.update(lambda width: words.progress(
            label, n, req.rounds, elapsed, estimates, req.precision, width))), status.done
    return made


def measure_all(req, folders, began, progress, max_time):
    """Every count on every CPU set, in the same rounds, within max_time for
    each; returns the configurations measured."""
    jobs, labels = [], []
    many = len(req.cpus) * len(req.counts) > 1
    usable = sorted(os.sched_getaffinity(0))
    library = build.library(req.build, req.programs) if req.server_like else None
    with tempfile.TemporaryDirectory() as scratch:
        for cpus in req.cpus:
            for count in req.counts:
                jobs.append(Job(commands={p.name: headline_command(req, p, folders[count],
                                                                   library)
                                          for p in req.programs},
                                env={k: v for p in req.programs for k, v in p.env(count).items()},
                                own=req.own,
                                count=count, cpus=cpus, pinned=cpus != usable,
                                terms=req.terms(max_time), scratch=Path(scratch),
                                units={p.name: folders[count] / p.starts
                                       for p in req.programs if p.starts}))
                labels.append(f"{count} units, {cpus_text(len(cpus))}: " if many else "")
        shown, done = progress("")
        try:
            configs = measure_together(jobs, labels, req.terms(max_time * len(jobs)), began,
                                       shown, done)
        except runner.PartWay as e:
            for cfg in e.configs or []:
                cfg.sha256 = provenance.checksums(folders[cfg.count], req.programs)
            raise
    for cfg in configs:
        cfg.sha256 = provenance.checksums(folders[cfg.count], req.programs)
    return configs


def timed(req, folders, began, status):
    """The timing, and the results it makes, with where they came from."""
    scanning.announce(req)
    busy = provenance.busy(sorted({c for cpus in req.cpus for c in cpus}))
    if busy:
        note(f"compare: {busy}")
    # Where the figure comes from is asked of git and the tools before the
    # timing: once it is done, a stop must find nothing left but to save it.
    facts = dict(**provenance.code(), **provenance.machine(), tools=provenance.tools())
    built = {n: provenance.build_facts(folder, provenance.checksums(folder, req.programs),
                                       req.programs)
             for n, folder in folders.items()}
    load_before, started = provenance.load(), provenance.started()
    progress = progress_of(status, req)
    try:
        configs = measure_all(req, folders, began, progress, req.headline_time())
    except runner.PartWay as e:
        if e.configs is None:
            raise
        status.done()
        # The rounds before the failure stand, as a whole run's would.
        e.results = made(req, e.configs, facts, built, load_before, started, busy)
        e.results.failed = e.said()
        raise
    res = made(req, configs, facts, built, load_before, started, busy)
    if req.points:
        try:
            scanning.scanned(res, req, status, began)
            res.provenance.load_after = provenance.load()
        except (runner.Stopped, runner.PartWay) as e:
            e.results = res  # the headline and the points that finished, to be saved
            raise
    return res


def made(req, configs, facts, built, load_before, started, busy):
    """The results of the configurations measured, with where they came from."""
    with runner.held():
        main = headline(configs)
        cfg = configs[main]
        prov = results.Provenance(
            **facts, **built[cfg.count], started=started, load_before=load_before,
            load_after=provenance.load(), busy=busy, settings=req.settings())
        return results.Results(
            schema=results.VERSION, programs=cfg.programs, ratios=cfg.ratios, ratio=cfg.ratio,
            cpu_ratio=cfg.cpu_ratio, count=cfg.count, cpus=cfg.cpus, rounds=cfg.rounds,
            ended_by=cfg.ended_by, busy=busy, headline_config=main, configs=configs,
            marginal=marginal(configs), settings=prov.settings, provenance=prov,
            server_shape=req.server_like.shape if req.server_like else None, users=req.own)


def headline_command(req, p, folder, library):
    """A program's command in the headline: itself, or with --server-like, a
    server program under the library, which passes the server's shape on to
    the server it execs and does nothing in the program itself."""
    served = at.served_settings(req.server_like, p, library)
    return [ENV, *served, p.path(folder)] if served else [p.path(folder)]


def rounds_text(n):
    return f"{n} round{'' if n == 1 else 's'}"


def save(res, run):
    """results.json and results.md, in place of the earlier run's files."""
    # The new results and the earlier run's files gone, or neither: a signal
    # during it takes effect after.
    with runner.held():
        try:
            run.out.make()
            files.save(res, run.out / "results.json")
        except (OSError, Failure) as e:
            # The figures at least reach the terminal.
            say("", *words.headline_lines(res))
            why = written(e) if isinstance(e, OSError) else str(e)
            raise Failure(f"the results could not be saved in {run.out}: {why}") from None
        run.saved = True
        run.out.clear(keep=("results.json",))
    write_markdown(res, run)


def write_markdown(res, run, profile=()):
    try:
        run.out.write("results.md", words.markdown(res, profile))
    except Failure as e:
        run.problems.append(("results.md", "written", str(e)))


def remember(res, req, run):
    """This run among the earlier ones, into results.json by a second save,
    and into the history; what fails here costs nothing already saved."""
    try:
        earlier, skipped = store.earlier(res, req.history)
        for line in skipped:
            complain("compare", f"history: {line}")
        res.repeatability = pooling.assess(res, earlier)
        files.save(res, run.out / "results.json")
        write_markdown(res, run)  # with its lines on the earlier runs now
        with runner.held():  # no half-written scratch file left in the history
            store.keep(res, req.history)
    except OSError as e:
        run.problems.append(("history", "kept", f"{req.history}: {written(e)}"))


def profile(res, req, run, status):
    """The profile of the headline configuration, and in a sizes scan of its
    largest size too, saved as soon as it is made."""
    with tempfile.TemporaryDirectory() as scratch:
        try:
            library = build.folder_for(req.build, DEFAULT_COUNT) / build.LIBRARY
            prof, folded = profiling.profile(
                res.headline(), build.folder_for(req.build, res.count), Path(scratch), status,
                lambda p: at.served_settings(req.server_like, p, library))
            prof.sized, sized = scanning.sized_profile(res, req, Path(scratch), status)
            folded.update(sized)
        except Failure as e:
            status.done()
            run.problems.append(("profile", "made", str(e)))
            return None, None
    try:
        files.save(prof, run.out / "profile.json")
        for name, text in presenting.folded_files(folded).items():
            run.out.write(name, text)
    except (OSError, Failure) as e:
        run.problems.append(("profile", "saved", written(e) if isinstance(e, OSError)
                             else str(e)))
    return prof, folded


def tell(res, p, run):
    """The answer on the terminal, from the saved results."""
    say("", *words.terminal_table(res.configs), "", *words.headline_lines(res),
        *scan_words.words(res))
    if p.profile_lines:
        say("", *p.profile_lines, "")
    say(*words.source_lines(res.provenance))
    if res.busy:
        note(f"compare: note: {res.busy}")
    saved = ["results.json", "results.md"] + p.files
    if (run.out / "profile.json").exists():
        saved += ["profile.json"] + sorted(f.name for f in run.out.out.glob("*.folded"))
    # Where the answer was written, beside it: stdout holds results.md's lines alone.
    note(f"files: {', '.join(saved)} in {run.out}")


def timed_and_kept(req, began, run, status):
    """Build, time and save, holding the build folder; then remember and profile."""
    # A program's first run may take the whole of --max-time (runner.Bounds).
    runner.BOUNDS.ends(req.max_time if req.points
                       else req.max_time * len(req.counts) * len(req.cpus))
    lock = build.Lock(req.build, note)
    try:
        folders = {n: build.build(req.build, n, req.programs) for n in req.counts}
        with scanning.holding(req):
            try:
                res = timed(req, folders, began, status)
            except runner.Stopped as e:
                if getattr(e, "results", None) is not None:
                    save(e.results, run)
                raise
            except runner.PartWay as e:
                if e.results is None:
                    raise Failure(f"{e.said()}; nothing was written") from None
                save(e.results, run)
                kept = ("the headline and the scan's rounds before it" if e.scan
                        else f"the {rounds_text(e.results.rounds)} before it")
                raise Failure(f"{e.results.failed}; {kept} were saved in {run.out}, "
                              "marked as ended by it") from None
            save(res, run)
            if req.history:
                remember(res, req, run)
            prof, folded = profile(res, req, run, status) if req.profile else (None, None)
    finally:
        lock.release()
    return res, prof, folded


def compare(req, began, run):
    run.out = check_request(req)
    status = Status(quiet=req.quiet)
    res, prof, folded = timed_and_kept(req, began, run, status)
    p = presenting.present(res, run.out, prof, folded)
    if p.profile_lines:  # the profile's words are on the terminal: results.md has them too
        write_markdown(res, run, p.profile_lines)
    try:
        tell(res, p, run)
    except Exception as e:  # the words are one more presentation
        p.problems.append(("answer's words", "made", f"{type(e).__name__}: {e}"))
    status = ending(run, p)
    if req.fail_outside:
        return judged(res) or status
    return status


def judged(res):
    """--fail-outside's status: 3 outside, 4 where it cannot judge, else None."""
    found = history_words.verdict(res)
    if found == "outside":
        complain("compare", "this run falls outside the interval the earlier runs give a next "
                 "run (--fail-outside)")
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


def stopped(e, run):
    """The one line after a signal: what of the run was kept."""
    if not run.saved:
        done = "nothing was written"
    elif getattr(e, "results", None) is not None:
        done = (f"the headline and the scan's rounds that finished were saved in {run.out}, "
                "marked as stopped")
    else:
        done = f"the results were saved in {run.out}"
    if Status.shown is None and sys.stderr.isatty():
        sys.stderr.write("\n")  # after the ^C the terminal echoed
    complain("compare", f"stopped by {e}; {done}")
    return 128 + e.signum


def main(argv):
    req = request.parse(argv)
    run = Run()

    def go(req):
        try:
            runner.stop_on_signals()  # in the try: one may come as the next goes in
            return runner.done(compare(req, time.monotonic(), run))
        except runner.Stopped as e:
            return stopped(e, run)
    return ended("compare", go, req)
