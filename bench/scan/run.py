"""A scan of process sizes, mappings and open files: at each point every
program runs holding that much memory (or that many mappings or
descriptors) through the preloaded
ballast library, and the units' window is timed, not the whole run.

Touching 1 GiB on 4 KiB pages takes about a second, twenty times the
threads' whole work, so whole-run times cannot carry a per-unit figure.
The library times the window from the end of its set-up to the original
process's exit (its own CPU time over it, and its reaped children's);
hyperfine still runs the rounds, and its whole-run times are kept as a
check. Each program's count at a point comes from a fixed series, chosen
from one untimed pilot so that its units take about a second; the baseline
makes its 1000 threads at every point, since a thread costs the same at
every size, and at a few dozen units its figure would carry the fixed
start-up of the first thread, which is no cost of the parent's size.
"""

import math
import statistics
import time
from dataclasses import dataclass, replace
from pathlib import Path

from ..kit.text import GIB
from ..kit.tools import Failure
from ..like import at
from ..measure import build, runner, stats
from ..measure.rounds import Job, Terms, order, ratios_of, run_rounds
from ..model.axes import AXES
from ..model.programs import BASELINE, DEFAULT_COUNT, FIGURES, WINDOW_VARIABLE, of_rounds
from ..model.results import LibraryCheck, PointProgram, ScanPoint
from . import points as sizes
from . import words as scan_words

ENV = "/usr/bin/env"
DEFAULT_PRECISION = 0.05
# A scan's default budget: the headline's share (for velmit and one more,
# and for each program more), then room for the pilots, the checks and
# ROUNDS_BUDGETED rounds, each round judged from the request as below.
HEADLINE_S, MORE_HEADLINE_S = 27.0, 7.0
ROUNDS_BUDGETED = 20
PILOT_S = 2.0  # about the most a pilot's units may take, once a point before tells
RUN_S = 0.15  # a run's own start and end, and its units where they do not grow
TOUCH_S_A_GIB = {"4k": 0.8, "huge": 0.15}  # setting up and tearing down each GiB held
GROWN = 0.6  # of UNITS_S, about what the units take where they grow: the count is chosen so


def run_s(point, baseline):
    """About how long a run of a program at a point takes, judged before any
    run: its set-up, and where its units grow with the parent, about as long
    as its count is chosen for."""
    kind = sizes.holding(point)
    held = kind.memory() / GIB * TOUCH_S_A_GIB[point.pages] + kind.set_up_s()
    grows = not baseline and kind.grows()
    return RUN_S + held + (GROWN * sizes.UNITS_S if grows else 0.0)


def round_s(points, programs):
    """About how long a round of a scan takes: every program at every point,
    and the library check's plain runs where there is a 0-byte point."""
    runs = list(dict.fromkeys(p.run() for p in points))
    plain = len(programs) * RUN_S if sizes.Point() in runs else 0.0
    return plain + sum(run_s(pt, p.baseline) for pt in runs for p in programs)


def budget(points, programs):
    """A scan's default budget, in s: (the headline's share, the whole run's)."""
    headline = HEADLINE_S + MORE_HEADLINE_S * (len(programs) - 2)
    # The pilots and the checks take about a round each.
    return headline, headline + (ROUNDS_BUDGETED + 2) * round_s(points, programs)


@dataclass
class Scan:
    """What every point of a scan shares."""
    build_dir: Path
    library: str      # what LD_PRELOAD is set to: ballast, and any library an axis adds
    programs: object  # the Lineup chosen, the baseline first
    cpus: list
    pinned: bool
    precision: float
    rounds: int | None
    runs: int
    scratch: Path
    progress: object  # progress() -> the Job's progress and done, or (None, None)
    note: object      # note(text): a line on what the scan is doing
    warn: object      # warn(text): a line the user should read before the rounds
    server: object = None  # with --server-like, the at.Serving a server program's runs hold


def read_reports(path):
    """The lines the library appended, as dicts of numbers; the file goes."""
    try:
        text = path.read_text()
        path.unlink()
    except FileNotFoundError:
        return []
    return [dict((k, int(v)) for k, v in (pair.split("=") for pair in line.split()))
            for line in text.splitlines() if line.strip()]


def marks_of(report):
    """Where a program's runs beside this report mark a pool's tasks' window."""
    return report.with_suffix(".window")


