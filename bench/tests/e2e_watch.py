"""bench/watch on real processes: a Python process of 500 MiB forking, then
spawning and starting threads, watched with --like, its own clock set
beside the watch's; what the watch costs its forks; the refusals; Ctrl-C
and a stop.

Every case that needs perf skips, saying why, where it is missing or the
user may not record tracepoints on every CPU.
"""

import html
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time
import unittest
from pathlib import Path

from bench.tests import harness
from bench.tests.harness import bound, command, scratch, wait_for

MIB = 1 << 20
NOBODY = 65534
WATCHING = "watch: watching process"
# A process holding SIZE MiB of private memory written; at a line on stdin
# it forks FORKS times, GAP s apart, timing each fork with its own clock,
# then spawns SPAWNS /bin/true and starts THREADS threads, one after
# another, and prints what it made as JSON. With FORKS 0 it forks every GAP
# s until its stdin closes, and prints each fork's start and time.
SUBJECT = r"""
import json, mmap, os, sys, threading, time
size, forks, spawns, threads, gap = (int(sys.argv[1]) << 20, int(sys.argv[2]),
                                     int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
m = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
for i in range(0, size, 4096):
    m[i] = 1
print("ready", flush=True)

def fork():
    began = time.monotonic_ns()
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    took = (time.monotonic_ns() - began) / 1e3
    os.waitpid(pid, 0)
    return pid, began, took

if forks == 0:
    import select
    timed = []
    while not select.select([sys.stdin], [], [], gap)[0]:
        timed.append(fork()[1:])
    print(json.dumps(timed), flush=True)
    sys.exit(0)
sys.stdin.readline()
made = {"fork": [], "spawn": [], "thread": []}
own = []
for _ in range(forks):
    pid, _, took = fork()
    made["fork"].append(pid)
    own.append(took)
    time.sleep(gap)
for _ in range(spawns):
    pid = os.posix_spawn("/bin/true", ["true"], {})
    made["spawn"].append(pid)
    os.waitpid(pid, 0)
for _ in range(threads):
    t = threading.Thread(target=lambda: made["thread"].append(threading.get_native_id()))
    t.start()
    t.join()
print(json.dumps({"own_us": own, "made": made}), flush=True)
"""


def unable():
    """Why perf cannot record here, or None."""
    if shutil.which("perf") is None:
        return "perf is missing (Debian: linux-perf)"
    from bench.kit.tools import Refusal
    from bench.trace import record
    try:
        record.check()
    except Refusal as e:
        return str(e)
    return None


def subject(*args, user=None):
    def become():
        if user is not None:
            os.setgroups([])
            os.setgid(user)
            os.setuid(user)
    p = subprocess.Popen([sys.executable if user is None else "/usr/bin/python3", "-c",
                          SUBJECT, *map(str, args)], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True, preexec_fn=become)
    assert p.stdout.readline() == "ready\n"
    return p


