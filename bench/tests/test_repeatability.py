"""From one run to the next: the interval for a next run's figure holds it
as often as it says, and a step in a series is found, with few false alarms.

Synthetic runs, each reporting a figure with its own interval, differ by
their within-run noise and by a between-run variation the runs cannot see.
"""

import math
import random
import unittest

from bench.history import pooling as repeatability
from bench.history.pooling import Run

TRIALS = 2000


def runs(rng, k, within, between, mu=math.log(1.7)):
    """k runs' reported figures; each run's own error is within * (0.7 to 1.3)."""
    out = []
    for _ in range(k):
        se = within * rng.uniform(0.7, 1.3)
        out.append(Run(mu + rng.gauss(0, between) + rng.gauss(0, se), se))
    return out


class NextRun(unittest.TestCase):
    def test_the_interval_for_a_next_run_holds_it(self):
        within = 0.01  # a run's own ±2%
        for k in (3, 5, 10):
            for ratio in (0.0, 0.5, 1.0, 3.0):  # between-run over within-run
                with self.subTest(earlier=k, between=ratio):
                    rng = random.Random(f"{k} {ratio}")
                    held = 0
                    for _ in range(TRIALS):
                        series = runs(rng, k + 1, within, ratio * within)
                        lo, hi = repeatability.prediction_interval(series[:k])
                        held += lo <= math.exp(series[k].log) <= hi
                    coverage = held / TRIALS
                    self.assertGreaterEqual(coverage, 0.90, f"{coverage:.1%}")
                    self.assertLessEqual(coverage, 0.98, f"{coverage:.1%}")

    def test_too_few_earlier_runs_give_none(self):
        self.assertIsNone(repeatability.prediction_interval([Run(0.5, 0.01)] * 2))

    def test_the_between_run_spread_is_found(self):
        rng = random.Random(7)
        series = runs(rng, 400, 0.01, 0.03)
        tau = math.sqrt(repeatability.between_variance(series))
        self.assertAlmostEqual(tau, 0.03, delta=0.004)
        self.assertLess(math.sqrt(repeatability.between_variance(runs(rng, 400, 0.01, 0))),
                        0.003)

    def test_the_pooled_interval_holds_the_true_figure(self):
        rng = random.Random(11)
        held = 0
        for _ in range(TRIALS):
            p = repeatability.pool(runs(rng, 6, 0.01, 0.02))
            lo, hi = repeatability.pooled_interval(p)
            held += lo <= 1.7 <= hi
        self.assertGreaterEqual(held / TRIALS, 0.93)
        self.assertLessEqual(held / TRIALS, 0.975)


class Steps(unittest.TestCase):
    def series(self, rng, n, step_at=None, size=0.0):
        return [r.log + (size if step_at is not None and i >= step_at else 0.0)
                for i, r in enumerate(runs(rng, n, 0.01, 0.015))]

    def test_a_step_is_found_where_it_is(self):
        rng = random.Random(3)
        found = near = 0
        for trial in range(200):
            logs = self.series(rng, 20, step_at=12, size=0.08)  # about 4 of the noise
            s = repeatability.step(logs, seed=trial)
            found += s is not None
            near += s is not None and abs(s.at - 12) <= 1
        self.assertGreaterEqual(found / 200, 0.95)
        self.assertGreaterEqual(near / 200, 0.9)

    def test_flat_series_raise_few_false_alarms(self):
        rng = random.Random(5)
        alarms = sum(repeatability.step(self.series(rng, 20), seed=i) is not None
                     for i in range(400))
        # 5% claimed; 400 series: at most 5% and a little more by chance.
        self.assertLessEqual(alarms / 400, 0.05 + 2 * math.sqrt(0.05 * 0.95 / 400))

    def test_short_series_are_not_judged(self):
        self.assertIsNone(repeatability.step([0.1, 0.1, 0.5, 0.5, 0.5]))


if __name__ == "__main__":
    unittest.main()