def pooled(name, lines, marks):
    """A program's runs as its figures read them: where it marked its tasks'
    window, each run's window is the tasks' (from the last process's begin to
    the last one's end, the CPU every marking process's own over its part),
    and its start beside it, from the library's set-up to that begin (the CPU
    every such process spent before its part). Each process's line falls in
    its run's window by its begin; (lines, starts), starts None where no
    run marked one."""
    if not marks:
        return lines, None
    tasks, starts, placed = [], [], 0
    for ln in lines:
        mine = [m for m in marks if ln["began_ns"] <= m["began_ns"] <= ln["ended_ns"]]
        placed += len(mine)
        if not mine:
            break
        began = max(m["began_ns"] for m in mine)
        tasks.append({**ln, "window_ns": max(m["ended_ns"] for m in mine) - began,
                      "cpu_us": sum(m["ended_cpu_us"] - m["began_cpu_us"] for m in mine)})
        starts.append({**ln, "window_ns": began - ln["began_ns"],
                       "cpu_us": sum(m["began_cpu_us"] for m in mine) - ln["began_cpu_us"]})
    if len(tasks) != len(lines) or placed != len(marks):
        raise Failure(f"{name} marked its tasks' window in {len(tasks)} of {len(lines)} runs, "
                      f"{len(marks) - placed} of its {len(marks)} lines in none: a pool marks "
                      f"it in every run, each line within its run ({WINDOW_VARIABLE})")
    return tasks, starts


def command(point, folder, program, library, report, count, server=None):
    """A program's command line: the library is set in its own environment
    only, so that hyperfine, taskset or env never hold the memory; a user's
    program is told its count there too, a server program its server's
    shape (at.served), and every program where a pool marks its tasks'
    window."""
    env = [f"{k}={v}" for k, v in {**sizes.environment(point), **program.env(count),
                                   **at.served(server, program)}.items()]
    return [ENV, f"LD_PRELOAD={library}", *env, f"BALLAST_REPORT={report}",
            f"{WINDOW_VARIABLE}={marks_of(report)}", program.path(folder)]


def run_once(cmd, name, cpus, report, expect):
    status, _, err = runner.bounded([*runner.pinned(cpus), *cmd], cmd, name, expect=expect)
    if status:
        runner.failed(name, status, err)
    lines = read_reports(report)
    if len(lines) != 1:
        raise Failure(f"{name} with the ballast library wrote {len(lines)} report lines, "
                      "not 1")
    return pooled(name, lines, read_reports(marks_of(report)))[0][0]


def pilot(point, folder, program, scan, count=sizes.PILOT_COUNT):
    """One untimed run of a program at the point, of count units: seconds a
    unit, and of the whole run besides."""
    report = scan.scratch / f"{program.name}.pilot"
    t0 = time.monotonic()
    line = run_once(command(point, folder, program, scan.library, report, count,
                            scan.server),
                    program.name, scan.cpus, report, run_s(point, program.baseline))
    whole = time.monotonic() - t0
    window = line["window_ns"] / 1e9
    return window / count, max(whole - window, 0.0)


def pilot_count(unit_s):
    """A pilot's count, from a unit's seconds at an earlier point of the
    scan (None: none yet): PILOT_COUNT, or fewer of the series where that
    many would take past PILOT_S. Along an axis a unit grows from point to
    point: at 256 MiB written a unit takes some 200 ms, and a pilot of 100
    twenty seconds, for a count of 10."""
    if unit_s is None:
        return sizes.PILOT_COUNT
    return next((c for c in sizes.COUNTS if c <= sizes.PILOT_COUNT and c * unit_s <= PILOT_S),
                sizes.COUNTS[-1])


def estimate(fig, values, count):
    """A program's figure a unit, in the figure's unit, with its interval over
    rounds: values, a run's figure each round."""
    r = stats.estimate([math.log(fig.a_unit(v, count)) for v in values])
    return r.median, r.ci95