def watching(pid, *args):
    return subprocess.Popen([sys.executable, str(harness.BENCH / "watch"), str(pid),
                             *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def perf_files(folder):
    return sorted(p.name for p in Path(folder).iterdir() if p.name.startswith("perf"))


class Watched(unittest.TestCase):
    """One process and one watch of it, with --like, read by every case."""
    FORKS, SPAWNS, THREADS = 50, 5, 4

    @classmethod
    def setUpClass(cls):
        cls.why = unable()
        if cls.why:
            return
        cls.tmp = scratch()
        cls.out = Path(cls.tmp.name) / "watch"
        p = subject(500, cls.FORKS, cls.SPAWNS, cls.THREADS, 0.1)
        try:
            w = watching(p.pid, "--for", 20, "--out", cls.out, "--like", "--units", 10,
                         "--build", harness.BUILD)
            cls.said = wait_for(w, WATCHING)
            p.stdin.write("go\n")
            p.stdin.flush()
            cls.own = json.loads(p.stdout.readline())
            p.wait(60)
            cls.stdout, err = w.communicate(timeout=600)
            cls.stderr = cls.said + err
            cls.status = w.returncode
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        cls.res = json.loads((cls.out / "results.json").read_text()) if cls.status == 0 else None

    @classmethod
    def tearDownClass(cls):
        if not cls.why:
            cls.tmp.cleanup()

    def setUp(self):
        if self.why:
            self.skipTest(self.why)
        self.assertEqual(self.status, 0, self.stderr)

    def test_forks_counted_and_timed_as_the_process_times_them(self):
        fork = self.res["kinds"]["fork"]
        self.assertEqual(fork["count"], self.FORKS)
        own = statistics.median(self.own["own_us"])
        bound(self, fork["median_us"] / own, 0.9, 1.1,
              "the watch's median fork over the process's own")
        lo, hi = fork["ci95"]
        self.assertLessEqual(lo, fork["median_us"])
        self.assertLessEqual(fork["median_us"], hi)
        self.assertIn(f"Forks: {self.FORKS}, the median call ", self.stdout)

    def test_spawns_and_threads_each_as_their_kind_none_twice(self):
        # Each unit the process made, by the pid or tid it was given, and
        # none else: the watch's units by kind are the same sets.
        made = {k: sorted(v) for k, v in self.own["made"].items()}
        seen = {k: sorted(u["child"] for u in self.res["units"] if u["kind"] == k)
                for k in {u["kind"] for u in self.res["units"]}}
        self.assertEqual(seen, made)
        self.assertEqual(len(self.res["units"]), sum(len(v) for v in made.values()))
        self.assertEqual({k: f["count"] for k, f in self.res["kinds"].items()},
                         {k: len(v) for k, v in made.items()})
        self.assertTrue(all(u["until"] == "exec" for u in self.res["units"]
                            if u["kind"] == "spawn"))

    def test_the_process_that_exits_ends_the_window(self):
        self.assertEqual(self.res["ended"], "exited")
        self.assertLess(self.res["watched_s"], 20)
        self.assertNotIn("shape_end", self.res)
        self.assertIn("until it exited", self.stdout)
        self.assertEqual(perf_files(self.out), [])
        self.assertEqual(sorted(p.name for p in self.out.iterdir()),
                         ["results.html", "results.json", "results.md"])

    def test_the_replica_beside_each_kind(self):
        like = self.res["like"]
        self.assertEqual({k: r["program"] for k, r in like.items()},
                         {"fork": "drassel", "spawn": "drassel-spawn", "thread": "velmit"})
        for kind, r in like.items():
            with self.subTest(kind):
                self.assertEqual(len(r["calls_us"]), 10)
                self.assertGreater(r["ratio"], 0)
        self.assertRegex(self.stdout, r"The replica \(drassel, 10 units at the shape\): the "
                         r"median call [^\n]*; the call in place takes [0-9.]+x \(")
        md = (self.out / "results.md").read_text()
        self.assertIn("The replica (drassel-spawn", md)
        self.assertIn("the replica", (self.out / "results.html").read_text())


class Cost(unittest.TestCase):
    """The process's own forks, of 500 MiB, inside three windows and outside."""

    def test_the_watch_costs_the_forks_little(self):
        why = unable()
        if why:
            self.skipTest(why)
        p = subject(500, 0, 0, 0, 0.05)
        windows = []
        try:
            with scratch() as tmp:
                for i in range(3):
                    time.sleep(1.5)
                    r = command("watch", p.pid, "--for", 2, "--out", Path(tmp) / str(i),
                                build=False)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    res = json.loads((Path(tmp) / str(i) / "results.json").read_text())
                    windows.append((res["began_ns"], res["ended_ns"]))
                time.sleep(1.5)
            p.stdin.close()
            timed = json.loads(p.stdout.readline())
        finally:
            p.kill()
            p.wait()
        inside = [t for at, t in timed if any(a <= at <= b for a, b in windows)]
        outside = [t for at, t in timed if not any(a - 5e8 <= at <= b + 5e8
                                                   for a, b in windows)]
        self.assertGreaterEqual(min(len(inside), len(outside)), 20, (len(inside), len(outside)))
        bound(self, statistics.median(inside) / statistics.median(outside), 0.75, 1.3,
              "the process's median fork watched over unwatched")


class Refused(unittest.TestCase):
    """What bench/watch refuses: one line, status 2, nothing recorded."""

    def test_refusals(self):
        done = subprocess.Popen(["true"])
        done.wait()
        zombie = subprocess.Popen(["true"])
        mine = os.geteuid()
        with scratch() as tmp:
            # Where another user may make the folder it is refused before.
            os.chmod(tmp, 0o755)
            (Path(tmp) / "open").mkdir(mode=0o777)
            os.chmod(Path(tmp) / "open", 0o777)
            theirs = subject(1, 1, 0, 0, 0) if mine == 0 else None
            nobodys = subject(1, 1, 0, 0, 0, user=NOBODY) if mine == 0 else None
            (Path(tmp) / "a-file").write_text("")
            try:
                while "State:\tZ" not in Path(f"/proc/{zombie.pid}/status").read_text():
                    time.sleep(0.001)
                rows = [
                    ("gone", [done.pid], None, f"no process {done.pid}$"),
                    ("ended, not reaped", [zombie.pid], None,
                     f"process {zombie.pid} has ended and not yet been reaped"),
                    ("a kernel thread", [2], None, "process 2 is a kernel thread"),
                    ("not a process id", ["12ab"], None, "argument PID: not a process id"),
                    ("no window", [os.getpid(), "--for", "0"], None,
                     "argument --for: not a positive number of seconds: '0'"),
                    ("--out a file", [os.getpid()], None, "--out .*a-file is not a folder"),
                ]
                if mine == 0:
                    rows += [
                        ("another user's", [theirs.pid], NOBODY,
                         f"cannot read process {theirs.pid}: it runs as uid 0 and this as "
                         f"uid {NOBODY}"),
                        ("a user who may not record", [nobodys.pid], NOBODY,
                         "this user may not record tracepoints on every CPU: it is not root "
                         "and has no CAP_PERFMON, and kernel.perf_event_paranoid is")]
                else:
                    rows.append(("a user who may not record", [os.getpid()], None,
                                 "this user may not record tracepoints on every CPU"))
                for what, args, user, words in rows:
                    if what == "a user who may not record" and unable() is None and not user:
                        continue  # this user may record: nothing to refuse
                    with self.subTest(what):
                        out = Path(tmp) / ("a-file" if what == "--out a file" else "open"
                                           if user else what.replace(" ", "-"))
                        r = command("watch", *args, "--out", out, build=False, user=user,
                                    cwd=tmp)
                        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                        self.assertEqual(r.stdout, "")
                        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                        self.assertRegex(r.stderr, rf"^watch: {words}")
                        self.assertFalse(out.is_dir() and list(out.iterdir()), what)
            finally:
                zombie.wait()
                for p in (theirs, nobodys):
                    if p is not None:
                        p.kill()
                        p.wait()


class Stops(unittest.TestCase):
    """Ctrl-C ends the window and keeps what was seen; a stop leaves nothing."""

    def test_ctrl_c_and_a_stop(self):
        why = unable()
        if why:
            self.skipTest(why)
        p = subject(1, 0, 0, 0, 0.05)
        try:
            with scratch() as tmp:
                for signum, status in ((signal.SIGINT, 0), (signal.SIGTERM, 128 + 15)):
                    with self.subTest(signal.Signals(signum).name):
                        out = Path(tmp) / signal.Signals(signum).name
                        w = watching(p.pid, "--for", 20, "--out", out)
                        wait_for(w, WATCHING)
                        time.sleep(1)
                        w.send_signal(signum)
                        stdout, err = w.communicate(timeout=120)
                        self.assertEqual(w.returncode, status, err)
                        self.assertEqual(perf_files(out), [])
                        if signum == signal.SIGINT:
                            res = json.loads((out / "results.json").read_text())
                            self.assertEqual(res["ended"], "stopped")
                            self.assertGreater(res["kinds"]["fork"]["count"], 5)
                            self.assertIn("until Ctrl-C", stdout)
                        else:
                            self.assertFalse((out / "results.json").exists())
        finally:
            p.stdin.close()
            p.kill()
            p.wait()


class Reported(unittest.TestCase):
    """bench/report sets a watch beside compare runs (a real watch --like
    kept as a fixture), and alone refuses it."""

    def test_a_watch_beside_a_run(self):
        fixtures = Path(__file__).parent / "fixtures"
        with scratch() as tmp:
            r = command("report", fixtures / "all-cpus" / "results.json",
                        fixtures / "watch.json", "--out", Path(tmp) / "r", build=False)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("Process 21277, watched for 4.27 s, until it exited (20.0 s asked): "
                          "50 forks, 5 spawns, 4 threads.", r.stdout)
            for name in ("report.md", "report.html"):
                text = html.unescape((Path(tmp) / "r" / name).read_text())
                self.assertIn("Watched in place (bench/watch)", text)
                self.assertIn("process 21277's forks: the median call 15.0 ms (95% interval "
                              "14.5 to 15.4); drassel at its shape 19.4 ms (17.9 to 20.0)",
                              text)
            r = command("report", fixtures / "watch.json", "--out", Path(tmp) / "alone",
                        build=False)
            self.assertEqual((r.returncode, r.stdout), (2, ""))
            self.assertRegex(r.stderr, r"^report: only a watch's results: [^\n]*\n$")


if __name__ == "__main__":
    unittest.main()
