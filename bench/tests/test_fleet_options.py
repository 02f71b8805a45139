"""bench/fleet's options checked here as bench/compare checks them, before
anything ships: what every host would refuse is refused once, at home."""

import contextlib
import io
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


if __name__ == "__main__":
    unittest.main()