class PointRounds:
    """A point's share of the rounds: whole runs from hyperfine, windows from
    the library, every program's figures per unit over the baseline's: every
    figure in the window, and those whole runs give of the whole runs too."""

    def __init__(self, reports, counts, held, point_shape=False, users=()):
        self.reports, self.counts, self.held = reports, counts, held
        self.users = users  # the user's own programs among counts
        self.point_shape = point_shape
        names = list(counts)
        self.whole = {n: [] for n in names}
        self.setup = {n: [] for n in names}
        self.shares = {n: [] for n in names}
        # What each process held of each axis, as the library counted it.
        self.reported = {n: {a.reported: 0 for a in AXES if a.reported} for n in names}
        self.left = {n: 0 for n in names}  # of a shape's hugetlb mappings, KiB
        self.figures, self.of_rounds = list(FIGURES), of_rounds()
        self.window = {n: {fig.key: [] for fig in self.figures} for n in names}
        # A pool's start, each round's, where it marked its tasks' window.
        self.start = {n: {fig.key: [] for fig in self.figures} for n in names}
        self.logs = {n: {fig.key: stats.LogRatios() for fig in self.figures}
                     for n in names if n != BASELINE.name}
        self.whole_logs = {n: {fig.key: stats.LogRatios() for fig in self.of_rounds}
                           for n in self.logs}

    def log_ratio(self, name, value):
        """The log of a program's figure per unit over the baseline's, per unit
        since their counts differ; value(name) is a program's figure."""
        base = BASELINE.name
        return (math.log(value(name) / self.counts[name])
                - math.log(value(base) / self.counts[base]))

    def add(self, res):
        """A round's runs of this point, {program: runner.Timing}."""
        for name, timing in res.items():
            lines = read_reports(self.reports[name])
            if len(lines) != len(timing.times):
                raise Failure(f"{name} with the ballast library wrote {len(lines)} report "
                              f"lines for {len(timing.times)} runs")
            self.whole[name] += timing.times
            self.setup[name] += [t - ln["window_ns"] / 1e9 for t, ln in zip(timing.times, lines)]
            lines, starts = pooled(name, lines, read_reports(marks_of(self.reports[name])))
            for fig in self.figures:
                self.window[name][fig.key].append(statistics.median(fig.window(ln)
                                                                    for ln in lines))
                if starts:
                    self.start[name][fig.key].append(statistics.median(fig.window(ln)
                                                                       for ln in starts))
            if self.held:
                self.shares[name] += [ln["huge_kb"] / ln["rss_kb"] if ln["rss_kb"] else 0.0
                                      for ln in lines]
            self.reported[name] = {k: lines[-1][k] for k in self.reported[name]}
            self.left[name] = max([self.left[name], *(ln.get("left_kb", 0) for ln in lines)])
        for name in self.logs:
            for fig in self.figures:
                k = fig.key
                self.logs[name][k].add(self.log_ratio(name, lambda n: self.window[n][k][-1]))
            for fig in self.of_rounds:
                self.whole_logs[name][fig.key].add(self.log_ratio(
                    name, lambda n: fig.round(res[n])))

    def program(self, name):
        count = self.counts[name]
        est = {fig.key: estimate(fig, self.window[name][fig.key], count)
               for fig in self.figures}
        # A pool's start is once a run, not a unit's: its figure is a run's.
        start = {fig.key: estimate(fig, self.start[name][fig.key], 1)
                 for fig in self.figures if self.start[name][fig.key]}
        return PointProgram(
            count=count, per_unit={k: e[0] for k, e in est.items()},
            per_unit_ci95={k: e[1] for k, e in est.items()},
            whole_s=statistics.median(self.whole[name]),
            setup_s=statistics.median(self.setup[name]), windows=self.window[name],
            huge_share=statistics.median(self.shares[name]) if self.held else None,
            **self.reported[name],
            hugetlb_left_kb=self.left[name] if self.point_shape else None,
            start={k: e[0] for k, e in start.items()} or None,
            start_ci95={k: e[1] for k, e in start.items()} or None)

    def scan_point(self, point, why, elapsed):
        programs = {n: self.program(n) for n in self.counts}
        shares = [x.huge_share for x in programs.values() if x.huge_share is not None]
        return ScanPoint(point=point, huge_share=min(shares) if shares else None,
                         programs=programs,
                         ratios=ratios_of(self.logs), whole_ratios=ratios_of(self.whole_logs),
                         rounds=len(self.window[BASELINE.name]["running"]), ended_by=why,
                         elapsed_s=elapsed, users=self.users)


class PlainRounds:
    """The library check's share of the rounds: each program's whole runs at
    0 bytes without the library, with the 0-byte point's build and count,
    set over the baseline's per unit and against the same with the library,
    round by round."""

    def __init__(self, counts, loaded):
        self.counts, self.loaded = counts, loaded  # loaded: the 0-byte point's PointRounds
        names = [n for n in counts if n != BASELINE.name]
        self.figures = of_rounds()  # of whole runs: a figure of the window alone is not in it
        self.logs = {n: {fig.key: stats.LogRatios() for fig in self.figures} for n in names}
        self.shift = {n: {fig.key: stats.LogRatios() for fig in self.figures} for n in names}

    def add(self, res):
        base = BASELINE.name
        for name, figs in self.logs.items():
            for fig in self.figures:
                value = (lambda n: fig.round(res[n]) / self.counts[n])
                plain = math.log(value(name)) - math.log(value(base))
                figs[fig.key].add(plain)
                # The loaded point's round was added before this: both are this round's.
                self.shift[name][fig.key].add(self.loaded.whole_logs[name][fig.key].logs[-1]
                                              - plain)

    def check(self):
        return LibraryCheck(counts=dict(self.counts), plain_ratios=ratios_of(self.logs),
                            loaded_ratios=ratios_of(self.loaded.whole_logs),
                            shift=ratios_of(self.shift), users=self.loaded.users)


