"""bench/watch's pieces on small fixtures: perf script's records read into
units, each kind from the kernel's flags, a call counted once; the figures'
intervals; the tracepoints' checks on a folder of events; the layout read
back as written."""

import os
import random
import tempfile
import unittest
from pathlib import Path

from bench.measure import stats
from bench.model import files
from bench.model import watch as layout
from bench.trace import record, units

W = 4000  # the watched process
# What perf script -F pid,tid,time,event,trace --ns prints, cut to what is read.
LINES = """\
 4000/4000  100.000000000:   syscalls:sys_enter_clone: clone_flags: 0x01200011, newsp: 0x0
 4000/4000  100.000900000:          task:task_newtask: pid=4100 comm=p clone_flags=1200000 oom_score_adj=0
 4000/4000  100.001000000:    syscalls:sys_exit_clone: 0x1004
 4000/4000  100.001500000: exceptions:page_fault_user: address=0x1 ip=0x2 error_code=0x7
 4000/4000  100.009000000: exceptions:page_fault_user: address=0x1 ip=0x2 error_code=0x7
 4000/4000  100.012000000: exceptions:page_fault_user: address=0x1 ip=0x2 error_code=0x7
 4100/4100  100.002000000:   sched:sched_process_exit: comm=p pid=4100 prio=120 group_dead=true
 4000/4001  100.100000000:  syscalls:sys_enter_clone3: uargs: 0x7ffd, size: 0x58
 4000/4001  100.100020000:          task:task_newtask: pid=4101 comm=p clone_flags=4100 oom_score_adj=0
 4101/4101  100.100100000:  syscalls:sys_enter_execve: filename: 0x1
 4101/4101  100.100200000:   syscalls:sys_exit_execve: 0xfffffffffffffffe
 4101/4101  100.100300000:  syscalls:sys_enter_execve: filename: 0x1
 4101/4101  100.100600000:   sched:sched_process_exec: filename=/bin/true pid=4101 old_pid=4101
 4000/4001  100.100650000:   syscalls:sys_exit_clone3: 0x1005
 4101/4101  100.100700000:   syscalls:sys_exit_execve: 0x0
 4000/4000  100.200000000:  syscalls:sys_enter_clone3: uargs: 0x7ffd, size: 0x58
 4000/4000  100.200030000:          task:task_newtask: pid=4102 comm=p clone_flags=3d0f00 oom_score_adj=0
 4000/4000  100.200040000:   syscalls:sys_exit_clone3: 0x1006
 4000/4102  100.200050000:   syscalls:sys_exit_clone3: 0x0
 4000/4102  100.200500000:  syscalls:sys_enter_clone: clone_flags: 0x00000111, newsp: 0x0
 4000/4102  100.200520000:          task:task_newtask: pid=4103 comm=p clone_flags=100 oom_score_adj=0
 4000/4102  100.200600000:    syscalls:sys_exit_clone: 0x1007
 4000/4102  100.300000000:   sched:sched_process_exit: comm=p pid=4102 prio=120 group_dead=false
 4000/4000  100.400000000:   syscalls:sys_enter_fork:
 4000/4000  100.400100000:    syscalls:sys_exit_fork: 0xfffffffffffffff5
 4000/4000  100.500000000:   syscalls:sys_exit_vfork: 0x1008
 4100/4100  100.600000000:   syscalls:sys_enter_clone: clone_flags: 0x01200011, newsp: 0x0
 4100/4100  100.600100000:          task:task_newtask: pid=4200 comm=p clone_flags=1200000 oom_score_adj=0
 4100/4100  100.600200000:    syscalls:sys_exit_clone: 0x1068
 5000/5000  100.700000000:   syscalls:sys_enter_clone: clone_flags: 0x01200011, newsp: 0x0
 5000/5000  100.700100000:          task:task_newtask: pid=5100 comm=q clone_flags=1200000 oom_score_adj=0
 5000/5000  100.700200000:    syscalls:sys_exit_clone: 0x13ec
 4000/4000  100.800000000:   syscalls:sys_enter_clone: clone_flags: 0x01200011, newsp: 0x0
not a record at all
"""


