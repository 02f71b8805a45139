"""Counts this machine cannot run are named by the limit they pass."""

import unittest

from bench.measure import limits

ROOMY = {"vm.max_map_count": 65530, "kernel.pid_max": 4194304,
         "kernel.threads-max": 192688, "RLIMIT_NPROC": None, "pids.max": None}


class Problem(unittest.TestCase):
    def test_each_limit_is_named_when_a_count_passes_it(self):
        cases = [
            ({}, 1000, None),
            ({}, 32000, None),
            ({}, 40000, "vm.max_map_count is 65530"),
            ({"kernel.pid_max": 32768}, 32500, "kernel.pid_max is 32768"),
            ({"kernel.threads-max": 5000}, 10000, "kernel.threads-max is 5000"),
            ({"pids.max": 2000}, 5000, "pids.max is 2000"),
            ({"RLIMIT_NPROC": 1024}, 1000, "RLIMIT_NPROC is 1024"),
            ({"RLIMIT_NPROC": 4096}, 1000, None),
            # Unknown limits bound nothing.
            ({"vm.max_map_count": None, "kernel.pid_max": None}, 90000, None),
        ]
        for changes, count, words in cases:
            with self.subTest(changes=changes, count=count):
                why = limits.problem(count, dict(ROOMY, **changes), in_use=300)
                if words is None:
                    self.assertIsNone(why)
                else:
                    self.assertIn(words, why)
                    self.assertTrue(why.startswith(f"{count} units: "), why)
                    self.assertNotIn("\n", why)

    def test_tasks_already_running_count_against_the_room(self):
        tight = dict(ROOMY, **{"kernel.pid_max": 2000})
        self.assertIsNone(limits.problem(1000, tight, in_use=500))
        self.assertIn("with 1500 in use", limits.problem(1000, tight, in_use=1500))


class CgroupPids(unittest.TestCase):
    def test_read_from_either_cgroup_version(self):
        import tempfile
        from pathlib import Path
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            (root / "user.slice" / "run").mkdir(parents=True)
            (root / "user.slice" / "run" / "pids.max").write_text("4096\n")
            (root / "pids" / "job").mkdir(parents=True)
            (root / "pids" / "job" / "pids.max").write_text("700\n")
            (root / "max").mkdir()
            (root / "max" / "pids.max").write_text("max\n")
            cases = [("0::/user.slice/run\n", 4096),
                     ("12:memory:/x\n11:pids:/job\n1:name=systemd:/y\n", 700),
                     ("5:cpu,pids:/job\n", None),  # no such mount: unknown
                     ("0::/max\n", None),           # unlimited
                     ("garbage", None)]
            for text, expected in cases:
                with self.subTest(text=text):
                    self.assertEqual(limits.cgroup_pids_max(text, root), expected)


if __name__ == "__main__":
    unittest.main()
