"""--program end to end: a plain loop of the user's own set beside the
registry's in the same rounds of a scan, its figures theirs. Its refusals
and its results read back are in e2e_program_checks.py, which need not
run alone."""

import json
import shutil
import subprocess
import unittest
from pathlib import Path

from bench.tests import harness
from bench.tests.harness import compare, scratch

LOOPS = Path(__file__).resolve().parent / "loops"


def loop(name, folder, *flags):
    """A plain loop of the tests', compiled as the docs say a user would."""
    out = Path(folder) / name
    subprocess.run(["cc", "-O2", "-pthread", *flags, "-o", str(out), str(LOOPS / f"{name}.c")],
                   check=True, capture_output=True)
    return out


@unittest.skipUnless(shutil.which("cc"), "no C compiler to build the loops with")
class Program(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = scratch()
        cls.dir = Path(cls.tmp.name)
        cls.fork = loop("fork-loop", cls.dir)
        cls.thread = loop("thread-loop", cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_loops_agree_with_drassel_and_velmit_in_the_same_scan(self):
        # The same calls as drassel's and velmit's, measured in the same
        # rounds: a fork loop's slope and a thread loop's flat line must be
        # theirs, within intervals that hold on a busy machine. At half a
        # GiB a fork's page tables cost many times its start at 0 bytes:
        # the slope is plain in the fewest rounds that give an interval.
        out = self.dir / "scan"
        r = compare("--sizes", "0,128M,512M", "--pages", "4k", "--rounds", "6", "--warmup", "0",
                    "--quiet", "--program", f"fork-loop={self.fork}",
                    "--program", f"thread-loop:thread={self.thread}", "--out", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        res = json.loads((out / "results.json").read_text())
        fits = res["scans"]["sizes"]["fits"]["4k"]
        for fig in ("running", "cpu"):
            with self.subTest(fig=fig):
                fork, drassel = fits[fig]["fork-loop"], fits[fig]["drassel"]
                harness.bound(self, fork["slope"], 0, None, f"fork-loop's {fig} slope")
                harness.meets(self, fork["slope_ci95"], drassel["slope_ci95"],
                              f"the {fig} slopes' intervals of fork-loop and drassel")
                thread, velmit = fits[fig]["thread-loop"], fits[fig]["velmit"]
                flat = all(f["slope_ci95"][0] <= 0 <= f["slope_ci95"][1]
                           for f in (thread, velmit))
                if not flat:
                    harness.meets(self, thread["slope_ci95"], velmit["slope_ci95"],
                                  f"the {fig} slopes' intervals of thread-loop and velmit, "
                                  "not both flat")
                zero = next(p for p in res["scans"]["sizes"]["points"]
                            if p["bytes"] == 0)["programs"]
                harness.meets(self, zero["thread-loop"]["per_unit_ci95"][fig],
                              zero["velmit"]["per_unit_ci95"][fig],
                              f"the {fig} intervals a unit at 0 bytes of thread-loop and velmit")
        self.assertEqual(res["settings"]["own"], {
            "fork-loop": {"unit": "process", "command": str(self.fork)},
            "thread-loop": {"unit": "thread", "command": str(self.thread)}})
        self.assertIn("fork-loop", res["provenance"]["sha256"])
        self.assertIn("a process of fork-loop costs", r.stdout)
        self.assertIn("a thread of thread-loop", r.stdout)
        self.assertIn("fork-loop", (out / "results.html").read_text())


if __name__ == "__main__":
    unittest.main()
