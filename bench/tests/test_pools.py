"""A pool's window read off its lines, on small fixtures: each run's marks
found by the library's window, a task's figures and the start apart, and
the refusal of a pool that marks some runs and not others."""

import unittest

from bench.kit.tools import Failure
from bench.scan import run, words


def library_line(began, ended, began_cpu):
    return {"window_ns": ended - began, "cpu_us": 99999, "began_ns": began, "ended_ns": ended,
            "began_cpu_us": began_cpu, "minflt": 7}


def mark(began, began_cpu, ended, ended_cpu):
    return {"began_ns": began, "began_cpu_us": began_cpu, "ended_ns": ended,
            "ended_cpu_us": ended_cpu}


class Pooled(unittest.TestCase):
    # Two runs: a parent (its CPU counted from the library's set-up) and
    # two workers each, in the order their lines were written.
    LINES = [library_line(1000, 9000, 500), library_line(20000, 29000, 600)]
    MARKS = [mark(1500, 40, 8000, 1040), mark(1200, 30, 8100, 530),
             mark(2000, 700, 7900, 2700),
             mark(21000, 50, 28000, 650), mark(22000, 800, 27500, 1800),
             mark(21500, 45, 28200, 445)]

    def test_a_task_window_from_the_last_begin_to_the_last_end_and_the_start_before(self):
        tasks, starts = run.pooled("mine", self.LINES, self.MARKS)
        self.assertEqual([t["window_ns"] for t in tasks], [8100 - 2000, 28200 - 22000])
        self.assertEqual([t["cpu_us"] for t in tasks],
                         [1000 + 500 + 2000, 600 + 1000 + 400])
        self.assertEqual([s["window_ns"] for s in starts], [2000 - 1000, 22000 - 20000])
        self.assertEqual([s["cpu_us"] for s in starts], [40 + 30 + 700 - 500,
                                                         50 + 800 + 45 - 600])
        # What the marks do not give stays the library's.
        self.assertEqual({t["minflt"] for t in tasks}, {7})

    def test_no_marks_is_a_way_that_is_not_a_pool(self):
        self.assertEqual(run.pooled("drassel", self.LINES, []), (self.LINES, None))

    def test_a_pool_that_marks_some_runs_only_is_refused(self):
        cases = {"a run without a line": self.MARKS[:3],
                 "a line in no run": [*self.MARKS, mark(50000, 1, 50001, 2)]}
        for case, marks in cases.items():
            with self.subTest(case), self.assertRaisesRegex(
                    Failure, r"mine marked its tasks' window in \d of 2 runs"):
                run.pooled("mine", self.LINES, marks)


class StartWords(unittest.TestCase):
    def test_a_start_grows_only_apart_by_the_practical_share(self):
        cases = [((1.0, 1.2), (2.0, 2.4), "grows with the parent"),
                 ((1.0, 1.2), (1.22, 1.3), "above it, by less than 5%"),
                 ((1.0, 1.2), (1.1, 1.3), "not told apart from it"),
                 ((2.0, 2.4), (1.0, 1.2), "falls as the parent grows"),
                 (None, (1.0, 1.2), "not told apart from it")]
        for small, big, said in cases:
            with self.subTest(small=small, big=big):
                self.assertEqual(words.start_apart(small, big, 0.05), said)


if __name__ == "__main__":
    unittest.main()
