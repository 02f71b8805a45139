"""bench/compare --like against a real process of known shape.

A Python interpreter holds private memory, a shared file mapping it wrote,
a file mapped and read, idle threads and open files, and times its own
forks (os.fork, os._exit, waitpid: its CPU time and its children's, a child
at a time); a bare interpreter does the same. What the shape adds to a
fork, the interpreter's over the bare one's, is set against what --like
says the shape adds over the 0-byte point. CPU time: drassel forks all its
children first, the interpreter one at a time, so that their running times
differ by design. Every round has a new interpreter and a new bare one,
since one process's forks keep their cost all its life and two alike
differ by as much as a third; half the rounds come before bench/compare
and half after, so that the machine's drift over its run falls on both
sides alike. The figures on a quiet machine are in docs/like.md; here they
are checked loosely, since the machine is busy.
"""

import json
import statistics
import subprocess
import sys
import unittest
from pathlib import Path

from bench.like import shapefile
from bench.tests import harness
from bench.tests.harness import BENCH, compare, scratch
from bench.tests.e2e_hostile import cgroup_of_own
from bench.tests.replica_benchmark import SUBJECT

MIB = 1 << 20
SIZES = dict(private=256 * MIB, shared=256 * MIB, read=128 * MIB, threads=4, files=200)
FORKS = 40
ROUNDS = 3  # of the real process's forks, before bench/compare and again after
AGREE = 1.6  # what --like says may be this far off the real forks, either way, here
AGREE_PARTS = 2.0  # and where it extrapolates from parts of the shape, four times out
# The replica is about 650 MiB resident: in this, the whole shape and its half do not fit.
CGROUP = 400 << 20
SMALL = 96 << 20  # and in this not even its eighth
FLAT = 0.15  # posix_spawn and the shared clone: at most this share of a fork's growth


class Subject:
    """An interpreter of a shape (or a bare one) that forks when asked."""

    def __init__(self, folder, private=0, shared=0, read=0, threads=0, files=0):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", SUBJECT, str(folder), str(private), str(shared), str(read),
             str(threads), str(files), "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True)
        line = self.proc.stdout.readline()
        if line != "ready\n":
            self.close()
            raise AssertionError(f"the interpreter never got ready: {line!r}")

    def fork_us(self, n=FORKS):
        """Its CPU time and its children's a fork, in µs."""
        self.proc.stdin.write(f"one {n}\n")
        self.proc.stdin.flush()
        return float(self.proc.stdout.readline())

    def close(self):
        if self.proc.stdin:
            self.proc.stdin.close()
        self.proc.wait(timeout=60)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def disk_folder(tmp):
    """The subject's files on a disk, as the replica's are: its shared
    mapping of a file on tmpfs would be shared memory instead."""
    kind = subprocess.run(["stat", "-f", "-c", "%T", str(tmp)], capture_output=True,
                          text=True).stdout.strip()
    if kind in ("tmpfs", "ramfs"):
        raise unittest.SkipTest(f"the temporary folder {tmp} is {kind}, not on a disk")
    return tmp


def own_forks(tmp, files):
    """What the shape adds to the process's own forks over a bare
    interpreter's, a new pair of them a round."""
    real = []
    for _ in range(ROUNDS):
        with Subject(files, **SIZES) as subject, Subject(tmp) as bare:
            real.append(subject.fork_us() - bare.fork_us())
    return real


