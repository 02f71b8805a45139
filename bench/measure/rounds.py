"""Measuring configurations: every program once a round, in an order that
rotates, and every configuration (count, CPU set) in every round, until the
plan ends; then what the kernel accounts of a few more runs. Every figure
of every program is kept a round, and every program's figures are set
over the baseline's round by round."""

import math
import statistics
import time
from dataclasses import dataclass, field
from pathlib import Path

from ..model.programs import BASELINE, FIGURES, FIRST, of_rounds
from ..model.results import Config, Marginal, ProgramRuns
from . import accounting, runner, stats

WRITING_S = 1.0  # about what saving and drawing take at the end


@dataclass
class Terms:
    """When a configuration's rounds end, and what each holds."""
    precision: float
    rounds: int | None
    max_time: float
    runs: int
    warmup: int
    fewest: int = 0  # rounds that time alone does not end


@dataclass
class Job:
    """One configuration to measure, and how."""
    commands: dict        # program name -> its command line, the baseline first
    count: int
    cpus: list
    pinned: bool
    terms: Terms
    scratch: Path
    progress: object = None  # progress(rounds so far, seconds, estimates); None for quiet
    done: object = None      # done(): the progress is over
    started: float = 0.0     # time.monotonic() when its max_time began
    units: dict = field(default_factory=dict)  # program name -> the program its units run
    order: object = None     # order(k): the k-th round's commands, by name; None rotates them
    env: dict = field(default_factory=dict)  # what its runs' environment adds: a count
    own: tuple = ()          # the user's own programs among commands, as Programs


def ratios_of(logs):
    """{program: {figure: Ratio}} of {program: {figure: LogRatios}}."""
    return {name: {key: lr.estimate() for key, lr in figs.items()} for name, figs in logs.items()}


def flat(estimates):
    return [r for figs in estimates.values() for r in figs.values()]


class RoundLog:
    """What the rounds so far hold: each program's runs and figures, and the
    rounds' log ratios of every figure of every program over the baseline's."""

    def __init__(self, names):
        self.names = list(names)
        self.runs = {n: [] for n in names}
        self.user = {n: [] for n in names}
        self.system = {n: [] for n in names}
        # The figures whole runs give: each one's entry reads it off a round.
        self.figures = of_rounds()
        self.values = {n: {fig.key: [] for fig in self.figures} for n in names}
        self.logs = {n: {fig.key: stats.LogRatios() for fig in self.figures}
                     for n in names if n != BASELINE.name}
        self.round_s, self.timed_s = [], 0.0

    def add(self, res, took):
        self.round_s.append(took)
        for name, t in res.items():
            self.runs[name] += t.times
            self.timed_s += sum(t.times)
            self.user[name].append(t.user)
            self.system[name].append(t.system)
            for fig in self.figures:
                self.values[name][fig.key].append(fig.round(t))
        base = self.values[BASELINE.name]
        for name, figs in self.logs.items():
            for key, lr in figs.items():
                lr.add(math.log(self.values[name][key][-1]) - math.log(base[key][-1]))

    def estimates(self):
        return ratios_of(self.logs)

    def reserve(self):
        """What the end of the configuration will take after its last round:
        the accounting runs."""
        return accounting.RUNS * sum(statistics.median(r) for r in self.runs.values())

    def program(self, name, usage, count):
        runs = self.runs[name]
        q1, q3 = stats.quartiles(runs)
        return ProgramRuns(
            count=count, median_s=statistics.median(runs), q1_s=q1, q3_s=q3, min_s=min(runs),
            max_s=max(runs), per_unit={fig.key: fig.a_unit(statistics.median(
                self.values[name][fig.key]), count) for fig in self.figures},
            user_s=statistics.median(self.user[name]),
            sys_s=statistics.median(self.system[name]), **usage, runs_s=runs,
            per_round=self.values[name])


def order(names, k):
    """The k-th round's order: each program once, rotated a place a round, so
    that a drift of the machine falls on every program alike."""
    k %= len(names)
    return names[k:] + names[:k]


def run_rounds(job, log, play=None):
    """Rounds until the plan ends, each added to log (a RoundLog or anything
    with its add, estimates and reserve); returns why they ended. play(k)
    runs the k-th round and gives what log adds; by default one hyperfine run
    of job's commands."""
    s = job.terms
    plan = stats.Plan.of(s)
    names = list(job.commands)
    while True:
        k = len(log.round_s)
        t0 = time.monotonic()
        try:
            if play:
                res = play(k)
            else:
                sequence = job.order(k) if job.order else order(names, k)
                res = runner.timed_round(job.commands, sequence, s.runs, job.cpus,
                                         job.scratch, job.env)
        except runner.PartWay as e:
            e.round = k + 1
            if job.done:
                job.done()
            raise
        log.add(res, time.monotonic() - t0)
        estimates = log.estimates()
        elapsed = time.monotonic() - job.started
        if job.progress:
            job.progress(k + 1, elapsed, estimates)
        # What comes after the rounds must fit in the time too.
        why = plan.ended(flat(estimates), elapsed, statistics.mean(log.round_s)
                         + log.reserve() + WRITING_S)
        if why:
            if job.done:
                job.done()
            return why