@dataclass
class Planned:
    """A point ready to be measured: each program's count and build, and about
    what its share of a round will take."""
    point: sizes.Point
    counts: dict
    folders: dict
    round_s: float


PLAIN = "plain"  # the library check's block of commands


class Experiment:
    """Every point of a scan, and the library check's plain runs, measured in
    the same rounds: each round runs every program at every point, the
    points in an order that rotates a place a round, and the programs within
    each point too, so that the points of a round saw the same machine and a
    drift within a round falls on every point alike."""

    def __init__(self, plans, scan):
        self.plans = plans
        self.blocks = {}  # block -> {program: command}, in the order of the request
        self.points = {}  # block -> PointRounds
        for i, plan in enumerate(plans):
            reports = {n: scan.scratch / f"{i}-{n}.lines" for n in plan.counts}
            self.blocks[i] = {p.name: command(plan.point, plan.folders[p.name], p,
                                              scan.library, reports[p.name], plan.counts[p.name],
                                              scan.server)
                              for p in scan.programs}
            kind = sizes.holding(plan.point)
            self.points[i] = PointRounds(reports, plan.counts, kind.memory() > 0, kind.replica,
                                         tuple(p for p in scan.programs if p.own))
        zero = next((i for i, plan in enumerate(plans) if plan.point == sizes.Point()), None)
        self.plain = None
        if zero is not None:
            plan = plans[zero]
            # A server program's server holds its shape in these runs too:
            # the library, there for it alone, times nothing in the program.
            self.blocks[PLAIN] = {p.name: [ENV, *(f"{k}={v}" for k, v in {
                **p.env(plan.counts[p.name]),
                **({"LD_PRELOAD": scan.library} if at.served(scan.server, p) else {}),
                **at.served(scan.server, p)}.items()), p.path(plan.folders[p.name])]
                for p in scan.programs}
            self.plain = PlainRounds(plan.counts, self.points[zero])
        # The program each command's units run, where they run one of their own.
        self.units = {f"{b}:{p.name}": (plans[zero if b == PLAIN else b].folders[p.name]
                                        / p.starts)
                      for b in self.blocks for p in scan.programs if p.starts}
        self.own = {p.name for p in scan.programs if p.own}
        self.round_s = []

    def commands(self):
        """Every command of a round, by the name hyperfine knows it by."""
        return {f"{b}:{n}": cmd for b, cmds in self.blocks.items() for n, cmd in cmds.items()}

    def counts(self):
        return {f"{b}:{n}": (self.plans[b].counts[n] if b != PLAIN else self.plain.counts[n])
                for b, cmds in self.blocks.items() for n in cmds}

    def order(self, k):
        """The k-th round's order."""
        return [f"{b}:{n}" for b in order(list(self.blocks), k)
                for n in order(list(self.blocks[b]), k)]

    def add(self, res, took):
        # A round is in every point or in none, whenever a stop comes.
        with runner.held():
            self.round_s.append(took)
            for b, cmds in self.blocks.items():
                mine = {n: res[f"{b}:{n}"] for n in cmds}
                if b == PLAIN:
                    self.plain.add(mine)
                else:
                    self.points[b].add(mine)

    def estimates(self):
        """Every point's ratios, which must each meet the precision."""
        return {(b, n): figs for b, pr in self.points.items()
                for n, figs in ratios_of(pr.logs).items()}

    def reserve(self):
        return 0.0

    def widest(self):
        """The ratio furthest from the precision so far, as (its half-width,
        its point's label, its program, its figure)."""
        return max(((r.half_width, self.plans[b].point.label(), name, fig)
                    for (b, name), figs in self.estimates().items()
                    for fig, r in figs.items() if r.half_width is not None),
                   default=(0.0, "", "", ""))

    def points_so_far(self, why, elapsed):
        """{point: ScanPoint} of the rounds so far."""
        return {plan.point: self.points[i].scan_point(plan.point, why, elapsed)
                for i, plan in enumerate(self.plans)}


