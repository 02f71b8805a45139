"""A program that goes wrong part way: one that fails once, one that never
ends, one that leaves a process behind. Each is named in one line, from the
moment it did it, status 1; what was timed before it is kept, marked as
ended by it; and nothing of it is left running."""

import json
import re
import shutil
import subprocess
import time
import unittest
from pathlib import Path

from bench.tests import harness
from bench.tests.e2e_faults import one_line
from bench.tests.harness import compare, running_orphans, scratch

LOOPS = Path(__file__).resolve().parent / "loops"
FAST = ("--warmup", "0", "--quiet")
FATAL = "(once.c, 83): fork: Resource temporarily unavailable"
FLOOR_S = 10  # the least bound on a wait for a program (docs/comparing.md)


@unittest.skipUnless(shutil.which("cc"), "no C compiler to build the test's program with")
class PartWay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.become_subreaper()  # what a run leaves comes here, to be seen
        cls.tmp = scratch()
        cls.once = Path(cls.tmp.name) / "once"
        subprocess.run(["cc", "-O2", "-o", str(cls.once), str(LOOPS / "once.c")], check=True,
                       capture_output=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_once(self, tmp, how, at, *args, scan=False):
        """A run beside the program, at a count of 10 where it is no scan."""
        env = {"ONCE_HOW": how, "ONCE_AT": str(at), "ONCE_COUNTER": str(Path(tmp) / "count")}
        if scan:
            env["ONCE_SCAN"] = "1"
        t0 = time.monotonic()
        r = compare(*FAST, *([] if scan else ["--counts", "10"]), "--program",
                    f"mine={self.once}", "--out", Path(tmp) / "out", *args, env=env, timeout=600)
        return r, time.monotonic() - t0

    def nothing_left(self):
        self.assertEqual(running_orphans(), [], "something of the run outlived it")
        left = subprocess.run(["pgrep", "-f", str(self.once)], capture_output=True, text=True)
        self.assertEqual(left.stdout, "", "a process of the program still runs")

    def test_each_way_of_going_wrong_ends_the_run_naming_it(self):
        out = "{out}"
        # (how, at which timed run, options, the one line (a pattern), rounds kept)
        cases = [
            ("fail", 5, ("--rounds", "10"),
             rf"compare: mine failed with status 1 in round 5: {re.escape(FATAL)}; the 4 "
             rf"rounds before it were saved in {out}, marked as ended by it", 4),
            ("hang", 0, ("--max-time", "5"),
             r"compare: mine did not end within \d+ s, the bound on a wait for it; it was "
             r"ended, with all it started; nothing was timed as a result", None),
            ("hang", 4, ("--rounds", "10"),
             rf"compare: mine did not end within {FLOOR_S} s, the bound on a wait for it in "
             rf"round 4; it was ended, with all it started; the 3 rounds before it were saved "
             rf"in {out}, marked as ended by it", 3),
            ("leave", 0, ("--rounds", "10"),
             rf"compare: mine left a process running after it ended: \d+ \({self.once}\); it "
             r"was ended; nothing was timed as a result", None),
            ("leave", 3, ("--rounds", "10"),
             rf"compare: mine left a process running after it ended in round 3: \d+ "
             rf"\({self.once}\); it was ended; the 2 rounds before it were saved in {out}, "
             r"marked as ended by it", 2),
        ]
        for how, at, args, line, kept in cases:
            with self.subTest(how=how, at=at), scratch() as tmp:
                r, took = self.run_once(tmp, how, at, *args)
                out_dir = Path(tmp) / "out"
                one_line(self, r, 1)
                said = harness.complaints(r.stderr)[-1]
                self.assertRegex(said, "^" + line.replace("{out}", re.escape(str(out_dir)))
                                 + "$")
                if how == "hang":
                    # Within --max-time (the check's bound) or the round's bound, and the
                    # run's own set-up, on a busy machine.
                    self.assertLess(took, 5 + FLOOR_S + 120, said)
                self.nothing_left()
                if kept is None:
                    self.assertFalse((out_dir / "results.json").exists(), "something was saved")
                    continue
                res = json.loads((out_dir / "results.json").read_text())
                self.assertEqual((res["rounds"], res["ended_by"]), (kept, "failed"))
                self.assertEqual([(c["rounds"], c["ended_by"]) for c in res["configs"]],
                                 [(kept, "failed")])
                self.assertEqual(len(res["programs"]["mine"]["runs_s"]), kept)
                self.assertEqual(res["failed"],
                                 said.removeprefix("compare: ").split(f"; the {kept} ")[0])
                self.assertIn(f" in round {kept + 1}", res["failed"])
                self.assertIn("The run ended part way on a failure",
                              (out_dir / "results.md").read_text())

    def test_a_failure_in_a_scan_keeps_the_headline_and_its_rounds_before(self):
        with scratch() as tmp:
            # Two timed runs of mine a round carry the library: the 5th is round 3's.
            r, _ = self.run_once(tmp, "fail", 5, "--rounds", "6", "--sizes", "0,1M", scan=True)
            out = Path(tmp) / "out"
            one_line(self, r, 1, f"compare: mine failed with status 1 in round 3 of the scan: "
                     f"{FATAL}; the headline and the scan's rounds before it were saved in "
                     f"{out}, marked as ended by it")
            res = json.loads((out / "results.json").read_text())
            self.assertEqual(res["failed"], f"mine failed with status 1 in round 3 of the "
                             f"scan: {FATAL}")
            self.assertEqual((res["rounds"], res["ended_by"]), (6, "rounds"))
            self.assertEqual([(p["bytes"], p["rounds"], p["ended_by"]) for p in res["scans"]["sizes"]["points"]],
                             [(0, 2, "failed"), (1 << 20, 2, "failed")])
            self.nothing_left()


if __name__ == "__main__":
    unittest.main()