def first_ratios(ratios):
    """The running and CPU ratios of drassel, kept where scripts read them."""
    figs = ratios.get(FIRST, {})
    return {fig.legacy: figs.get(fig.key) for fig in FIGURES if fig.legacy}


class Together:
    """The rounds of several configurations (counts, CPU sets) in one: each
    round runs every configuration, in an order that rotates a place a
    round, and each its programs in theirs, so that a drift of the machine
    falls on every configuration alike and cancels between them."""

    def __init__(self, jobs, labels):
        self.jobs, self.labels = jobs, labels
        self.logs = [RoundLog(job.commands) for job in jobs]
        self.round_s = []

    def play(self, k):
        parts = []
        for i in order(list(range(len(self.jobs))), k):
            job = self.jobs[i]
            t0 = time.monotonic()
            res = runner.timed_round(job.commands, order(list(job.commands), k), job.terms.runs,
                                     job.cpus, job.scratch, job.env)
            parts.append((i, res, time.monotonic() - t0))
        return parts

    def add(self, parts, took):
        self.round_s.append(took)
        for i, res, part_s in parts:
            self.logs[i].add(res, part_s)

    def estimates(self):
        """Every configuration's ratios, each named by its label and program."""
        return {f"{label}{name}": figs for label, log in zip(self.labels, self.logs)
                for name, figs in log.estimates().items()}

    def reserve(self):
        return sum(log.reserve() for log in self.logs)


def measure_together(jobs, labels, terms, started, progress=None, done=None):
    """Times configurations in the same rounds until the plan ends, within
    terms; returns a Config each. labels: each one's name on the progress
    line; started: time.monotonic() when terms' time began."""
    for job in jobs:
        for name, command in job.commands.items():
            runner.check(command, name, job.count, job.cpus, job.units.get(name), job.env,
                         name in {p.name for p in job.own})
    for job in jobs:
        runner.warm_up(job.commands, job.cpus, job.terms.warmup, job.env)
    together = Together(jobs, labels)
    lead = Job(commands={}, count=0, cpus=[], pinned=False, terms=terms, scratch=jobs[0].scratch,
               progress=progress, done=done, started=started)
    failure = None
    try:
        why = run_rounds(lead, together, play=together.play)
    except runner.PartWay as e:
        if not together.round_s:
            raise
        # The rounds before it stand, with the kernel's accounting of them.
        why, failure = "failed", e
    try:
        usages = [{name: accounting.account(command, name, job.count, job.cpus, job.scratch,
                                            job.env)
                   for name, command in job.commands.items()} for job in jobs]
    except runner.Failure:
        if failure is None:
            raise
        raise failure from None
    elapsed = time.monotonic() - started
    configs = [config_of(job, log, usage, why, elapsed)
               for job, log, usage in zip(jobs, together.logs, usages)]
    if failure is not None:
        failure.configs = configs
        raise failure
    return configs


def own_ending(why, ratios, precision):
    """What ended a configuration's rounds: where several were measured in
    the same rounds and time ran out for the others, one whose every ratio
    met the precision ended by it."""
    widths = [r.half_width for figs in ratios.values() for r in figs.values()]
    if why == "max-time" and widths and None not in widths and max(widths) <= precision:
        return "precision"
    return why


def config_of(job, log, usage, why, elapsed):
    ratios = log.estimates()
    why = own_ending(why, ratios, job.terms.precision)
    return Config(count=job.count, cpus=len(job.cpus), cpu_list=job.cpus, pinned=job.pinned,
                  programs={n: log.program(n, usage[n], job.count) for n in job.commands},
                  ratios=ratios, **first_ratios(ratios), rounds=len(log.round_s),
                  ended_by=why, elapsed_s=elapsed, timed_share=log.timed_s / elapsed,
                  round_log_ratios={n: {k: lr.logs for k, lr in figs.items()}
                                    for n, figs in log.logs.items()}, users=job.own)


def one_more(a, b, name, fig):
    """What one more unit of a program adds to a figure from configuration a
    to b, which has more: each round's runs of both differenced, the
    estimate and interval over rounds."""
    return stats.location([fig.a_unit(tb - ta, b.count - a.count) for ta, tb in zip(
        a.programs[name].per_round[fig.key], b.programs[name].per_round[fig.key])])


def marginal(configs):
    """What one more unit of each program costs between two counts: the
    start-up of a run cancels out, and so, the counts being measured in the
    same rounds, does what the machine did in a round."""
    steps = []
    for cpus in sorted({c.cpus for c in configs}):
        row = sorted((c for c in configs if c.cpus == cpus), key=lambda c: c.count)
        for a, b in zip(row, row[1:]):
            found = {n: {fig.key: one_more(a, b, n, fig) for fig in of_rounds()}
                     for n in a.programs}
            steps.append(Marginal(
                cpus=cpus, start=a.count, to=b.count,
                per_unit={n: {k: f[0] for k, f in figs.items()} for n, figs in found.items()},
                per_unit_ci95={n: {k: f[1] for k, f in figs.items()}
                               for n, figs in found.items()}, users=a.users))
    return steps
