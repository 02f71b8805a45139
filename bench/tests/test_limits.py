"""Counts this machine cannot run are named by the limit they pass, each
limit judged on the tasks it counts."""

import tempfile
import unittest
from pathlib import Path

from bench.measure import limits
from bench.measure.limits import Machine, Tasks

ROOMY = [Tasks("kernel.pid_max", 4194304, 300), Tasks("kernel.threads-max", 192688, 300)]
PROGRAMS = ["velmit", "drassel-spawn"]


class Problem(unittest.TestCase):
    def test_each_limit_is_named_when_a_count_passes_it(self):
        cases = [
            ([], 65530, 1000, None),
            ([], 65530, 32000, None),
            ([], 65530, 40000, "vm.max_map_count is 65530"),
            ([Tasks("kernel.pid_max", 32768, 300)], 65530, 32500, "kernel.pid_max is 32768"),
            ([Tasks("kernel.threads-max", 5000, 300)], 65530, 10000,
             "kernel.threads-max is 5000"),
            ([Tasks("pids.max of /sys/fs/cgroup/pids/job", 2000, 12)], 65530, 5000,
             "pids.max of /sys/fs/cgroup/pids/job is 2000 with 12 in use"),
            ([Tasks("RLIMIT_NPROC", 1024, 0)], 65530, 1000, "RLIMIT_NPROC is 1024 with 0"),
            # A user with no task running has the whole limit, whatever the
            # machine runs for other users.
            ([Tasks("RLIMIT_NPROC", 1100, 3)], 65530, 1000, None),
            ([Tasks("RLIMIT_NPROC", 4096, 0)], 65530, 1000, None),
            # Unknown limits bound nothing.
            ([], None, 90000, None),
        ]
        for tasks, maps, count, words in cases:
            with self.subTest(tasks=tasks, count=count):
                why = limits.problem(count, PROGRAMS, Machine(maps, ROOMY + tasks))
                if words is None:
                    self.assertIsNone(why)
                else:
                    self.assertIn(words, why)
                    self.assertTrue(why.startswith(f"{count} units: "), why)
                    self.assertNotIn("\n", why)
                    # The run's own programs, not ones it does not hold.
                    self.assertNotIn("drassel ", why)
                    self.assertIn("velmit", why)

    def test_tasks_already_running_count_against_the_room(self):
        tight = [Tasks("kernel.pid_max", 2000, 500)]
        self.assertIsNone(limits.problem(1000, PROGRAMS, Machine(65530, tight)))
        busy = [Tasks("kernel.pid_max", 2000, 1500)]
        self.assertIn("with 1500 in use", limits.problem(1000, PROGRAMS, Machine(65530, busy)))

    def test_rlimit_nproc_counts_this_users_tasks_only(self):
        mine = limits.user_tasks()
        # This test's own process and threads, at least.
        self.assertGreaterEqual(mine, 1)
        nobody = limits.user_tasks(uid=2 ** 31 - 7)
        self.assertEqual(nobody, 0)


class CgroupPids(unittest.TestCase):
    def test_every_group_from_this_one_up_in_either_version(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            run = root / "user.slice" / "run"
            run.mkdir(parents=True)
            (run / "pids.max").write_text("4096\n")
            (run / "pids.current").write_text("7\n")
            # A parent's tighter limit binds too.
            (root / "user.slice" / "pids.max").write_text("900\n")
            (root / "user.slice" / "pids.current").write_text("850\n")
            (root / "pids" / "job").mkdir(parents=True)
            (root / "pids" / "job" / "pids.max").write_text("700\n")
            (root / "max").mkdir()
            (root / "max" / "pids.max").write_text("max\n")
            cases = [("0::/user.slice/run\n", [(run, 4096, 7), (run.parent, 900, 850)]),
                     ("12:memory:/x\n11:pids:/job\n1:name=systemd:/y\n",
                      [(root / "pids" / "job", 700, 0)]),
                     ("5:cpu,pids:/job\n", []),  # no such mount: unknown
                     ("0::/max\n", []),           # unlimited
                     ("garbage", [])]
            for text, expected in cases:
                with self.subTest(text=text):
                    self.assertEqual(limits.cgroup_pids(text, root), expected)
            tasks = [Tasks(f"pids.max of {f}", v, n)
                     for f, v, n in limits.cgroup_pids("0::/user.slice/run\n", root)]
            why = limits.problem(10, PROGRAMS, Machine(65530, tasks))
            self.assertIn(f"pids.max of {run.parent} is 900 with 850 in use", why)


if __name__ == "__main__":
    unittest.main()
