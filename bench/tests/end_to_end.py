"""The harness end to end: bench/compare and bench/report as a user runs them.

Usage: end_to_end.py BUILD_DIR [MODULE ...]
  BUILD_DIR: a default-count build folder of the tests' own; MODULE: only
  these, such as e2e_scan (or e2e_scan.Scan.test_one), rather than every e2e_*.py
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from bench.tests import harness  # noqa: E402

if __name__ == "__main__":
    harness.main(sys.argv, "e2e_*.py", __doc__)
