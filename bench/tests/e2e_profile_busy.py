"""--profile on a busy machine: another drassel and busy loops on the CPUs it
samples. The samples must still add up to the sampled runs' own CPU time,
the other drassel's left out, at the headline and at a scan's size."""

import json
import os
import shutil
import signal
import subprocess
import unittest
from pathlib import Path

from bench.measure import build
from bench.model.programs import DEFAULT, DEFAULT_COUNT, lineup
from bench.tests import harness
from bench.tests.harness import compare, scratch

WITHIN = 0.10


class Neighbours:
    """A loop of another drassel, a copy of the build's under the same name,
    across the CPUs, and a busy loop on each; each loop in a session of its
    own, ended by its id."""

    def __init__(self, drassel, cpus, folder):
        other = Path(folder) / "other" / "drassel"
        other.parent.mkdir()
        shutil.copy2(drassel, other)
        self.runs = Path(folder) / "other" / "runs"
        cpu_list = ",".join(map(str, cpus))
        loops = [["taskset", "-c", cpu_list, "sh", "-c",
                  'while :; do "$0" >/dev/null && echo >>"$1"; done', other, self.runs]]
        loops += [["taskset", "-c", str(cpu), "sh", "-c", "while :; do :; done"]
                  for cpu in cpus]
        self.procs = [subprocess.Popen([str(a) for a in loop], stdin=subprocess.DEVNULL,
                                       start_new_session=True) for loop in loops]

    def other_runs(self):
        return len(self.runs.read_text().splitlines()) if self.runs.exists() else 0

    def end(self):
        for p in self.procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()


class BusyProfile(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("sampling the kernel on every CPU needs root")
        for tool in ("perf", "strace", "taskset"):
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} is missing (the tools fixture installs it as root)")
        self.cpus = sorted(os.sched_getaffinity(0))[:2]

    def profile_beside_neighbours(self, tmp, *args):
        folder = build.build(harness.BUILD, DEFAULT_COUNT, lineup(DEFAULT))
        out = Path(tmp) / "out"
        neighbours = Neighbours(folder / "drassel", self.cpus, tmp)
        try:
            r = compare("--rounds", "3", "--warmup", "0", "--cpus", str(len(self.cpus)),
                        "--profile", *args, "--out", out)
        finally:
            neighbours.end()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        harness.bound(self, neighbours.other_runs(), 11, None,
                      "the other drassel's runs beside the profile")
        return r, json.loads((out / "profile.json").read_text()), out

    def check_shares(self, programs, where):
        for name, p in programs.items():
            harness.bound(self, p["sampled_share_of_profiled"], 1 - WITHIN, 1 + WITHIN,
                          f"{name}{where}: the samples' share of the sampled runs' own CPU "
                          f"time ({p['samples']} samples)")
            self.assertGreater(p["samples"], 0, name)

    def test_the_samples_are_the_runs_own_beside_another_drassel(self):
        # One run for both: the headline's profile, and a scan's at its size.
        with scratch() as tmp:
            r, prof, out = self.profile_beside_neighbours(tmp, "--sizes", "0,32M")
            self.check_shares(prof["programs"], "")
            self.assertRegex(r.stdout, r"\nthe samples add up to .* \(within ±10%\)")
            for name, p in prof["programs"].items():
                stacks = (out / f"{name}.folded").read_text().splitlines()
                self.assertEqual(sum(int(s.rsplit(" ", 1)[1]) for s in stacks), p["samples"])
                maker, units = {"velmit": ("main thread", "threads"),
                                "drassel": ("parent", "children")}[name]
                for who in (maker, units):
                    self.assertGreater(sum(p["cpu_us_per_unit_by_who"][who].values()), 0,
                                       f"{name}: nothing spent by the {who}")
            # A fork is the parent's, a child's first steps the children's. The
            # parent has first steps of its own, once a run: the harness forked
            # it, so its own start is a new task's too, and on a loaded machine a
            # sample can fall in it. That start takes microseconds, so at most
            # one sample a run: no more than a period over the units.
            drassel = prof["programs"]["drassel"]
            by_who = drassel["cpu_us_per_unit_by_who"]
            self.assertIn("clone", by_who["parent"])
            own_start = prof["period_ns"] / 1e3 / (drassel.get("count") or prof["count"])
            harness.bound(self, by_who["parent"].get("new task start", 0), None,
                          own_start * 1.001, "the parent's own new task start, µs a unit "
                          "(more: a child's start was counted as the parent's)")
            sized = prof["sized"]
            self.assertEqual(sized["bytes"], 32 << 20)
            self.check_shares(sized["programs"], " at 32 MiB")
            self.assertRegex(r.stdout, r"\na thread there: .*CPU time in the units' window "
                                       r"\(within ±10%\)")


if __name__ == "__main__":
    unittest.main()
