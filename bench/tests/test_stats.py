"""The ratio's interval holds the true ratio as often as it says.

Synthetic comparisons, many of each kind, run through the same code the
harness uses: round log ratios, the estimate and its interval, and the
rule that ends the rounds. About 95% of the intervals must hold the true
ratio, whatever the noise.
"""

import math
import statistics
import random
import unittest
import zlib

from bench.measure import stats
from bench.model.results import Ratio

TRUE_RATIO = 1.8
VELMIT_S, DRASSEL_S = 0.060, 0.060 * TRUE_RATIO
RUNS = 3
TRIALS = 1000


def lognormal(rng, sigma):
    return math.exp(rng.gauss(0, sigma))


class Machine:
    """Run times with noise, an optional drift and optional outliers."""

    def __init__(self, rng, sigma=0.05, drift=0.0, outliers=0.0, step=0.0, shared=0.0):
        self.rng, self.sigma, self.drift = rng, sigma, drift
        self.outliers, self.step, self.shared = outliers, step, shared
        self.this_round = 1.0
        self.t = 0.0  # seconds since the start
        self.phase = rng.uniform(0, 2 * math.pi)

    def slowness(self):
        # A slow swing of the whole machine plus a step half way (another
        # job starting), both falling on whichever program runs then.
        swing = 1 + self.drift * math.sin(self.phase + self.t / 7.0)
        return swing * (1 + self.step if self.t > 15 else 1) * self.this_round

    def run(self, base):
        t = base * self.slowness() * lognormal(self.rng, self.sigma)
        if self.rng.random() < self.outliers:
            t *= self.rng.uniform(1.5, 4)  # a run that met another job
        self.t += t
        return t

    def round(self, k):
        # The order alternates round by round, as the harness's does.
        order = ("velmit", "drassel") if k % 2 == 0 else ("drassel", "velmit")
        # How much this round's machine differs from the next one's, whatever
        # runs in it: another job that comes and goes between rounds.
        self.this_round = math.exp(self.rng.gauss(0, self.shared))
        runs = {}
        for name in order:
            base = VELMIT_S if name == "velmit" else DRASSEL_S
            runs[name] = [self.run(base) for _ in range(RUNS)]
        # The round's figure is each program's median run, as measure.rounds takes it.
        return (math.log(statistics.median(runs["drassel"]))
                - math.log(statistics.median(runs["velmit"])))


def comparison(machine, rounds=None, precision=0.02, max_time=60.0):
    """One simulated comparison; returns its estimate of the ratio."""
    seen = stats.LogRatios()
    plan = stats.Plan(precision, rounds, max_time)
    while True:
        seen.add(machine.round(len(seen.logs)))
        est = seen.estimate()
        if plan.ended([est], machine.t, machine.t / est.rounds):
            return est


SCENARIOS = {
    "plain noise": dict(sigma=0.05),
    "heavy noise": dict(sigma=0.15),
    "a drifting machine": dict(sigma=0.05, drift=0.3),
    "a step in load": dict(sigma=0.05, step=0.5),
    "outliers": dict(sigma=0.04, outliers=0.08),
    "a drift a round shares": dict(sigma=0.05, shared=0.3),
    "all at once": dict(sigma=0.08, drift=0.3, outliers=0.05, step=0.3),
}


class Coverage(unittest.TestCase):
    def check(self, **run):
        for name, machine in SCENARIOS.items():
            with self.subTest(scenario=name):
                rng = random.Random(zlib.crc32(name.encode()))
                held = rounds = 0
                for _ in range(TRIALS):
                    est = comparison(Machine(rng, **machine), **run)
                    lo, hi = est.ci95
                    held += lo <= TRUE_RATIO <= hi
                    rounds += est.rounds
                coverage = held / TRIALS
                # 1000 trials: a true 95% lands in 93.6-96.4% 19 times in 20.
                self.assertGreaterEqual(coverage, 0.93, f"{name}: {coverage:.1%} held, "
                                        f"{rounds / TRIALS:.0f} rounds on average")
                self.assertLessEqual(coverage, 0.97, f"{name}: {coverage:.1%}: "
                                     "the interval is wider than it need be")

    def test_fixed_number_of_rounds(self):
        self.check(rounds=8)

    def test_rounds_until_the_precision_is_reached(self):
        self.check()

    def test_many_rounds(self):
        self.check(rounds=40)


