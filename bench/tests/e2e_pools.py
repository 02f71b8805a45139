"""The pools end to end: velmit-pool and drassel-pool in a scan of sizes,
each task's cost and the pool's start with their intervals, and a plain
pool of the user's own (bench/tests/loops/pool-loop.c), marking its
window as the docs say, beside drassel-pool in the same rounds. One run
for every case."""

import json
import math
import shutil
import unittest
from pathlib import Path

from bench.measure import stats
from bench.tests import harness
from bench.tests.e2e_program import loop
from bench.tests.harness import compare, scratch

POOLS = ("velmit-pool", "drassel-pool", "pool-loop")


@unittest.skipUnless(shutil.which("cc"), "no C compiler to build the loop with")
class Pools(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = scratch()
        cls.dir = Path(cls.tmp.name)
        pool = loop("pool-loop", cls.dir)
        cls.out = cls.dir / "scan"
        # At 256 MiB four forks copy half a MiB of page tables each, some
        # thirty times the start at 0 bytes: it grows plainly in the fewest
        # rounds that give an interval, and a GiB's set-up is not paid. Ten
        # rounds, not six: a few rounds of a busy machine's own do not move
        # the loop's ratio to drassel-pool's by a tenth.
        cls.r = compare("--programs", "velmit-pool,drassel-pool", "--sizes", "0,256M",
                        "--pages", "4k", "--rounds", "10", "--warmup", "0", "--quiet",
                        "--program", f"pool-loop={pool}", "--out", cls.out)
        cls.res = (json.loads((cls.out / "results.json").read_text())
                   if cls.r.returncode == 0 else None)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.assertEqual(self.r.returncode, 0, self.r.stderr)

    def points(self):
        return {p["bytes"]: p["programs"] for p in self.res["scans"]["sizes"]["points"]}

    def test_a_pool_has_its_start_and_a_way_that_is_not_one_has_none(self):
        for size, programs in self.points().items():
            for name, x in programs.items():
                with self.subTest(size=size, program=name):
                    if name not in POOLS:
                        self.assertNotIn("start", x)
                        continue
                    self.assertEqual(set(x["start"]), {"running", "cpu"})
                    for fig, (lo, hi) in x["start_ci95"].items():
                        self.assertLessEqual(lo, x["start"][fig])
                        self.assertLessEqual(x["start"][fig], hi)
        self.assertIn("pool's start, CPU time (95% interval)", self.r.stdout)
        md = (self.out / "results.md").read_text()
        self.assertIn("pool's start, CPU time (95% interval)", md)
        self.assertIn("drassel-pool's start (its pool's, once a run", md)
        self.assertIn("pool&#x27;s start, CPU time (95% interval)",
                      (self.out / "results.html").read_text())

    def test_the_process_pools_start_grows_and_its_tasks_far_less(self):
        # Its forks are paid once, at the parent's size: the start's interval
        # at 256 MiB lies above the one at 0 bytes. Its tasks are no forks:
        # what the size adds to all of them together is a small part of what
        # it adds to the start (on this machine a task's CPU time grew by
        # some 5 to 9% at 256 MiB, in the workers, with no more page faults:
        # not told flat by the scan's rule, and so not asserted flat).
        at = self.points()
        big = 256 << 20
        for name in ("drassel-pool", "pool-loop"):
            with self.subTest(name):
                small, large = at[0][name], at[big][name]
                harness.bound(self, large["start_ci95"]["cpu"][0] / small["start_ci95"]["cpu"][1],
                              1, None, f"{name}'s start at 256 MiB over 0 bytes, low end over high")
                tasks = (large["per_unit"]["cpu"] - small["per_unit"]["cpu"]) * large["count"]
                start = large["start"]["cpu"] - small["start"]["cpu"]
                harness.bound(self, tasks / start, None, 0.5,
                              f"what 256 MiB adds to {name}'s {large['count']} tasks over what "
                              "it adds to its start")
        self.assertRegex(self.r.stdout, r"drassel-pool's start .* grows with the parent")

    def test_a_plain_pool_of_the_users_agrees_with_drassel_pool(self):
        # The same calls, marked the same way, in the same rounds: round by
        # round, the loop's task over drassel-pool's, by CPU time, the
        # figure a scan's verdicts judge by (a 15 ms window's running time
        # on a busy machine strays further).
        for size, programs in self.points().items():
            mine, theirs = programs["pool-loop"], programs["drassel-pool"]
            for fig in ("cpu",):
                with self.subTest(size=size, figure=fig):
                    logs = [math.log(a / mine["count"]) - math.log(b / theirs["count"])
                            for a, b in zip(mine["windows"][fig], theirs["windows"][fig])]
                    harness.bound(self, stats.estimate(logs).median, 0.9, 1.1,
                                  f"pool-loop's {fig} a task over drassel-pool's at {size} bytes")


if __name__ == "__main__":
    unittest.main()
