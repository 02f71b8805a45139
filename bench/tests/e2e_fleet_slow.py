"""bench/fleet with a host whose copy is slow: a step that runs past its
bound, and a stop that comes while a step runs past the stop's grace. Both
are mostly waiting, so the two fleets run at once, each in a folder of its
own."""

import shutil
import signal
import subprocess
import unittest
from pathlib import Path

from bench.tests.e2e_fleet import QUICK, Leaves, fleet_command, fleet_env, inventory
from bench.tests.harness import scratch


def slow_host(tmp):
    """An inventory of one local host whose Python is slow to copy the file
    named by $SLOW_COPY: it takes $SLOW_S seconds and fails, having made the
    file slow-copy."""
    slow = Path(tmp) / "slow-python"
    slow.write_text(f"""#!/bin/sh
case "$1" in *AnsiballZ_copy.py)
    grep -q "$SLOW_COPY" "$1" && touch {Path(tmp) / 'slow-copy'} && sleep "$SLOW_S" && exit 1;;
esac
exec /usr/bin/python3 "$@"
""")
    slow.chmod(0o755)
    return inventory(tmp, f"slow ansible_connection=local ansible_python_interpreter={slow}\n",
                     "slow.ini")


def start(tmp, out, env):
    return subprocess.Popen(fleet_command(slow_host(tmp), "--out", out, "--remote-dir",
                                          tmp / "hosts", "--timeout", 1, *QUICK),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=fleet_env(env, tmp=tmp))


@unittest.skipUnless(shutil.which("ansible-playbook"), "Ansible is missing (Debian: "
                     "ansible-core; the tools fixture installs it as root)")
class Slow(unittest.TestCase, Leaves):
    def test_a_step_past_its_time_and_a_stop_past_its_grace_leave_nothing_behind(self):
        # Nothing of the fleet's left on the host or running here, every file
        # it saved whole, and what it says of the host true.
        with scratch() as late, scratch() as cut:
            late, cut = Path(late), Path(cut)
            timed = start(late, late / "out", {"SLOW_COPY": "fleet_host.py", "SLOW_S": "35"})
            try:
                with self.subTest(way="SIGTERM while a step runs past the stop's grace"):
                    p = start(cut, cut / "out", {"SLOW_COPY": "source.tar.gz",
                                                 "SLOW_S": "600"})
                    r = self.stopped(p, signal.SIGTERM, lambda: (cut / "slow-copy").exists(),
                                     "the slow copy")
                    self.nothing_behind(cut, cut / "out", r)
                    self.assertIn("fleet: slow: stopped by SIGTERM before its run began",
                                  r.stdout)
                    self.assertNotIn("not reached", r.stderr)
                said, err = timed.communicate(timeout=600)
            finally:
                if timed.poll() is None:
                    timed.kill()
                    timed.communicate()
            r = subprocess.CompletedProcess(timed.args, timed.returncode, said, err)
            with self.subTest(way="a step that ran past its time"):
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                words = ('the step "the host\'s part of the fleet, its script and what it '
                         'imports" did not end within 33 s')
                self.assertIn(f"fleet: slow: failed: {words}", r.stdout)
                self.assertNotIn("unreachable", r.stdout)
                self.assertIn(f"| slow | failed: {words} |",
                              (late / "out" / "report.md").read_text())
                self.nothing_behind(late, late / "out", r)


if __name__ == "__main__":
    unittest.main()
