"""The line through a scan's points recovers a known cost at none of the
parent's memory, a known cost per GiB and a straight line's bends of 0,
with intervals that hold them about as often as they say: neither less nor
more, on a machine whose speed changes from round to round and within one."""

import math
import random
import unittest

from bench.scan import fit

TRIALS = 4000


def scan(rng, xs, a, b, rounds, sigma, drift, within=0.0):
    """Each round's cost per unit at each x, as a scan measures it: every point
    in every round, in an order that rotates, each run with noise of its own;
    drift, how much a round's machine differs from the next one's, shared by
    the round's points; within, how much it may change over one round."""
    out = []
    for k in range(rounds):
        shared = math.exp(rng.gauss(0, drift))
        trend = rng.gauss(0, within)  # the machine slowing or speeding up through the round
        order = xs[k % len(xs):] + xs[:k % len(xs)]
        ys = {x: (a + b * x) * shared * (1 + trend * i / len(xs))
              * math.exp(rng.gauss(0, sigma)) for i, x in enumerate(order)}
        out.append([ys[x] for x in xs])
    return out


SCENARIOS = {
    "three sizes": dict(xs=[0, 0.25, 1.0], a=400.0, b=45000.0, rounds=10, sigma=0.05,
                        drift=0.15),
    "two sizes": dict(xs=[0, 1.0], a=400.0, b=45000.0, rounds=12, sigma=0.05, drift=0.15),
    "four sizes, noisy": dict(xs=[0, 1 / 64, 0.25, 1.0], a=100.0, b=1200.0, rounds=20,
                              sigma=0.15, drift=0.2),
    "mappings": dict(xs=[0, 1, 10], a=110.0, b=2400.0, rounds=12, sigma=0.08, drift=0.1),
    "a flat thread on a drifting machine": dict(xs=[0, 0.25, 1.0], a=100.0, b=0.0,
                                                rounds=10, sigma=0.06, drift=0.3),
    "a machine that changes within a round": dict(xs=[0, 0.25, 1.0], a=100.0, b=20.0,
                                                  rounds=12, sigma=0.03, drift=0.1,
                                                  within=0.1),
}


class Coverage(unittest.TestCase):
    def test_known_lines_and_straight_bends_are_held(self):
        for name, sc in SCENARIOS.items():
            with self.subTest(name):
                rng = random.Random(name)
                held = {}
                for _ in range(TRIALS):
                    line = fit.paired_line(sc["xs"], scan(rng, **sc))
                    truths = [("cost at 0", line.at_zero_ci95, sc["a"]),
                              ("cost per unit of x", line.slope_ci95, sc["b"])]
                    truths += [(f"slope from {p.start:g}", p.slope_ci95, sc["b"])
                               for p in line.pairs]
                    truths += [(f"bend at {bend.at:g}", bend.bend_ci95, 0.0)
                               for bend in line.bends]
                    for what, (lo, hi), truth in truths:
                        held[what] = held.get(what, 0) + (lo <= truth <= hi)
                for what, n in held.items():
                    coverage = n / TRIALS
                    # 4000 trials: a true 95% lands in 94.3-95.7% 19 times in 20; the
                    # signed-rank interval holds 95-97% by itself at these rounds.
                    self.assertGreaterEqual(coverage, 0.93, f"{name}, {what}: {coverage:.1%}")
                    self.assertLessEqual(coverage, 0.97, f"{name}, {what}: {coverage:.1%}: "
                                         "wider than it need be")

    def test_exact_points_give_the_line_itself_and_a_bend_is_found(self):
        line = fit.paired_line([0, 1, 4], [[10, 30, 90]] * 6)
        self.assertAlmostEqual(line.at_zero, 10)
        self.assertAlmostEqual(line.slope, 20)
        self.assertEqual([(p.start, p.to, p.slope) for p in line.pairs],
                         [(0, 1, 20), (1, 4, 20)])
        self.assertEqual([(b.at, b.bend) for b in line.bends], [(1, 0)])
        rng = random.Random(1)
        bent = fit.paired_line([0, 1, 4], [[10 + rng.gauss(0, 0.1), 30 + rng.gauss(0, 0.1),
                                            36 + rng.gauss(0, 0.1)] for _ in range(8)])
        lo, hi = bent.bends[0].bend_ci95
        self.assertLess(hi, 0, "from 20 a step to 2 a step")
        self.assertEqual(bent.rounds, 8)

    def test_too_little_to_fit_or_to_give_an_interval(self):
        self.assertIsNone(fit.paired_line([0], [[5]] * 6))
        self.assertIsNone(fit.paired_line([0, 1], []), "no rounds")
        few = fit.paired_line([0, 1], [[5, 6]] * 5)
        self.assertAlmostEqual(few.slope, 1)
        self.assertIsNone(few.slope_ci95, "five rounds give no interval")


if __name__ == "__main__":
    unittest.main()
