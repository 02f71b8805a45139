"""--writes end to end: a writing parent's copies, per MiB written, beside a
plain C loop of the user's own that forks, writes the same pages and then
lets its child go, in the same rounds; and the requests it refuses. Each
way's faults as the library makes them are in ballast_check.py."""

import json
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

from bench.tests import harness
from bench.tests.harness import BENCH, compare, scratch

LOOPS = Path(__file__).resolve().parent / "loops"


@unittest.skipUnless(shutil.which("cc"), "no C compiler to build the loop with")
class Writes(unittest.TestCase):
    def test_the_slope_per_mib_written_is_the_loops(self):
        # 256 MiB written a unit is many times a fork's own cost, and the
        # slope plain; but on a busy machine a copy's cost goes by some 12%
        # from round to round, each program's apart: ten rounds hold the two
        # slopes' ratio within 10%, where six did not. A copy costs the same
        # whatever is held besides: 256 MiB held, not the 1 GiB of the
        # docs' run, whose set-up each run would pay four times over.
        with scratch() as tmp:
            loop = Path(tmp) / "fork-writes-loop"
            subprocess.run(["cc", "-O2", "-o", str(loop), str(LOOPS / "fork-writes-loop.c")],
                           check=True, capture_output=True)
            out = Path(tmp) / "scan"
            r = compare("--programs", "drassel", "--sizes", "256M", "--writes", "0,64M,256M",
                        "--rounds", "10", "--warmup", "0", "--program",
                        f"fork-writes-loop={loop}", "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            res = json.loads((out / "results.json").read_text())
            self.assertEqual(res["settings"]["writes"], [0, 64 << 20, 256 << 20])
            along = res["scans"]["writes"]
            self.assertEqual([(p["bytes"], p["writes"]) for p in along["points"]],
                             [(256 << 20, w) for w in (0, 64 << 20, 256 << 20)])
            cpu = along["fits"]["4k"]["cpu"]
            harness.bound(self, cpu["drassel"]["slope"] / cpu["fork-writes-loop"]["slope"],
                          0.9, 1.1, "drassel's CPU slope per MiB written over the loop's")
            self.assertIn("writes on 4 KiB pages: drassel pays for the pages its child shares",
                          r.stdout)
            self.assertIn(" per MiB written", r.stdout)
            self.assertIn("| 256 MiB, 4 KiB pages, 256 MiB written |",
                          (out / "results.md").read_text())
            self.assertIn("memory the parent writes after each start",
                          (out / "sizes.svg").read_text())


class Refusals(unittest.TestCase):
    def test_requests_that_cannot_be_met_are_one_line_and_status_2(self):
        for args, words in (
                (["--writes", "1M"], "--writes goes with --sizes"),
                (["--sizes", "0", "--writes", "1M"], "--writes goes with --sizes"),
                (["--sizes", "0,64M", "--writes", "0,128M"],
                 "--writes 128M: past the 64 MiB each program holds (the largest of --sizes)"),
                (["--sizes", "64M", "--writes", "8M", "--like", "1"],
                 "--writes and --like cannot go together"),
                (["--sizes", "64M", "--writes", "8M", "--programs", "drassel-forkserver",
                  "--server-like", "1"], "--writes and --server-like cannot go together"),
                (["--sizes", "64M", "--writes", "lots"], "not a size: 'lots'")):
            for command in ("compare", "fleet"):
                with self.subTest(args=args, command=command):
                    extra = ["inventory"] if command == "fleet" else []
                    r = harness.command(command, *extra, *args, build=command == "compare")
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(words, r.stderr)
                    self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)

    def test_no_other_run_preloads_the_writing_library(self):
        sys.path.insert(0, str(BENCH.parent))
        from bench.commands import request, scanning
        from bench.measure import build
        with scratch() as tmp:
            for args, more in ((["--sizes", "64M"], []),
                               (["--sizes", "64M", "--writes", "0"], ["libballast-writes.so"])):
                with self.subTest(args=args):
                    plan = request.parse([*args, "--build", str(Path(tmp) / "b")])
                    self.assertEqual(scanning.preloads(plan), more)
                    self.assertEqual(build.preload("/b", more).split(),
                                     ["/b/libballast.so", *(f"/b/{m}" for m in more)])


if __name__ == "__main__":
    unittest.main()