class Like(unittest.TestCase):
    """One subject's shape serves both runs, and the rounds of its own forks
    made after one run are the next run's rounds before it."""

    @classmethod
    def setUpClass(cls):
        tmp = scratch()
        cls.addClassCleanup(tmp.cleanup)
        cls.dir = disk_folder(Path(tmp.name))
        cls.files = cls.dir / "subject"
        cls.files.mkdir()
        cls.shape_file = cls.dir / "shape.json"
        with Subject(cls.files, **SIZES) as subject:
            r = subprocess.run([sys.executable, str(BENCH / "shape"), str(subject.proc.pid),
                                "--out", str(cls.shape_file)], capture_output=True,
                               text=True, timeout=120)
        if r.returncode:
            raise AssertionError(f"bench/shape: {r.stderr}")
        cls.shape = shapefile.load(cls.shape_file)
        cls.latest = own_forks(cls.dir, cls.files)

    def real_forks_around(self, run):
        """run()'s result, and the process's own forks in the rounds just
        before it and in new ones after."""
        before = type(self).latest
        result = run()
        after = type(self).latest = own_forks(self.dir, self.files)
        return result, before + after

    def test_what_the_shape_adds_agrees_with_the_process_own_forks(self):
        shape, out = self.shape, self.dir / "whole"
        r, real = self.real_forks_around(lambda: compare(
            "--like", self.shape_file, "--programs", "drassel,drassel-spawn,drassel-shared",
            "--rounds", "6", "--warmup", "0", "--quiet", "--out", out))
        self.assertEqual(r.returncode, 0, r.stderr)
        res = json.loads((out / "results.json").read_text())
        like = res["like"]
        self.assertEqual(like["shape"]["digest"], shape.digest)
        self.assertEqual(like["point"]["shape"], shape.digest)
        self.assertEqual(res["settings"]["like"], str(self.shape_file))
        for prog in like["point"]["programs"].values():
            # Every resident page of the shape, the kernel's own mappings
            # left out, and its threads' and descriptors' count.
            self.assertGreaterEqual(prog["maps"], shape.totals.mappings - 8)
            self.assertGreaterEqual(prog["fds"], shape.descriptors.open)
        adds = like["adds"]
        fork, real_fork = adds["drassel"]["cpu"], statistics.median(real)
        harness.bound(self, fork / real_fork, 1 / AGREE, AGREE,
                      f"what --like says the shape adds to a fork, {fork:.0f} µs, over the "
                      f"process's own forks' {real_fork:.0f} µs "
                      f"(rounds: {[round(x) for x in real]})")
        for flat in ("drassel-spawn", "drassel-shared"):
            harness.bound(self, adds[flat]["cpu"], None, FLAT * fork,
                          f"what the shape adds to {flat}'s unit, in µs ({adds[flat]}), "
                          f"against {FLAT:.0%} of what it adds to a fork")
        words = f"at the shape of process {shape.read.pid} ("
        self.assertIn(words, r.stdout)
        self.assertIn("what the shape adds to a unit's CPU time over the 0-byte point",
                      r.stdout)
        for name in ("results.md", "results.html"):
            self.assertIn(words, (out / name).read_text(), name)

    def test_a_shape_bigger_than_the_cgroup_in_parts(self):
        """The run in a cgroup the shape does not fit, the real process outside it."""
        with cgroup_of_own(self, "memory", ("memory.max", "memory.limit_in_bytes"),
                           CGROUP) as (procs, limit):
            out = self.dir / "parts"
            # A line through 1/8 and 1/4 carried to the whole shape multiplies
            # each round's error: more rounds than at the whole shape.
            r, real = self.real_forks_around(lambda: compare(
                "--like", self.shape_file, "--programs", "drassel,drassel-spawn",
                "--rounds", "12", "--warmup", "0", "--quiet", "--out", out, cgroup=procs))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertNotIn("OOM kill", r.stdout + r.stderr)
            for name in ("memory.events", "memory.oom_control"):  # v2, v1
                counts = procs.parent / name
                for line in counts.read_text().splitlines() if counts.exists() else ():
                    key, _, value = line.partition(" ")
                    if key == "oom_kill":
                        self.assertEqual(value.strip(), "0", f"{counts}: an OOM kill")
            like = json.loads((out / "results.json").read_text())["like"]
            self.assertNotIn("point", like)
            shares = [p["part"] for p in like["parts"]]
            self.assertTrue(len(shares) >= 2 and shares == sorted(shares) and shares[-1] < 1,
                            shares)
            said = f"extrapolated from {len(shares)} parts of the shape ("
            for text in (r.stdout, (out / "results.md").read_text(),
                         (out / "results.html").read_text()):
                self.assertIn(said, text)
            # Where not even an eighth fits, refused before anything is timed.
            limit.write_text(f"{SMALL}\n")
            small = compare("--like", self.shape_file, "--out", self.dir / "small",
                            cgroup=procs)
            self.assertEqual(small.returncode, 2, small.stderr)
            self.assertEqual(len(small.stderr.splitlines()), 1, small.stderr)
            self.assertIn("--like: not even 1/8 of the shape's memory fits", small.stderr)
            self.assertFalse((self.dir / "small").exists())
            fork, real_fork = like["adds"]["drassel"]["cpu"], statistics.median(real)
            harness.bound(self, fork / real_fork, 1 / AGREE_PARTS, AGREE_PARTS,
                          f"what --like extrapolates the shape adds to a fork, {fork:.0f} µs "
                          f"({like['adds_ci95']['drassel']['cpu']}), over the process's own "
                          f"forks' {real_fork:.0f} µs ({[round(x) for x in real]})")


if __name__ == "__main__":
    unittest.main()