def plan_point(point, scan, slowest):
    """A pilot of each program but the baseline at a point, then the builds
    their counts need; slowest: each program's seconds a unit at the points
    before, the most, which this point's pilots add to."""
    counts = {BASELINE.name: DEFAULT_COUNT}
    round_s = setup_s = 0.0
    pilot_folders = {}
    for p in scan.programs.others:
        scan.note(f"{point.label()}: a pilot run of {p.name} to choose its count")
        n = pilot_count(slowest.get(p.name))
        if n not in pilot_folders:
            pilot_folders[n] = build.build(scan.build_dir, n, scan.programs)
        unit_s, setup_s = pilot(point, pilot_folders[n], p, scan, n)
        slowest[p.name] = max(unit_s, slowest.get(p.name, 0.0))
        counts[p.name] = sizes.count_for(point, unit_s)
        round_s += setup_s + 1.5 * counts[p.name] * unit_s
    folders = {n: build.build(scan.build_dir, c, scan.programs) for n, c in counts.items()}
    return Planned(point, counts, folders, round_s + setup_s)


def measure_points(runs, scan, budget, began, finished):
    """Every point's runs in the same rounds, until the precision is met at
    every point, or the budget (from began, pilots included) runs out, into
    finished ({point: ScanPoint}). When a signal stops the scan, finished
    holds the rounds that finished; none during the pilots and the checks;
    so it does when a program fails part way (runner.PartWay)."""
    slowest = {}
    plans = [plan_point(p, scan, slowest) for p in runs]
    experiment = Experiment(plans, scan)
    # A round: every point's share, and the plain runs, about the 0-byte point's.
    each = sum(plan.round_s for plan in plans) + sum(
        plan.round_s for plan in plans if plan.point == sizes.Point())
    left = budget - (time.monotonic() - began)
    said = scan_words.room_line(each, left, scan.rounds, scan.precision, budget)
    if said:
        scan.warn(said)
    # What the time left was said to hold, to be held to after the rounds.
    held = scan_words.room_fits(each, left) if said else None
    counts = experiment.counts()
    started = time.monotonic()
    # The check is the warm-up: a whole run of each, its output counted.
    for name, cmd in experiment.commands().items():
        block, program = name.split(":", 1)
        point = sizes.Point() if block == PLAIN else plans[int(block)].point
        runner.check(cmd, program, counts[name], scan.cpus, experiment.units.get(name),
                     own=program in experiment.own,
                     expect=run_s(point, program == BASELINE.name))
    for pr in experiment.points.values():
        for report in pr.reports.values():
            read_reports(report)  # the checks' lines: the rounds' are their own
            read_reports(marks_of(report))
    # A point without an interval has no place on a line through the points:
    # time alone never ends the rounds before they give one.
    terms = Terms(precision=scan.precision, rounds=scan.rounds, max_time=budget,
                  runs=scan.runs, warmup=0, fewest=stats.MIN_ROUNDS_FOR_INTERVAL)
    shown, done = scan.progress()

    def progress(n, elapsed, estimates):
        if shown:
            shown(n, elapsed, estimates)
        if n == stats.MIN_ROUNDS_TO_STOP and scan.rounds is None and held is None:
            # The first look at the precision says how far the rounds have to
            # go, where the time left was not said already.
            said = scan_words.short_line(experiment.widest(), n, scan.precision,
                                         statistics.mean(experiment.round_s),
                                         budget - elapsed, budget)
            if said:
                scan.warn(said)
    job = Job(commands=experiment.commands(), count=DEFAULT_COUNT, cpus=scan.cpus,
              pinned=scan.pinned, terms=terms, scratch=scan.scratch, progress=progress,
              done=done, started=began, order=experiment.order)
    try:
        why = run_rounds(job, experiment)
    except (runner.Stopped, runner.PartWay) as e:
        if experiment.round_s:
            finished.update(experiment.points_so_far(
                "stopped" if isinstance(e, runner.Stopped) else "failed",
                time.monotonic() - started))
        raise
    finished.update(experiment.points_so_far(why, time.monotonic() - started))
    if held is not None:
        said = scan_words.ran_line(held, len(experiment.round_s), each,
                                   statistics.mean(experiment.round_s))
        if said:
            scan.warn(said)
    return experiment.plain.check() if experiment.plain else None


def placed(asked, finished):
    """The points asked for, from the runs finished: a 0-byte point is the
    same run on either page kind."""
    return [replace(finished[p.run()], point=p) for p in asked if p.run() in finished]
