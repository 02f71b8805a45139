"""A scan of process sizes and mappings: at each point every program runs
holding that much memory (or that many mappings) through the preloaded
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

from ..kit.tools import Failure
from ..measure import build, runner, stats
from ..measure.rounds import OF_ROUND, Job, Terms, ratios_of, run_rounds
from ..model.programs import BASELINE, DEFAULT_COUNT, FIGURES, of_run
from ..model.results import PointProgram, ScanPoint
from . import points as sizes

ENV = "/usr/bin/env"
DEFAULT_PRECISION = 0.05
SECONDS_A_POINT = 27.0  # the default budget of a scan, per point, for velmit and one more
MORE_A_POINT = 7.0      # and for each program more: a round runs every program

# How each figure is read off the library's line for a run, in seconds: a
# new figure is one entry here, beside its entry in measure.rounds.
OF_WINDOW = {
    "running": lambda line: line["window_ns"] / 1e9,
    "cpu": lambda line: max(line["cpu_us"], 1) / 1e6,
}


@dataclass
class Scan:
    """What every point of a scan shares."""
    build_dir: Path
    library: Path
    chosen: list      # the programs' names, the baseline first
    cpus: list
    pinned: bool
    precision: float
    rounds: int | None
    runs: int
    scratch: Path
    progress: object  # progress(label) -> a Job's progress and done, or (None, None)
    note: object      # note(text): a line on what the scan is doing


def read_reports(path):
    """The lines the library appended, as dicts of numbers; the file goes."""
    try:
        text = path.read_text()
        path.unlink()
    except FileNotFoundError:
        return []
    return [dict((k, int(v)) for k, v in (pair.split("=") for pair in line.split()))
            for line in text.splitlines() if line.strip()]


def command(point, folder, program, library, report):
    """A program's command line: the library is set in its own environment
    only, so that hyperfine, taskset or env never hold the memory."""
    env = [f"{k}={v}" for k, v in point.environment().items()]
    return [ENV, f"LD_PRELOAD={library}", *env, f"BALLAST_REPORT={report}",
            folder / program.binary]


def run_once(cmd, name, cpus, report):
    status, _, err = runner.run([*runner.pinned(cpus), *cmd])
    if status:
        runner.failed(name, status, err)
    lines = read_reports(report)
    if len(lines) != 1:
        raise Failure(f"{name} with the ballast library wrote {len(lines)} report lines, "
                      "not 1")
    return lines[0]


def pilot(point, folder, program, scan):
    """One untimed run of a program at the point: seconds a unit, and of the
    whole run besides."""
    report = scan.scratch / f"{program.name}.pilot"
    t0 = time.monotonic()
    line = run_once(command(point, folder, program, scan.library, report), program.name,
                    scan.cpus, report)
    whole = time.monotonic() - t0
    window = line["window_ns"] / 1e9
    return window / sizes.PILOT_COUNT, max(whole - window, 0.0)


def estimate_us(values_s, count):
    """A program's figure per unit, in µs, with its interval over rounds."""
    r = stats.estimate([math.log(v / count * 1e6) for v in values_s])
    return r.median, r.ci95


class PointRounds:
    """A point's rounds: whole runs from hyperfine, windows from the library,
    every program's figures per unit over the baseline's."""

    def __init__(self, reports, counts, held):
        self.reports, self.counts, self.held = reports, counts, held
        names = list(counts)
        self.round_s = []
        self.whole = {n: [] for n in names}
        self.setup = {n: [] for n in names}
        self.shares = {n: [] for n in names}
        self.maps = {n: 0 for n in names}
        self.window = {n: {fig.key: [] for fig in FIGURES} for n in names}
        self.logs = {n: {fig.key: stats.LogRatios() for fig in FIGURES}
                     for n in names if n != BASELINE.name}
        self.whole_logs = {n: {fig.key: stats.LogRatios() for fig in FIGURES} for n in self.logs}

    def log_ratio(self, name, value):
        """The log of a program's figure per unit over the baseline's, per unit
        since their counts differ; value(name) is a program's figure."""
        base = BASELINE.name
        return (math.log(value(name) / self.counts[name])
                - math.log(value(base) / self.counts[base]))

    def add(self, res, took):
        self.round_s.append(took)
        for name, timing in res.items():
            lines = read_reports(self.reports[name])
            if len(lines) != len(timing.times):
                raise Failure(f"{name} with the ballast library wrote {len(lines)} report "
                              f"lines for {len(timing.times)} runs")
            self.whole[name] += timing.times
            self.setup[name] += [t - ln["window_ns"] / 1e9 for t, ln in zip(timing.times, lines)]
            for fig in FIGURES:
                self.window[name][fig.key].append(
                    statistics.median(OF_WINDOW[fig.key](ln) for ln in lines))
            if self.held:
                self.shares[name] += [ln["huge_kb"] / ln["rss_kb"] if ln["rss_kb"] else 0.0
                                      for ln in lines]
            self.maps[name] = lines[-1]["maps"]
        for name in self.logs:
            for fig in FIGURES:
                k = fig.key
                self.logs[name][k].add(self.log_ratio(name, lambda n: self.window[n][k][-1]))
                self.whole_logs[name][k].add(self.log_ratio(
                    name, lambda n: max(OF_ROUND[k](res[n]), 1e-6)))

    def estimates(self):
        return ratios_of(self.logs)

    def reserve(self):
        return 0.0

    def program(self, name):
        count = self.counts[name]
        est = {k: estimate_us(v, count) for k, v in self.window[name].items()}
        return PointProgram(
            count=count, per_unit_us={k: e[0] for k, e in est.items()},
            per_unit_ci95={k: e[1] for k, e in est.items()},
            whole_s=statistics.median(self.whole[name]),
            setup_s=statistics.median(self.setup[name]), windows_s=self.window[name],
            huge_share=statistics.median(self.shares[name]) if self.held else None,
            maps=self.maps[name])


