"""A stop that lands where Python cannot raise it (inside a finalizer, which
prints and drops what it raises) is not lost: the next step raises it."""

import subprocess
import sys
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

SCRIPT = """
import os, signal
from bench.measure import runner

class Collected:
    def __del__(self):
        os.kill(os.getpid(), signal.SIGTERM)

runner.stop_on_signals()
Collected()  # dropped at once: the signal comes inside its __del__
try:
    runner.run(["true"])
except runner.Stopped as e:
    print("stopped by", e)
else:
    print("carried on")
"""


class StopInAFinalizer(unittest.TestCase):
    def test_is_raised_at_the_next_step(self):
        r = subprocess.run([sys.executable, "-c", SCRIPT], cwd=ROOT, capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.stdout, "stopped by SIGTERM\n", r.stderr)
        self.assertNotIn("Exception ignored", r.stderr)


if __name__ == "__main__":
    unittest.main()
