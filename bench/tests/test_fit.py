"""The line through a scan's points recovers a known cost at none of the
parent's memory and a known cost per GiB, with intervals that hold them
about as often as they say."""

import random
import unittest

from bench.scan import fit

TRIALS = 2000


def points(rng, xs, a, b, relative):
    """Each point measured with an error of its own size, as a scan reports it:
    the estimate and a 95% interval about it."""
    out = []
    for x in xs:
        truth = a + b * x
        se = relative * truth
        y = rng.gauss(truth, se)
        out.append((x, y, (y - fit.Z * se, y + fit.Z * se)))
    return out


class Coverage(unittest.TestCase):
    def test_known_lines_are_recovered(self):
        scenarios = {
            "three sizes": ([0, 0.25, 1.0], 400.0, 45000.0, 0.05),
            "two sizes": ([0, 1.0], 400.0, 45000.0, 0.05),
            "four sizes, noisy": ([0, 1 / 64, 0.25, 1.0], 100.0, 1200.0, 0.15),
            "mappings": ([0, 1, 10], 110.0, 2400.0, 0.08),
            "a flat thread": ([0, 0.25, 1.0], 100.0, 0.0, 0.06),
        }
        for name, (xs, a, b, relative) in scenarios.items():
            with self.subTest(name):
                rng = random.Random(name)
                held_a = held_b = 0
                for _ in range(TRIALS):
                    pts = points(rng, xs, a, b, relative)
                    line = fit.line([p[0] for p in pts], [p[1] for p in pts],
                                    [fit.standard_error(p[1], p[2]) for p in pts])
                    held_a += line.intercept_ci95[0] <= a <= line.intercept_ci95[1]
                    held_b += line.slope_ci95[0] <= b <= line.slope_ci95[1]
                for what, held in (("cost at 0", held_a), ("cost per unit of x", held_b)):
                    coverage = held / TRIALS
                    self.assertGreaterEqual(coverage, 0.93, f"{name}, {what}: {coverage:.1%}")
                    self.assertLessEqual(coverage, 0.985, f"{name}, {what}: {coverage:.1%}")

    def test_exact_points_give_the_line_itself(self):
        line = fit.line([0, 1, 4], [10, 30, 90], [1, 1, 1])
        self.assertAlmostEqual(line.intercept, 10)
        self.assertAlmostEqual(line.slope, 20)

    def test_too_little_to_fit(self):
        self.assertIsNone(fit.line([0], [5], [1]))
        self.assertIsNone(fit.line([1, 1], [5, 6], [1, 1]), "no spread in x")
        self.assertIsNone(fit.line([0, 1], [5, 6], [None, 1]), "a point with no interval")


if __name__ == "__main__":
    unittest.main()
