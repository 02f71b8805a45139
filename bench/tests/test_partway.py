"""A program that goes wrong part way, at the level of the runs: named from
the round it did it in, every wait bounded, nothing it starts left running;
and each configuration's ending its own."""

import contextlib
import ctypes
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path
from types import SimpleNamespace

from bench.answer import words
from bench.measure import rounds, runner
from bench.profile import runs as profile_runs
from bench.measure.runner import Timing

FATAL = "(bad.c, 12): write: No space left on device"


def script(folder, name, text):
    path = Path(folder) / name
    path.write_text("#!/bin/sh\n" + text + "\n")
    path.chmod(0o755)
    return path


def running(pattern):
    return subprocess.run(["pgrep", "-f", pattern], capture_output=True, text=True).stdout


def subreaper_pen():
    """The pen where no cgroup can be made: the harness as child subreaper."""
    pen = runner.Pen()
    pen.made = True
    ctypes.CDLL(None, use_errno=True).prctl(36, 1)  # PR_SET_CHILD_SUBREAPER
    return pen


@unittest.skipUnless(shutil.which("hyperfine"), "no hyperfine")
class Rounds(unittest.TestCase):
    def test_the_failing_round_names_the_program_its_status_and_its_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            good = script(tmp, "good", "exit 0")
            bad = script(tmp, "bad", f"echo 'a line before' >&2; echo '{FATAL}' >&2; exit 3")
            commands = {"good": [good], "bad": [bad]}
            cpus = sorted(os.sched_getaffinity(0))
            with self.assertRaises(runner.PartWay) as e:
                runner.timed_round(commands, ["good", "bad"], 2, cpus, Path(tmp))
            self.assertEqual((e.exception.what, e.exception.line),
                             ("bad failed with status 3", FATAL))
            e.exception.round = 20
            self.assertEqual(e.exception.said(), f"bad failed with status 3 in round 20: {FATAL}")


class Waits(unittest.TestCase):
    """Every wait on a program is bounded, and whatever it started ends with
    it, in either pen."""

    def pens(self):
        yield "the run's cgroup, where one can be made", runner.Pen()
        yield "the harness as subreaper", subreaper_pen()

    def test_a_program_that_never_ends_or_leaves_one_behind(self):
        with tempfile.TemporaryDirectory() as tmp:
            sleeper = Path(tmp) / "sleeper"  # a sleep whose command line is the test's own
            shutil.copy(shutil.which("sleep"), sleeper)
            cases = [
                ("hang", f"setsid {sleeper} 1000 </dev/null >/dev/null 2>&1 &\n"
                 f"exec {sleeper} 1000",
                 "mine did not end within 1 s, the bound on a wait for it; it was ended, "
                 "with all it started"),
                # Gone once its child runs the sleeper, not while it is still
                # a fork of the script: that would be named as the script.
                ("leave", f"setsid {sleeper} 1000 </dev/null >/dev/null 2>&1 &\n"
                 f"until grep -q sleeper /proc/$!/cmdline 2>/dev/null; do :; done\nexit 0",
                 "mine left a process running after it ended: "),
                # As a fork bomb does, if a small one: many, each in a session of its own.
                ("many", f"i=0; while [ $i -lt 100 ]; do setsid {sleeper} 1000 </dev/null "
                 f">/dev/null 2>&1 & i=$((i+1)); done\nexec {sleeper} 1000",
                 "mine did not end within 1 s, the bound on a wait for it; it was ended, "
                 "with all it started"),
            ]
            for label, pen in self.pens():
                for how, text, said in cases:
                    with self.subTest(pen=label, how=how):
                        saved, runner.PEN = runner.PEN, pen
                        try:
                            prog = script(tmp, how, text)
                            t0 = time.monotonic()
                            with self.assertRaises(runner.Unruly) as e:
                                runner.run([prog], name="mine", bound=1)
                            self.assertLess(time.monotonic() - t0, 60)
                        finally:
                            runner.PEN = saved
                            pen.close()
                        self.assertTrue(str(e.exception).startswith(said), str(e.exception))
                        if how == "leave":
                            self.assertRegex(str(e.exception),
                                             rf": \d+ \((setsid )?{sleeper} 1000\); it was ended$")
                        self.assertEqual(running(str(sleeper)), "", "something of it still runs")

    def test_bounds_come_from_the_runs_own_figures(self):
        b = runner.Bounds()
        b.ends(100)
        self.assertEqual(b.of(["x"]), 100)  # a first run: the whole of --max-time
        self.assertEqual(b.of(["x"], expect=30), 300)  # or ten times a scan's judgement
        b.ends(5)
        self.assertEqual(b.of(["x"]), b.FLOOR_S)
        b.ran(["x"], 0.002)
        b.ran(["x"], 3.0)
        b.ran(["y"], 0.5)
        self.assertEqual(b.of(["x"]), 30.0)  # ten times its longest run
        self.assertEqual(b.of(["y"]), b.FLOOR_S)
        self.assertEqual(b.of_round([["x"], ["y"]], 2), 70.0)


    @unittest.skipUnless(shutil.which("strace") and shutil.which("perf"), "no strace or perf")
    def test_a_profiled_run_is_bounded_too(self):
        b = runner.BOUNDS
        saved = b.longest, b.budget, b.TRACED_FLOOR_S
        with tempfile.TemporaryDirectory() as tmp:
            sleeper = Path(tmp) / "sleeper"
            shutil.copy(shutil.which("sleep"), sleeper)
            prog = script(tmp, "hang", f"exec {sleeper} 1000")
            cpus = sorted(os.sched_getaffinity(0))[:1]
            ways = [("traced", lambda: profile_runs.trace(prog, cpus, Path(tmp)))]
            if os.geteuid() == 0:
                ways.append(("sampled", lambda: profile_runs.sample(prog, 1, cpus, Path(tmp))))
            try:
                b.longest, b.budget, b.TRACED_FLOOR_S = {}, 0.0, 1.0
                for how, way in ways:
                    with self.subTest(how=how):
                        t0 = time.monotonic()
                        with self.assertRaises(runner.Unruly) as e:
                            way()
                        self.assertLess(time.monotonic() - t0, 60)
                        self.assertTrue(str(e.exception).startswith(
                            "hang did not end within 1 s, the bound on a wait for it"),
                            str(e.exception))
                        self.assertEqual(running(str(sleeper)), "", "something of it still runs")
            finally:
                b.longest, b.budget, b.TRACED_FLOOR_S = saved

    def test_a_killed_runs_group_is_taken_away_by_the_next(self):
        probe = runner.Pen()
        probe.before()
        if probe.group is None:
            self.skipTest("no cgroup of a run's own can be made here")
        parent = probe.group.parent
        probe.close()
        # A pid no process has: past pid_max.
        dead = int(Path("/proc/sys/kernel/pid_max").read_text()) + 1
        sleeper = subprocess.Popen(["sleep", "1000"])
        stale, held = parent / f"bench-run-{dead}-0", parent / f"bench-run-{sleeper.pid}-0"
        try:
            stale.mkdir()
            held.mkdir()
            pen = runner.Pen()
            pen.before()
            pen.close()
            self.assertFalse(stale.exists(), "a dead harness's empty group was left")
            self.assertTrue(held.exists(), "a live process's group was taken")
        finally:
            sleeper.kill()
            sleeper.wait()
            for g in (stale, held):
                with contextlib.suppress(OSError):
                    g.rmdir()


