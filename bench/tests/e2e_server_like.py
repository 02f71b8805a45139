"""bench/compare --server-like against a Python fork server's own forks.

A bare interpreter (python3 -IS: no site, none of the user's modules) is a
fork server: os.fork, a line from the child as a unit prints it, os._exit,
waitpid, one child at a time, as many as SPAWNCOST_UNITS says, timed by its
own clock (its CPU time and its children's, over the calls and the waits)
and written down a run at a time. Its shape, read by bench/shape from one
that waits before its first fork, is what drassel-forkserver's server
holds with --server-like; drassel-forkserver's CPU time a unit is then that
of a server of that size, set against the interpreter's forks. The
interpreter runs as a --program of the same bench/compare, so that both
are timed in the same rounds and the machine's drift falls on both alike:
on a busy machine, rounds apart differ by more than what is checked. CPU
time, since the server forks what is asked at once, the interpreter one
at a time, so that their running times differ by design; and on one CPU,
since across CPUs children that overlap cost more than one at a time, by
10% to 26% on a busy machine here, which is no cost of the server's size.
"""

import html
import json
import os
import statistics
import subprocess
import unittest
from pathlib import Path

from bench.like import replica, shapefile
from bench.like.shapefile import Descriptors
from bench.measure import build
from bench.model.programs import DEFAULT_COUNT
from bench.tests import harness
from bench.tests.harness import BENCH, compare, scratch
from bench.tests import e2e_like_refusals
from bench.tests.e2e_like import disk_folder

AGREE = 1.25  # the fork server's figure may be this far off the interpreter's forks

# Run with an argument, it says it is ready and waits for a line before
# its forks, so that its shape can be read there.
SERVER = r"""
import os, resource, sys
def cpu():
    return sum(r.ru_utime + r.ru_stime for r in (resource.getrusage(resource.RUSAGE_SELF),
                                                 resource.getrusage(resource.RUSAGE_CHILDREN)))
if sys.argv[1:]:
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    sys.stdin.readline()
n = int(os.environ.get("SPAWNCOST_UNITS", "1000"))
began = cpu()
for _ in range(n):
    pid = os.fork()
    if pid == 0:
        os.write(1, b"This is process %d\n" % os.getpid())
        os._exit(0)
    os.waitpid(pid, 0)
took = (cpu() - began) / n
with open(LOG, "a") as f:
    f.write(f"{took * 1e6:.1f}\n")
"""


def server_script(folder):
    """The interpreter's program, an executable of its own; and the file its
    runs write their forks' figure to, a line a run."""
    log, script = folder / "forks", folder / "pyserver"
    script.write_text(f"#!{os.path.realpath('/usr/bin/python3')} -IS\nLOG = {str(log)!r}\n"
                      + SERVER)
    script.chmod(0o755)
    return script, log


