"""--profile end to end: where a unit's cost goes, its figures against the
runs' own CPU time within ±10%, so that it runs with the CPUs to itself;
and its refusal where perf cannot sample."""

import json
import os
import unittest
from pathlib import Path

from bench.tests import harness
from bench.tests.harness import compare, scratch


class Profile(unittest.TestCase):
    def test_where_the_cost_goes_for_both_programs(self):
        if os.geteuid() != 0:
            self.skipTest("sampling the kernel on every CPU needs root")
        with scratch() as tmp:
            out = Path(tmp) / "out"
            # One CPU: each time a short thread leaves a CPU idle, the CPU time the
            # kernel reports runs past the scheduler's record (docs/profile.md):
            # velmit's samples read 87-92% of it on two CPUs here, 103-105% on one.
            r = compare("--rounds", "6", "--warmup", "1", "--cpus", "1", "--profile", "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            for f in ("profile.json", "breakdown.svg", "flame-velmit.svg", "flame-drassel.svg",
                      "velmit.folded", "drassel.folded", "results.html"):
                self.assertTrue((out / f).is_file(), f)
            prof = json.loads((out / "profile.json").read_text())
            once = {"velmit": ["clone3"], "drassel": ["clone", "wait4", "write"]}
            for name, calls in once.items():
                p = prof["programs"][name]
                for call in calls:
                    self.assertEqual(round(p["syscalls_per_unit"][call], 2), 1.00,
                                     f"{name} {call}")
                # Like with like: the samples against the sampled runs' own CPU time.
                share = sum(p["cpu_us_per_unit"].values()) / p["profiled_cpu_us_per_unit"]
                self.assertAlmostEqual(share, p["sampled_share_of_profiled"])
                harness.bound(self, share, 0.90, 1.10,
                              f"{name}: the samples' share of the sampled runs' CPU time")
                self.assertGreater(p["samples"], 500, name)
                self.assertEqual(set(p["cpu_us_per_unit_by_who"]),
                                 {"velmit": {"main thread", "threads"},
                                  "drassel": {"parent", "children"}}[name])
                lines = (out / f"{name}.folded").read_text().splitlines()
                self.assertEqual(sum(int(line.rsplit(" ", 1)[1]) for line in lines),
                                 p["samples"])
            self.assertIn("\nprofile: a process takes ", r.stdout)
            self.assertRegex(r.stdout, r"system calls a thread: [\d.]+ \(clone3 1\.00;")
            self.assertRegex(r.stdout, r"system calls a process: [\d.]+ \(clone 1\.00, "
                                       r"wait4 1\.00, write 1\.00;")
            self.assertIn("(within ±10%)", r.stdout)
            self.assertIn("Where the cost goes", (out / "results.html").read_text())
            # The profile's lines are the answer's too: results.md holds them.
            harness.answer_alone(self, r, out)

    def test_refused_where_perf_cannot_sample(self):
        paranoid = int(Path("/proc/sys/kernel/perf_event_paranoid").read_text())
        if os.geteuid() != 0 or paranoid < 1:
            self.skipTest("needs root to run as nobody, and perf_event_paranoid of 1 or more")
        with scratch() as tmp:
            os.chmod(tmp, 0o777)
            out = Path(tmp) / "out"
            r = compare("--rounds", "1", "--profile", "--out", out, user=65534)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertEqual(r.stderr, "compare: --profile cannot sample the kernel: "
                             f"kernel.perf_event_paranoid is {paranoid}; run as root, or "
                             "allow it with 'sysctl kernel.perf_event_paranoid=0'\n")
            self.assertNotIn("round", r.stdout, "it timed before refusing")
            self.assertEqual(list(Path(tmp).iterdir()), [], "something was written")


if __name__ == "__main__":
    unittest.main()