class Reading(unittest.TestCase):
    def setUp(self):
        self.seen = units.read(LINES.splitlines(), W)

    def test_each_call_once_as_its_kind(self):
        # A failed fork, a return with no entry seen (begun before the
        # recording), one not returned by its end, another process's call and
        # a child's own call are no units of the watched process's; nor is a
        # new thread's own return of 0.
        got = [(u.kind, u.call, u.tid, u.child) for u in self.seen]
        self.assertEqual(got, [("fork", "clone", 4000, 4100), ("spawn", "clone3", 4001, 4101),
                               ("thread", "clone3", 4000, 4102),
                               ("shared", "clone", 4102, 4103)])

    def test_times(self):
        fork, spawn, thread, shared = self.seen
        for what, u, call, child, until in [
                ("fork", fork, 1000.0, 1100.0, "exit"),
                # A vfork's child execs before the call returns: followed from the new task.
                ("spawn", spawn, 650.0, 580.0, "exec"),
                ("thread", thread, 40.0, 99970.0, "exit"),
                ("shared", shared, 100.0, None, None)]:
            with self.subTest(what):
                self.assertAlmostEqual(u.call_us, call, places=3)
                if child is None:
                    self.assertIsNone(u.child_us)
                else:
                    self.assertAlmostEqual(u.child_us, child, places=3)
                self.assertEqual(u.until, until)
        # The exec that failed (a path tried first) is not the child's exec.
        self.assertAlmostEqual(spawn.exec_us, 400.0, places=3)
        self.assertIsNone(fork.exec_us)

    def test_faults_in_the_ten_ms_after(self):
        # At 1.5 and 9 ms after the fork's return, not at 12 ms.
        self.assertEqual(self.seen[0].faults, 2)
        self.assertEqual([u.faults for u in units.read(LINES.splitlines(), W, faults=False)],
                         [None] * 4)

    def test_since(self):
        later = units.read(LINES.splitlines(), W, since=100_150_000_000)
        self.assertEqual([u.child for u in later], [4102, 4103])

    def test_kinds_from_the_flags(self):
        for flags, kind in [(0x1200011, "fork"), (0x4111, "spawn"), (0x100 | 0x4000, "spawn"),
                            (0x100, "shared"), (0x3d0f00, "thread"), (0x4000, "fork")]:
            with self.subTest(flags=hex(flags)):
                self.assertEqual(units.kind_of(flags), kind)


class Figures(unittest.TestCase):
    def test_median_interval_from_order_statistics(self):
        self.assertEqual(stats.median_interval([5, 1, 3, 2, 4]), (3, None))
        # Six values: the widest interval, the least and the most, holds
        # the median 31/32 of the time.
        self.assertEqual(stats.median_interval([6, 1, 5, 2, 4, 3]), (3.5, (1, 6)))
        median, (lo, hi) = stats.median_interval(list(range(1, 101)))
        self.assertEqual((median, lo, hi), (50.5, 40, 61))

    def test_median_interval_holds_the_median(self):
        rng = random.Random(7)
        held = sum(lo <= 1.0 <= hi for lo, hi in (
            stats.median_interval([rng.lognormvariate(0, 1) for _ in range(25)])[1]
            for _ in range(400)))
        self.assertGreaterEqual(held / 400, 0.93)

    def test_ratio_of_two_samples(self):
        xs = [10 + i * 0.1 for i in range(20)]
        ratio, (lo, hi) = stats.ratio_of_samples([x * 1.5 for x in xs], xs)
        self.assertAlmostEqual(ratio, 1.5)
        self.assertLess(lo, 1.5)
        self.assertGreater(hi, 1.5)
        self.assertEqual(stats.ratio_of_samples([1, 2], [1, 2, 3, 4, 5, 6])[1], None)

    def test_each_kind_in_its_order(self):
        seen = units.read(LINES.splitlines(), W)
        kinds = units.figures_by_kind(seen)
        self.assertEqual(list(kinds), ["fork", "spawn", "shared", "thread"])
        self.assertEqual(kinds["fork"].count, 1)
        self.assertIsNone(kinds["fork"].ci95)


class Tracepoints(unittest.TestCase):
    def test_what_the_kernel_offers(self):
        with tempfile.TemporaryDirectory() as tmp:
            events = Path(tmp)
            for name in record.STARTS[1:]:
                (events / name.replace(":", "/")).mkdir(parents=True)
            self.assertEqual(record.missing(events), ([record.STARTS[0]], False))
            (events / record.STARTS[0].replace(":", "/")).mkdir(parents=True)
            (events / record.FAULTS.replace(":", "/")).mkdir(parents=True)
            self.assertEqual(record.missing(events), ([], True))
            self.assertEqual(record.missing(events / "none"), (list(record.STARTS), False))

    def test_the_faults_filter(self):
        self.assertEqual(record.faults_filter([12, 3]), "common_pid == 3 || common_pid == 12")
        self.assertIsNone(record.faults_filter(range(1, record.MOST_FILTERED + 2)))
        self.assertIsNone(record.faults_filter([]))


class Layout(unittest.TestCase):
    def test_read_back_as_written(self):
        from bench.commands import shape as shape_command
        shape = shape_command.take(os.getpid())
        seen = units.read(LINES.splitlines(), W)
        w = layout.Watch(schema=layout.SCHEMA, note=layout.NOTE, pid=W,
                         started="2027-01-01T00:00:00Z", asked_s=30.0, watched_s=1.0,
                         ended="exited", began_ns=1, ended_ns=2, faults_counted=True,
                         kernel=os.uname().release, shape=shape,
                         units=[units.filed(u) for u in seen],
                         kinds=units.figures_by_kind(seen))
        back = files.record(layout.Watch, files.json_bounded(files.text(w), "results.json"),
                            "results.json")
        self.assertEqual(back, w)

    def test_the_fields_page_is_made_from_the_model(self):
        doc = Path(__file__).resolve().parents[2] / "docs" / "watch.md"
        self.assertEqual(doc.read_text(), layout.describe(doc.read_text()),
                         "docs/watch.md's fields are stale: python3 -m bench.model.watch "
                         "docs/watch.md")


if __name__ == "__main__":
    unittest.main()