def log_of(noise):
    """Twelve rounds of velmit and drassel, drassel 1.5x with this much noise."""
    log = rounds.RoundLog(["velmit", "drassel"])
    for k in range(12):
        wobble = 1 + noise * (k % 3 - 1) * (1 if k % 2 else -1)
        log.add({"velmit": Timing([0.01], 0.01, 0.005),
                 "drassel": Timing([0.015 * wobble], 0.015 * wobble, 0.0075 * wobble)}, 0.05)
    return log


class OwnEndings(unittest.TestCase):
    def test_each_count_measured_together_ends_by_its_own(self):
        usage = {"minor_faults_per_unit": 1.0, "voluntary_switches_per_unit": 0.0,
                 "involuntary_switches_per_unit": 0.0, "peak_rss_kb": 1000.0,
                 "accounted_runs": 3}
        settings = SimpleNamespace(precision=0.02, max_time=15, scanned=lambda: False)
        # (noise of its rounds, what ended the rounds of all, its own ending, in words)
        cases = [(0.001, "max-time", "precision", "within the ±2% target"),
                 (0.3, "max-time", "max-time", "--max-time 15 s ran out before the ±2% target"),
                 (0.001, "rounds", "rounds", "as --rounds asked"),
                 (0.001, "failed", "failed", "a program's failure ended them part way")]
        for noise, why, own, said in cases:
            with self.subTest(noise=noise, why=why):
                job = rounds.Job(commands={"velmit": ["v"], "drassel": ["d"]}, count=10,
                                 cpus=[0], pinned=False, scratch=Path("/tmp"),
                                 terms=rounds.Terms(precision=0.02, rounds=None, max_time=15,
                                                    runs=1, warmup=0))
                cfg = rounds.config_of(job, log_of(noise), {"velmit": usage, "drassel": usage},
                                       why, 40.0)
                self.assertEqual(cfg.ended_by, own)
                self.assertIn(said, words.ending(cfg, settings))


if __name__ == "__main__":
    unittest.main()
