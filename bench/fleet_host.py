"""bench/fleet on a host: runs bench/compare in a work folder, its pid kept
so that an interrupted fleet can stop it.

Usage: fleet_host.py WORK [compare options]   run, out and history in WORK
       fleet_host.py --stop WORK              stop that run, if it runs
"""

import os
import signal
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def stop(work):
    pidfile = Path(work) / "run.pid"
    try:
        pid = int(pidfile.read_text())
        cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
    except (OSError, ValueError):
        return 0
    if str(HERE / "compare").encode() in cmdline:  # ours, not a pid used again
        os.kill(pid, signal.SIGTERM)
    return 0


def main(argv):
    if argv[:1] == ["--stop"] and len(argv) == 2:
        return stop(argv[1])
    if not argv:
        sys.exit(__doc__)
    work, options = Path(argv[0]), argv[1:]
    (work / "run.pid").write_text(f"{os.getpid()}\n")
    os.execv(sys.executable, [sys.executable, str(HERE / "compare"), *options,
                              "--build", str(work / "build"), "--history",
                              str(work / "history"), "--out", str(work / "out")])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
