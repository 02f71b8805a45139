"""bench/fleet's options checked here as bench/compare checks them, before
anything ships: what every host would refuse is refused once, at home."""

import contextlib
import io
import os
import tempfile
import unittest
from pathlib import Path

from bench.commands import fleet


class Options(unittest.TestCase):
    def test_a_script_in_any_scan_is_refused_before_shipping(self):
        with tempfile.TemporaryDirectory() as tmp:
            script = Path(tmp) / "mine"
            script.write_text("#!/bin/sh\nexit 0\n")
            script.chmod(0o755)
            inventory = Path(tmp) / "hosts.ini"
            inventory.write_text("localhost\n")
            for scan in (["--sizes", "0,1M"], ["--mappings", "0,300"], ["--fds", "0,1000"],
                         ["--like", "1"]):
                with self.subTest(scan=scan):
                    err = io.StringIO()
                    with contextlib.redirect_stderr(err), \
                            self.assertRaises(SystemExit) as ended:
                        fleet.parse([str(inventory), *scan, "--program", f"x={script}"])
                    self.assertEqual(ended.exception.code, 2)
                    lines = err.getvalue().splitlines()
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn(f"--program x: {script} is a script", lines[0])

    def test_what_compare_refuses_for_the_options_alone_is_refused_here(self):
        with tempfile.TemporaryDirectory() as tmp:
            inventory = Path(tmp) / "hosts.ini"
            inventory.write_text("localhost\n")
            cases = [(["--fds", "0,1000", "--counts", "10"], "cannot go with --counts"),
                     (["--like", "1", "--counts", "10,100"], "cannot go with --counts"),
                     (["--pages", "huge"], "--pages goes with --sizes"),
                     (["--mappings", "0,300", "--cpus", "1,all"], "a scan runs on one CPU set"),
                     (["--program", "x=/bin/true", "--program", "x=/bin/false"],
                      "--program x is given twice"),
                     (["--programs", "velmit"], "give a program to set beside velmit"),
                     (["--like", "1", "--grows-at", "10%"], "--grows-at judges a scan's lines"),
                     (["--sizes", "0,1M", "--grows-at", "0%"], "not a share above 0"),
                     (["--server-like", "1", "--programs", "drassel"],
                      "--server-like gives a fork server's server a shape: it goes with "
                      "--programs drassel-forkserver")]
            for options, words in cases:
                with self.subTest(options=options):
                    if "all" in options and len(os.sched_getaffinity(0)) < 2:
                        continue  # one CPU: 1 and all are one CPU set, which a scan may have
                    err = io.StringIO()
                    with contextlib.redirect_stderr(err), \
                            self.assertRaises(SystemExit) as ended:
                        fleet.parse([str(inventory), *options])
                    self.assertEqual(ended.exception.code, 2)
                    lines = err.getvalue().splitlines()
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn(words, lines[0])

    def test_grows_at_is_passed_on_to_every_host(self):
        with tempfile.TemporaryDirectory() as tmp:
            inventory = Path(tmp) / "hosts.ini"
            inventory.write_text("localhost\n")
            args = fleet.parse([str(inventory), "--mappings", "0,300", "--grows-at", "10%"])
            self.assertEqual(args.options, ["--mappings", "0,300", "--grows-at", "10%"])


if __name__ == "__main__":
    unittest.main()