class ServerLike(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tmp = scratch()
        cls.addClassCleanup(tmp.cleanup)
        cls.dir = disk_folder(Path(tmp.name))
        cls.script, cls.log = server_script(cls.dir)
        cls.shape_file = cls.dir / "bare.json"
        waiting = subprocess.Popen([cls.script, "wait"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        try:
            line = waiting.stdout.readline()
            if line != "ready\n":
                raise AssertionError(f"the interpreter never got ready: {line!r}")
            r = subprocess.run([str(BENCH / "shape"), str(waiting.pid),
                                "--out", str(cls.shape_file)], capture_output=True,
                               text=True, timeout=120)
        finally:
            waiting.kill()
            waiting.wait()
        if r.returncode:
            raise AssertionError(f"bench/shape: {r.stderr}")
        cls.shape = shapefile.load(cls.shape_file)
        cls.log.unlink(missing_ok=True)
        cls.out = cls.dir / "out"
        cls.ran = compare("--server-like", cls.shape_file, "--programs", "drassel-forkserver",
                          "--program", f"pyserver={cls.script}", "--cpus", "1",
                          "--rounds", "10", "--warmup", "0", "--out", cls.out)

    def test_the_fork_server_at_a_bare_interpreter_shape_forks_as_the_interpreter(self):
        r = self.ran
        self.assertEqual(r.returncode, 0, r.stderr)
        res = json.loads((self.out / "results.json").read_text())
        self.assertEqual(res["server_shape"]["digest"], self.shape.digest)
        self.assertEqual(res["settings"]["server_like"], str(self.shape_file))
        ours = res["programs"]["drassel-forkserver"]["per_unit"]["cpu"]
        real = [float(x) for x in self.log.read_text().split()]
        # Every round's run, and the checks' before them.
        self.assertGreater(len(real), 10)
        harness.bound(self, ours / statistics.median(real), 1 / AGREE, AGREE,
                      f"drassel-forkserver's CPU time a unit with its server at a bare "
                      f"interpreter's shape, {ours:.0f} µs, over the interpreter's own forks' "
                      f"{statistics.median(real):.0f} µs (runs: {[round(x) for x in real]})")
        said = f"drassel-forkserver's server held the shape of process {self.shape.read.pid} ("
        for name, text in (("stdout", r.stdout), ("results.md", (self.out / "results.md")
                                                  .read_text()),
                           ("results.html", html.unescape((self.out / "results.html")
                                                          .read_text()))):
            self.assertTrue(said in text, f"{name} does not say {said!r}")
        harness.answer_alone(self, r, self.out)

    def test_the_server_holds_the_shape_and_the_parent_what_it_would(self):
        """The library's own line, from a run of drassel-forkserver as the
        headline ran it: the parent holds nothing, its server the replica,
        whose set-up is left out of the parent's window."""
        folder = build.folder_for(harness.BUILD, DEFAULT_COUNT)
        form, files = self.dir / "server.form", self.dir / "server-files"
        files.mkdir(exist_ok=True)
        form.write_text(replica.form(self.shape))
        report = self.dir / "lines"
        env = dict(os.environ, LD_PRELOAD=str(folder / build.LIBRARY),
                   BALLAST_REPORT=str(report), BALLAST_SERVER_SHAPE=str(form),
                   BALLAST_SERVER_FILES=str(files))
        got = subprocess.run([folder / "drassel-forkserver"], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=120)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(got.stdout.count("\n"), DEFAULT_COUNT)
        line = dict(pair.split("=") for pair in report.read_text().split())
        self.assertEqual(line["rss_kb"], "0")
        resident_kb = self.shape.totals.resident // 1024
        harness.bound(self, int(line["server_kb"]), 0.9 * resident_kb, 1.1 * resident_kb,
                      f"the server's replica's resident KiB, against the shape's "
                      f"{resident_kb}")
        self.assertFalse((self.dir / "lines.server").exists(), "the server's note is left")
        self.assertEqual(os.listdir(files), [], "the replica's file is unnamed")


class Refused(unittest.TestCase):
    """Up front, in one line, status 2, before anything is built."""

    def test_refusals(self):
        with scratch() as tmp:
            shape, far = f"{tmp}/shape.json", f"{tmp}/far.json"
            with open(shape, "w") as f:
                f.write("{}")
            # A shape --like refuses, refused the same for the server.
            with open(far, "w") as f:
                f.write(shapefile.text(e2e_like_refusals.shape(
                    descriptors=Descriptors(3, 10 ** 9, 0))))
            cases = [
                (["--server-like", far, "--programs", "drassel-forkserver"],
                 "--server-like: the shape's highest descriptor, 1000000000: past "),
                (["--server-like", shape, "--programs", "drassel"],
                 "--server-like gives a fork server's server a shape: it goes with --programs "
                 "drassel-forkserver (or all)"),
                (["--server-like", f"{tmp}/none.json", "--programs", "drassel-forkserver"],
                 f"--server-like {tmp}/none.json: neither a process id nor a file"),
                (["--server-like", " ", "--programs", "drassel-forkserver"],
                 "an empty --server-like: give a process id or a shape file"),
                (["--server-like", shape, "--programs", "drassel-forkserver"],
                 "--server-like "),
            ]
            for args, words in cases:
                with self.subTest(args=args):
                    r = compare(*args, "--out", f"{tmp}/out", build=Path(tmp) / "build")
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertIn(words, r.stderr)
                    for made in ("out", "build"):
                        self.assertFalse(os.path.exists(f"{tmp}/{made}"), f"{made} was made")


if __name__ == "__main__":
    unittest.main()
