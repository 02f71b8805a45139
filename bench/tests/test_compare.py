#!/usr/bin/env python3
"""bench/compare end to end, its argument errors, and a failing program.

Usage: test_compare.py BUILD_DIR   (the CMake build folder to use)
"""

import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

COMPARE = Path(__file__).resolve().parent / "compare"
BUILD = None


def compare(*args, build=None, limit_as=None):
    def limit():
        if limit_as:
            resource.setrlimit(resource.RLIMIT_AS, (limit_as, limit_as))
    return subprocess.run([sys.executable, str(COMPARE), "--build", str(build or BUILD), *args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          preexec_fn=limit, timeout=900)


class EndToEnd(unittest.TestCase):
    def test_one_round_with_counts_and_cpus(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = Path(tmp) / "out"
            r = compare("--rounds", "2", "--runs", "2", "--warmup", "0",
                        "--counts", "10,1000", "--cpus", "1,all", "--out", str(out))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("round 2/2", r.stdout)
            self.assertRegex(r.stdout, r"\na process costs \d+\.\d\dx a thread here "
                                       r"\(95% interval \d+\.\d\d-\d+\.\d\d\), \d+ CPUs?\n")
            self.assertIn("minor page faults", r.stdout)
            self.assertIn("one more thread cost", r.stdout)

            results = json.loads((out / "results.json").read_text())
            for name in ("velmit", "drassel"):
                p = results["programs"][name]
                for key in ("count", "median_s", "per_unit_us", "user_s", "sys_s",
                            "runs_s", "minor_faults_per_unit", "peak_rss_kb"):
                    self.assertIn(key, p, f"{name} lacks {key}")
                self.assertEqual(p["count"], 1000)
                self.assertEqual(len(p["runs_s"]), 4)  # 2 rounds of 2 runs
                self.assertAlmostEqual(p["per_unit_us"], p["median_s"] / 1000 * 1e6)
            lo, hi = results["ratio"]["ci95"]
            self.assertLessEqual(lo, results["ratio"]["median"])
            self.assertLessEqual(results["ratio"]["median"], hi)
            self.assertEqual(set(results["machine"]), {"cpus", "cpus_online", "kernel",
                                                       "cpu_model", "hyperfine"})
            self.assertEqual(sorted((c["count"], c["cpus"] == 1)
                                    for c in results["configs"]),
                             [(10, False), (10, True), (1000, False), (1000, True)])

            self.assertIn("| velmit | 1000 |", (out / "results.md").read_text())
            for chart in ("runs.svg", "counts.svg", "cpus.svg"):
                self.assertIn("<svg", (out / chart).read_text(), chart)


class BadArguments(unittest.TestCase):
    def test_are_refused_with_status_2_before_anything_runs(self):
        too_many = str(len(os.sched_getaffinity(0)) + 1)
        cases = [
            (["--rounds", "0"], "positive whole number"),
            (["--rounds", "many"], "positive whole number"),
            (["--counts", "10,-5"], "positive whole number"),
            (["--counts", "1.5"], "positive whole number"),
            (["--counts", "100001"], "over 100000"),
            (["--cpus", too_many], "CPUs asked for"),
            (["--cpus", "0"], "number of CPUs"),
            (["--cpus", "half"], "number of CPUs"),
            (["--frobnicate"], "unrecognized arguments"),
            (["stray"], "unrecognized arguments"),
        ]
        for args, words in cases:
            with self.subTest(args=args), tempfile.TemporaryDirectory() as tmp:
                build = Path(tmp) / "build"
                r = compare(*args, build=build)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("compare: "), r.stderr)
                self.assertIn(words, r.stderr)
                self.assertFalse(build.exists(), "something was built")

    def test_help(self):
        r = compare("--help")
        self.assertEqual(r.returncode, 0)
        for option in ("--rounds", "--counts", "--cpus", "--out"):
            self.assertIn(option, r.stdout)


class FailingProgram(unittest.TestCase):
    def test_stops_the_comparison_naming_the_program(self):
        # Under 300 MB of address space velmit cannot make its threads.
        with tempfile.TemporaryDirectory() as tmp:
            out = Path(tmp) / "out"
            r = compare("--rounds", "1", "--out", str(out), limit_as=300 << 20)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertRegex(r.stderr, r"^compare: velmit failed with status 1: "
                                       r"\(velmit\.cpp, \d+\): pthread_create: ")
            self.assertFalse((out / "results.json").exists(), "a failed run was timed")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD = Path(sys.argv.pop(1)).resolve()
    missing = [t for t in ("hyperfine", "gnuplot", "/usr/bin/time") if not shutil.which(t)]
    if missing and os.geteuid() != 0:
        print(f"skipped: {', '.join(missing)} missing and not root to install them")
        sys.exit(77)
    unittest.main(verbosity=2)
