"""A scan of process sizes and mappings: at each point both programs run
holding that much memory (or that many mappings) through the preloaded
ballast library, and the units' window is timed, not the whole run.

Touching 1 GiB on 4 KiB pages takes about a second, twenty times the
threads' whole work, so whole-run times cannot carry a per-unit figure.
The library times the window from the end of its set-up to the original
process's exit (its own CPU time over it, and its reaped children's);
hyperfine still runs the interleaved rounds, and its whole-run times are
kept as a check. drassel's count at a point comes from a fixed series,
chosen from one untimed pilot so that its units take about a second;
velmit makes its 1000 threads at every point, since a thread costs the same
at every size, and at a few dozen units its figure would carry the fixed
start-up of the first thread, which is no cost of the parent's size.
"""

import dataclasses
import math
import statistics
import time
from dataclasses import dataclass

from ..measure import build
from ..measure import runner
from . import points as sizes
from ..measure import stats
from ..model.programs import CPU, DEFAULT_COUNT, FIGURES, PROCESS, PROGRAMS, RUNNING, THREAD
from ..measure.rounds import Job, Terms, run_rounds
from ..model.results import PointProgram, ScanPoint
from ..kit.tools import Failure

ENV = "/usr/bin/env"
DEFAULT_PRECISION = 0.05
SECONDS_A_POINT = 27.0  # the default budget of a scan, per point


def read_reports(path):
    """The lines the library appended, as dicts of numbers; the file goes."""
    try:
        text = path.read_text()
        path.unlink()
    except FileNotFoundError:
        return []
    return [dict((k, int(v)) for k, v in (pair.split("=") for pair in line.split()))
            for line in text.splitlines() if line.strip()]


def commands(point, folders, library, reports):
    """Each program's command line: the library is set in its own environment
    only, so that hyperfine, taskset or env never hold the memory."""
    env = [f"{k}={v}" for k, v in point.environment().items()]
    return {p.name: [ENV, f"LD_PRELOAD={library}", *env, f"BALLAST_REPORT={reports[p.name]}",
                     folders[p.name] / p.name] for p in PROGRAMS}


def run_once(command, name, cpus, report):
    status, _, err = runner.run([*runner.pinned(cpus), *command])
    if status:
        runner.failed(name, status, err)
    lines = read_reports(report)
    if len(lines) != 1:
        raise Failure(f"{name} with the ballast library wrote {len(lines)} report lines, "
                      "not 1")
    return lines[0]


def pilot(point, folder, library, cpus, scratch, count):
    """One untimed run of drassel at the point: seconds a unit, and of the
    whole run besides."""
    reports = {p.name: scratch / f"{p.name}.pilot" for p in PROGRAMS}
    cmd = commands(point, {p.name: folder for p in PROGRAMS}, library, reports)[PROCESS.name]
    t0 = time.monotonic()
    line = run_once(cmd, PROCESS.name, cpus, reports[PROCESS.name])
    whole = time.monotonic() - t0
    window = line["window_ns"] / 1e9
    return window / count, max(whole - window, 0.0)


def estimate_us(values_s, count):
    """A program's figure per unit, in µs, with its interval over rounds."""
    r = stats.estimate([math.log(v / count * 1e6) for v in values_s])
    return r.median, r.ci95


class PointRounds:
    """A point's rounds: whole runs from hyperfine, windows from the library."""

    def __init__(self, reports, counts, pages_held):
        self.reports, self.counts, self.held = reports, counts, pages_held
        self.round_s = []
        self.whole = {p.name: [] for p in PROGRAMS}
        self.window = {p.name: [] for p in PROGRAMS}
        self.cpu = {p.name: [] for p in PROGRAMS}
        self.setup = {p.name: [] for p in PROGRAMS}
        self.shares = {p.name: [] for p in PROGRAMS}
        self.maps = {p.name: 0 for p in PROGRAMS}
        self.logs = {fig.key: stats.Rounds() for fig in FIGURES}
        self.whole_logs = {fig.key: stats.Rounds() for fig in FIGURES}

    def log_ratio(self, figure):
        """The log of the process's figure per unit over the thread's, per
        unit since their counts may differ; figure(name) is a program's."""
        return (math.log(figure(PROCESS.name) / self.counts[PROCESS.name])
                - math.log(figure(THREAD.name) / self.counts[THREAD.name]))

    def add(self, res, took):
        self.round_s.append(took)
        for p in PROGRAMS:
            lines = read_reports(self.reports[p.name])
            if len(lines) != len(res[p.name].times):
                raise Failure(f"{p.name} with the ballast library wrote {len(lines)} report "
                              f"lines for {len(res[p.name].times)} runs")
            windows = [ln["window_ns"] / 1e9 for ln in lines]
            self.whole[p.name] += res[p.name].times
            self.setup[p.name] += [w - x for w, x in zip(res[p.name].times, windows)]
            self.window[p.name].append(statistics.median(windows))
            self.cpu[p.name].append(statistics.median(max(ln["cpu_us"], 1) / 1e6
                                                      for ln in lines))
            if self.held:
                self.shares[p.name] += [ln["huge_kb"] / ln["rss_kb"] if ln["rss_kb"] else 0.0
                                        for ln in lines]
            self.maps[p.name] = lines[-1]["maps"]
        for fig, window, whole in (
                (RUNNING, self.window, lambda n: statistics.median(res[n].times)),
                (CPU, self.cpu, lambda n: res[n].cpu)):
            self.logs[fig.key].add(self.log_ratio(lambda n: window[n][-1]))
            self.whole_logs[fig.key].add(self.log_ratio(whole))

    def estimates(self):
        return [self.logs[fig.key].estimate() for fig in FIGURES]

    def reserve(self):
        return 0.0

    def program(self, name):
        per_unit, per_unit_ci = estimate_us(self.window[name], self.counts[name])
        cpu, cpu_ci = estimate_us(self.cpu[name], self.counts[name])
        return PointProgram(
            count=self.counts[name],
            per_unit_us=per_unit, per_unit_ci95=per_unit_ci, cpu_per_unit_us=cpu,
            cpu_per_unit_ci95=cpu_ci, whole_s=statistics.median(self.whole[name]),
            setup_s=statistics.median(self.setup[name]), windows_s=self.window[name],
            window_cpu_s=self.cpu[name],
            huge_share=statistics.median(self.shares[name]) if self.held else None,
            maps=self.maps[name])