class Interval(unittest.TestCase):
    def test_too_few_rounds_have_none(self):
        for n in range(1, stats.MIN_ROUNDS_FOR_INTERVAL):
            est = stats.estimate([0.5 + 0.01 * k for k in range(n)])
            self.assertIsNone(est.ci95, n)
            self.assertIsNone(est.half_width, n)
        est = stats.estimate([0.5 + 0.01 * k for k in range(stats.MIN_ROUNDS_FOR_INTERVAL)])
        self.assertIsNotNone(est.ci95)

    def test_critical_values_match_the_published_table(self):
        # Two-sided 5% critical values of the signed-rank sum.
        table = {6: 0, 7: 2, 8: 3, 10: 8, 15: 25, 20: 52, 25: 89, 30: 137}
        for n, c in table.items():
            self.assertEqual(stats._cutoff(n), c, n)

    def test_normal_approximation_joins_the_exact_values(self):
        exact = stats._cutoff(stats.EXACT_UP_TO)
        n = stats.EXACT_UP_TO
        m = n * (n + 1) / 2
        sd = math.sqrt(n * (n + 1) * (2 * n + 1) / 24)
        approx = math.floor(m / 2 - 0.5 - 1.959964 * sd)
        self.assertLessEqual(abs(exact - approx), 2)

    def test_estimate_is_within_its_interval_and_unmoved_by_an_outlier(self):
        logs = [math.log(2) + d for d in (-0.02, -0.01, 0, 0.01, 0.02, 0.005, -0.005, 0.015)]
        est = stats.estimate(logs)
        lo, hi = est.ci95
        self.assertLess(lo, est.median)
        self.assertLess(est.median, hi)
        wild = stats.estimate(logs[:-1] + [math.log(20)])
        self.assertAlmostEqual(wild.median, 2, delta=0.04)


class Ending(unittest.TestCase):
    def interval(self, rounds, half_width):
        return Ratio(rounds=rounds, ci95=(1, 1) if half_width is not None else None,
                     half_width=half_width, median=1)

    def test_a_fixed_number_of_rounds_is_run_in_full(self):
        plan = stats.Plan(0.02, rounds=20)
        self.assertIsNone(plan.ended([self.interval(19, 0.001)]))
        self.assertEqual(plan.ended([self.interval(20, 0.5)]), "rounds")

    def test_precision_is_looked_at_only_when_planned(self):
        plan = stats.Plan(0.02)
        good, loose = self.interval(10, 0.01), self.interval(10, 0.05)
        self.assertIsNone(stats.Plan(0.02).ended([self.interval(9, 0.001)]),
                          "stopped before the first look")
        self.assertIsNone(plan.ended([good, loose]), "stopped with one ratio loose")
        # (0.05 / 0.02)**2 * 10 rounds were needed, and a fifth more to spare,
        # but an early look's spread is rough: no further than twice as far.
        self.assertEqual(plan.next_look, 20)
        self.assertIsNone(plan.ended([self.interval(11, 0.01)] * 2),
                          "stopped between looks")
        self.assertIsNone(plan.ended([self.interval(20, 0.022)] * 2))
        self.assertEqual(plan.next_look, 30)  # at least half as many again
        self.assertEqual(plan.ended([self.interval(30, 0.019)] * 2), "precision")

    def test_time_runs_out_before_the_next_round_would_pass_it(self):
        plan = stats.Plan(0.02, max_time=60)
        loose = [self.interval(12, 0.05)]
        self.assertIsNone(plan.ended(loose, elapsed=57, next_round_s=2))
        self.assertEqual(plan.ended(loose, elapsed=59, next_round_s=2), "max-time")
        # Met between two looks when time ran out: the target was reached.
        good = [self.interval(13, 0.015)]
        self.assertEqual(plan.ended(good, elapsed=59, next_round_s=2), "precision")


class Fewest(unittest.TestCase):
    def test_time_alone_never_ends_rounds_before_the_fewest(self):
        plan = stats.Plan(0.02, max_time=1.0, fewest=stats.MIN_ROUNDS_FOR_INTERVAL)
        early = Ratio(median=2.0, ci95=None, half_width=None, rounds=3)
        self.assertIsNone(plan.ended([early], elapsed=5.0), "ended before an interval")
        enough = Ratio(median=2.0, ci95=(1.8, 2.2), half_width=0.1,
                       rounds=stats.MIN_ROUNDS_FOR_INTERVAL)
        self.assertEqual(plan.ended([enough], elapsed=5.0), "max-time")


if __name__ == "__main__":
    unittest.main()
