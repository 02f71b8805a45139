"""bench/fleet stopped: SIGINT, SIGTERM or SIGHUP at each moment of a run of
two local hosts, from reading the inventory to writing the report."""

import shutil
import signal
import subprocess
import unittest
from pathlib import Path

from bench.tests.e2e_fleet import (LOCAL, QUICK, Leaves, fetched, fleet_command, fleet_env,
                                   inventory, running, temp_of)
from bench.tests.harness import scratch


def under_way(tmp, out):
    return any("bench/compare" in c for c in running(tmp / "hosts"))


# (the moment a signal comes, the signal, a test of the test's folders that
# it has come, and how the fleet runs), spread over a fleet of two local
# hosts.
MOMENTS = [
    ("as it reads the inventory", signal.SIGINT,
     lambda tmp, out: any(temp_of(tmp).glob("velmit-fleet-*")), []),
    ("while the shipment is copied", signal.SIGTERM,
     lambda tmp, out: any(temp_of(tmp).glob("velmit-fleet.*")), []),
    ("while a run is under way", signal.SIGHUP, under_way, []),
    ("while both runs are under way at once", signal.SIGTERM, under_way, ["--parallel"]),
    ("just as a run ended", signal.SIGTERM,
     lambda tmp, out: any(temp_of(tmp).glob("velmit-fleet.*/back/results.json")), []),
    ("while the report is written", signal.SIGINT,
     lambda tmp, out: (out / "ansible.log").exists(), []),
]


@unittest.skipUnless(shutil.which("ansible-playbook"), "Ansible is missing (Debian: "
                     "ansible-core; the tools fixture installs it as root)")
class Stops(unittest.TestCase, Leaves):
    def test_a_signal_at_each_moment_leaves_nothing_behind(self):
        # Nothing of the fleet's left on the host or running here, every file
        # it saved whole, and what it says of each host true.
        with scratch() as tmp:
            tmp = Path(tmp)
            inv = inventory(tmp, f"local-a {LOCAL}\nlocal-b {LOCAL}\n")
            for i, (moment, sig, come, how) in enumerate(MOMENTS):
                with self.subTest(way=f"{sig.name} {moment}"):
                    out = tmp / f"out-{i}"
                    p = subprocess.Popen(fleet_command(inv, "--out", out, "--remote-dir",
                                                       tmp / "hosts", *how, *QUICK),
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True, env=fleet_env(tmp=tmp))
                    r = self.stopped(p, sig, lambda: come(tmp, out), moment)
                    self.nothing_behind(tmp, out, r)
                    # What it says of each host is what it kept.
                    came = fetched(out) if (out / "hosts").is_dir() else []
                    for name in ("local-a", "local-b"):
                        self.assertEqual(f"fleet: {name}: results back" in r.stdout,
                                         name in came, r.stdout + r.stderr)
                    if "hosts' results came back" in r.stderr:
                        self.assertIn(f"; {len(came)} of 2 hosts' results came back", r.stderr)
                    if moment == "just as a run ended":
                        self.assertIn("local-a", came, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