@dataclass
class Planned:
    """A point ready to be measured: each program's count and build, and about
    what a round will take, for the order."""
    point: sizes.Point
    counts: dict
    folders: dict
    round_s: float


def measure_point(plan, scan, terms, started):
    reports = {n: scan.scratch / f"{n}.lines" for n in plan.counts}
    cmds = {p.name: command(plan.point, plan.folders[p.name], p, scan.library,
                            reports[p.name]) for p in of_run(scan.chosen)}
    # The check is the warm-up: a whole run of each, its output counted.
    for name, cmd in cmds.items():
        runner.check(cmd, name, plan.counts[name], scan.cpus)
        read_reports(reports[name])
    progress, done = scan.progress(f"{plan.point.label()}: ")
    job = Job(commands=cmds, count=DEFAULT_COUNT, cpus=scan.cpus, pinned=scan.pinned,
              terms=terms, scratch=scan.scratch, progress=progress, done=done, started=started)
    rounds = PointRounds(reports, plan.counts, plan.point.bytes > 0)
    why = run_rounds(job, rounds)
    programs = {n: rounds.program(n) for n in cmds}
    shares = [x.huge_share for x in programs.values() if x.huge_share is not None]
    return ScanPoint(bytes=plan.point.bytes, pages=plan.point.pages,
                     mappings=plan.point.mappings, huge_share=min(shares) if shares else None,
                     programs=programs, ratios=rounds.estimates(),
                     whole_ratios=ratios_of(rounds.whole_logs), rounds=len(rounds.round_s),
                     ended_by=why, elapsed_s=time.monotonic() - started)


def plan_point(point, scan):
    """A pilot of each program but the baseline at a point, then the builds
    their counts need."""
    pilot_folder = build.build(scan.build_dir, sizes.PILOT_COUNT, scan.chosen)
    counts = {BASELINE.name: DEFAULT_COUNT}
    round_s = setup_s = 0.0
    for p in of_run(scan.chosen):
        if p.baseline:
            continue
        scan.note(f"{point.label()}: a pilot run of {p.name} to choose its count")
        unit_s, setup_s = pilot(point, pilot_folder, p, scan)
        counts[p.name] = sizes.count_for(point, unit_s)
        round_s += setup_s + 1.5 * counts[p.name] * unit_s
    folders = {n: build.build(scan.build_dir, c, scan.chosen) for n, c in counts.items()}
    return Planned(point, counts, folders, round_s + setup_s)


def measure_points(runs, scan, budget, began, measured):
    """Every point's runs, cheapest first, each with its share of what is left
    of the budget, into measured ({point: ScanPoint}) as each finishes: when a
    signal stops the scan, measured holds what finished whole, and the point
    under way is not in it."""
    planned = sorted((plan_point(p, scan) for p in runs), key=lambda p: p.round_s)
    for i, plan in enumerate(planned):
        started = time.monotonic()
        share = (budget - (started - began)) / (len(planned) - i)
        # A point without an interval has no place on a line through the
        # points: time alone never ends one before it has one.
        terms = Terms(precision=scan.precision, rounds=scan.rounds, max_time=max(share, 1.0),
                      runs=scan.runs, warmup=0, fewest=stats.MIN_ROUNDS_FOR_INTERVAL)
        measured[plan.point] = measure_point(plan, scan, terms, started)
    return measured


def placed(asked, measured):
    """The points asked for, from the runs measured: a 0-byte point is the
    same run on either page kind."""
    return [replace(measured[p.run()], pages=p.pages) for p in asked if p.run() in measured]
