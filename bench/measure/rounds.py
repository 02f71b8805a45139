"""Measuring one configuration: both programs in interleaved rounds until
the plan ends, then what the kernel accounts of a few more runs."""

import math
import statistics
import time
from dataclasses import dataclass
from pathlib import Path

from . import accounting
from . import runner
from . import stats
from ..answer import words
from ..model.programs import CPU, FIGURES, PROCESS, PROGRAMS, RUNNING, THREAD
from ..model.results import Config, ProgramRuns, RoundLogRatios

WRITING_S = 1.0  # about what saving and drawing take at the end


@dataclass
class Terms:
    """When a configuration's rounds end, and what each holds."""
    precision: float
    rounds: int | None
    max_time: float
    runs: int
    warmup: int


@dataclass
class Job:
    """One configuration to measure, and how."""
    commands: dict        # program name -> its command line
    count: int
    cpus: list
    pinned: bool
    terms: Terms
    scratch: Path
    status: words.Status
    label: str = ""       # before each progress line
    started: float = 0.0  # time.monotonic() when its max_time began


class Rounds:
    """What the rounds so far hold: each program's runs and CPU times, and
    the rounds' log ratios of both figures."""

    def __init__(self):
        self.runs = {p.name: [] for p in PROGRAMS}
        self.cpu = {p.name: [] for p in PROGRAMS}
        self.user = {p.name: [] for p in PROGRAMS}
        self.system = {p.name: [] for p in PROGRAMS}
        self.logs = {fig.key: stats.Rounds() for fig in FIGURES}
        self.round_s, self.timed_s = [], 0.0

    def add(self, res, took):
        self.round_s.append(took)
        for name, r in res.items():
            self.runs[name] += r.times
            self.timed_s += sum(r.times)
            self.cpu[name].append(r.cpu)
            self.user[name].append(r.user)
            self.system[name].append(r.system)
        t, p = res[THREAD.name], res[PROCESS.name]
        self.logs[RUNNING.key].add(stats.round_log_ratio(p.times, t.times))
        # A clock tick is the finest CPU time some kernels give.
        self.logs[CPU.key].add(math.log(max(p.cpu, 1e-6)) - math.log(max(t.cpu, 1e-6)))

    def estimates(self):
        return [self.logs[fig.key].estimate() for fig in FIGURES]

    def reserve(self):
        """What the end of the configuration will take after its last round:
        the accounting runs."""
        return accounting.RUNS * sum(statistics.median(r) for r in self.runs.values())


def program_runs(rounds, name, usage, count):
    runs, cpu = rounds.runs[name], rounds.cpu[name]
    q1, q3 = stats.quartiles(runs)
    median, cpu_s = statistics.median(runs), statistics.median(cpu)
    return ProgramRuns(count=count, median_s=median, q1_s=q1, q3_s=q3, min_s=min(runs),
                       max_s=max(runs), per_unit_us=median / count * 1e6, cpu_s=cpu_s,
                       cpu_per_unit_us=cpu_s / count * 1e6,
                       user_s=statistics.median(rounds.user[name]),
                       sys_s=statistics.median(rounds.system[name]), **usage,
                       runs_s=runs, round_cpu_s=cpu)


def run_rounds(job, rounds):
    """Rounds until the plan ends, each added to rounds; returns why they ended."""
    s = job.terms
    plan = stats.Plan(s.precision, s.rounds, s.max_time)
    while True:
        k = len(rounds.round_s)
        # Alternate the order so that a drift of the machine falls on both.
        order = [p.name for p in (PROGRAMS if k % 2 == 0 else PROGRAMS[::-1])]
        t0 = time.monotonic()
        res = runner.timed_round(job.commands, order, s.runs, job.cpus, job.scratch)
        rounds.add(res, time.monotonic() - t0)
        estimates = rounds.estimates()
        elapsed = time.monotonic() - job.started
        job.status.update(words.progress(job.label, k + 1, s.rounds, elapsed,
                                         estimates, s.precision))
        # What comes after the rounds must fit in the time too.
        why = plan.ended(estimates, elapsed, statistics.mean(rounds.round_s)
                         + rounds.reserve() + WRITING_S)
        if why:
            job.status.done()
            return why


def measure(job):
    """Times one configuration, round by round, until the plan ends."""
    for name, command in job.commands.items():
        runner.check(command, name, job.count, job.cpus)
    runner.warm_up(job.commands, job.cpus, job.terms.warmup)
    rounds = Rounds()
    why = run_rounds(job, rounds)
    usage = {name: accounting.account(command, name, job.count, job.cpus, job.scratch)
             for name, command in job.commands.items()}
    elapsed = time.monotonic() - job.started
    w, c = rounds.estimates()
    return Config(count=job.count, cpus=len(job.cpus), cpu_list=job.cpus, pinned=job.pinned,
                  programs={name: program_runs(rounds, name, usage[name], job.count)
                            for name in job.commands},
                  ratio=w, cpu_ratio=c, rounds=len(rounds.round_s),
                  ended_by=why, elapsed_s=elapsed, timed_share=rounds.timed_s / elapsed,
                  round_log_ratios=RoundLogRatios(running=rounds.logs[RUNNING.key].logs,
                                                  cpu=rounds.logs[CPU.key].logs))