@dataclass
class Planned:
    """A point ready to be measured: drassel's count, each program's build,
    and about what a round will take, for the order."""
    point: sizes.Point
    count: int
    folders: dict
    round_s: float

    def counts(self):
        return {p.name: self.count if p is PROCESS else DEFAULT_COUNT for p in PROGRAMS}


def measure_point(plan, library, cpus, pinned, terms, scratch, status, started):
    reports = {p.name: scratch / f"{p.name}.lines" for p in PROGRAMS}
    cmds = commands(plan.point, plan.folders, library, reports)
    counts = plan.counts()
    # The check is the warm-up: a whole run of each, its output counted.
    for name, cmd in cmds.items():
        runner.check(cmd, name, counts[name], cpus)
        read_reports(reports[name])
    job = Job(commands=cmds, count=plan.count, cpus=cpus, pinned=pinned, terms=terms,
              scratch=scratch, status=status, label=f"{plan.point.label()}: ", started=started)
    held = plan.point.bytes > 0
    rounds = PointRounds(reports, counts, held)
    why = run_rounds(job, rounds)
    programs = {p.name: rounds.program(p.name) for p in PROGRAMS}
    w, c = rounds.estimates()
    shares = [x.huge_share for x in programs.values() if x.huge_share is not None]
    return ScanPoint(bytes=plan.point.bytes, pages=plan.point.pages,
                     mappings=plan.point.mappings, huge_share=min(shares) if shares else None,
                     count=plan.count, programs=programs, ratio=w, cpu_ratio=c,
                     whole_ratio=rounds.whole_logs[RUNNING.key].estimate(),
                     whole_cpu_ratio=rounds.whole_logs[CPU.key].estimate(),
                     rounds=len(rounds.round_s), ended_by=why,
                     elapsed_s=time.monotonic() - started)


def plan_points(points, build_dir, library, cpus, scratch, status):
    """A pilot at each point, then the builds its count needs."""
    pilot_folder = build.build(build_dir, sizes.PILOT_COUNT)
    planned = []
    for point in points:
        status.update(f"{point.label()}: a pilot run to choose the count", force=True)
        unit_s, setup_s = pilot(point, pilot_folder, library, cpus, scratch, sizes.PILOT_COUNT)
        count = sizes.count_for(point, unit_s)
        folders = {THREAD.name: build.build(build_dir, DEFAULT_COUNT),
                   PROCESS.name: build.build(build_dir, count)}
        planned.append(Planned(point, count, folders, 2 * setup_s + 1.5 * count * unit_s))
    status.done()
    return sorted(planned, key=lambda p: p.round_s)


def same_run(point):
    """The point whose runs this one's are: at 0 bytes no page kind is held."""
    return point if point.bytes else sizes.Point(0, "4k", point.mappings)


def scan(points, build_dir, library, cpus, pinned, args, scratch, status, budget, began):
    """Every point, cheapest first, each with its share of what is left of the
    budget; returns the ScanPoints in the order they were asked for."""
    runs = list(dict.fromkeys(same_run(p) for p in points))
    planned = plan_points(runs, build_dir, library, cpus, scratch, status)
    measured = {}

    def done():
        return [dataclasses.replace(measured[same_run(p)], pages=p.pages) for p in points
                if same_run(p) in measured]

    for i, plan in enumerate(planned):
        started = time.monotonic()
        share = (budget - (started - began)) / (len(planned) - i)
        terms = Terms(precision=args.precision, rounds=args.rounds, max_time=max(share, 1.0),
                      runs=args.runs, warmup=0)
        try:
            measured[plan.point] = measure_point(plan, library, cpus, pinned, terms, scratch,
                                                 status, started)
        except runner.Stopped as e:
            # What finished whole is kept; the point under way is not.
            e.points = done()
            raise
    return done()
