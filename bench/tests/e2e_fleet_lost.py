"""bench/fleet with a host lost mid-run: three hosts, each a network
namespace of its own with an sshd on a bridge, in a private range made for
the test; the middle one cut off with nftables while its run is under way."""

import os
import random
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

from bench.commands.ansible import folder_of
from bench.tests.e2e_fleet import BENCH, commands, dirty, fleet_env, leftovers, rows
from bench.tests.e2e_ssh import Keys, Sshd, ssh_env, ssh_vars, sshd_missing
from bench.tests.harness import scratch

HOSTS = 3
LOST = 1  # the middle one
# Rounds enough that a run is still under way some seconds after it began,
# when the host is cut off; of few units each, as the figure is not the point.
RUN = ["--rounds", "120", "--warmup", "0", "--counts", "10", "--quiet"]


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def nft(netns, text):
    subprocess.run(["ip", "netns", "exec", netns, "nft", "-f", "-"], input=text, text=True,
                   capture_output=True, check=True)


def free_subnet():
    """A /24 of 10.253.0.0/16 that nothing here uses."""
    used = ip("-4", "addr").stdout + ip("-4", "route").stdout
    for x in random.sample(range(1, 255), 254):
        if f"10.253.{x}." not in used:
            return f"10.253.{x}"
    return None


class Lab:
    """A bridge and a namespace a host, each with a veth on the bridge;
    taken down whole, whatever happened."""

    def __init__(self, subnet, tag):
        self.subnet, self.tag = subnet, tag
        self.bridge = f"vfb{tag}"
        self.spaces = [f"vfleet{tag}-{i}" for i in range(HOSTS)]
        self.made = []

    def address(self, i):
        return f"{self.subnet}.{10 + i}"

    def up(self):
        ip("link", "add", self.bridge, "type", "bridge")
        self.made.append(("link", self.bridge))
        ip("addr", "add", f"{self.subnet}.1/24", "dev", self.bridge)
        ip("link", "set", self.bridge, "up")
        for i, ns in enumerate(self.spaces):
            ip("netns", "add", ns)
            self.made.append(("netns", ns))
            outside, inside = f"vfh{self.tag}{i}", f"vfp{self.tag}{i}"
            ip("link", "add", outside, "type", "veth", "peer", "name", inside)
            self.made.append(("link", outside))
            ip("link", "set", inside, "netns", ns)
            ip("-n", ns, "addr", "add", f"{self.address(i)}/24", "dev", inside)
            ip("-n", ns, "link", "set", inside, "up")
            ip("-n", ns, "link", "set", "lo", "up")
            ip("link", "set", outside, "master", self.bridge, "up")

    def cut(self, i):
        """Host i drops every packet but its own loopback's."""
        nft(self.spaces[i], "table inet fleetcut {\n"
            " chain in { type filter hook input priority -10; policy drop; iif lo accept; }\n"
            " chain out { type filter hook output priority -10; policy drop; oif lo accept; }\n"
            "}\n")

    def mend(self, i):
        subprocess.run(["ip", "netns", "exec", self.spaces[i], "nft", "delete", "table",
                        "inet", "fleetcut"], capture_output=True)

    def down(self):
        for ns in self.spaces:
            if ("netns", ns) in self.made:
                self.mend(self.spaces.index(ns))
                # Whatever the test started in it: sshd and the sessions it forked.
                for pid in ip("netns", "pids", ns, check=False).stdout.split():
                    try:
                        os.kill(int(pid), 9)
                    except ProcessLookupError:
                        pass
        for kind, name in reversed(self.made):
            ip(kind, "del", name, check=False) if kind == "netns" else \
                ip("link", "del", name, check=False)


def why_not():
    if os.geteuid() != 0:
        return "network namespaces and nftables need root"
    missing = [t for t in ("ip", "nft") if not shutil.which(t)]
    if missing:
        return f"{', '.join(missing)} missing (Debian: iproute2 nftables)"
    return sshd_missing()


def shipped(name):
    """The folders in the hosts' temporary folder (this machine's, the hosts
    being namespaces of it) that a fleet made for the host name."""
    return set(Path("/tmp").glob(f"velmit-fleet.*.{folder_of(name)[-8:]}.*"))


def runs_of(remote, folder_prefix):
    """Our processes running for one host's work folder."""
    return [text for _, text in commands() if f"{remote}/{folder_prefix}" in text
            or ("fleet_host.py" in text and f" {folder_prefix}" in text)]


@unittest.skipIf(why_not(), why_not())
class LostHost(unittest.TestCase):
    def test_a_host_cut_off_mid_run_is_a_row_that_says_it_was_lost(self):
        subnet = free_subnet()
        if subnet is None:
            self.skipTest("no free /24 in 10.253.0.0/16 for the test's hosts")
        lab = Lab(subnet, f"{os.getpid() % 100000}")
        with scratch() as tmp:
            tmp = Path(tmp)
            sshds, fleet_proc = [], None
            try:
                try:
                    lab.up()
                except subprocess.CalledProcessError as e:
                    self.skipTest(f"the test's network cannot be made here: "
                                  f"{e.stderr.strip()}")
                keys = Keys(tmp)
                for i, ns in enumerate(lab.spaces):
                    sshds.append(Sshd(tmp / f"sshd-{i}", lab.address(i), ns, keys))
                    why = sshds[-1].start()
                    if why:
                        self.skipTest(f"sshd cannot be run in a namespace here: {why}")
                known = tmp / "known_hosts"
                known.write_text("".join(s.known_host() + "\n" for s in sshds))
                how = ssh_vars(keys, known)
                inv = tmp / "hosts.ini"
                inv.write_text("".join(
                    f"host-{i} ansible_host={lab.address(i)} ansible_port={s.port} {how}\n"
                    for i, s in enumerate(sshds)))
                remote, out = tmp / "remote", tmp / "out"
                before = shipped(f"host-{LOST}")
                fleet_proc = subprocess.Popen(
                    [sys.executable, str(BENCH / "fleet"), str(inv), "--out", str(out),
                     "--remote-dir", str(remote), "--timeout", "3", *RUN,
                     *(["--dirty"] if dirty() else [])],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                    env=fleet_env(ssh_env(tmp), tmp=tmp))
                lost = f"host-{LOST}-"
                deadline = time.monotonic() + 300
                while time.monotonic() < deadline and not any(
                        "bench/compare" in r for r in runs_of(remote, lost)):
                    time.sleep(0.2)
                self.assertTrue(runs_of(remote, lost), "the middle host's run never started")
                time.sleep(3)  # the fleet has heard that it started
                lab.cut(LOST)
                stdout, stderr = fleet_proc.communicate(timeout=900)
                said = stdout + stderr + (out / "ansible.log").read_text()[-4000:]
                self.assertEqual(fleet_proc.returncode, 1, said)
                self.assertIn(f"fleet: host-{LOST}: failed: lost while its run was under way",
                              stdout, said)
                md = (out / "report.md").read_text()
                self.assertEqual(rows(md), ["host-0", "host-2"], md)
                self.assertRegex(md, rf"\| host-{LOST} \| failed: lost while its run was "
                                     r"under way: [^|]+\|")
                self.assertNotIn("Traceback", stdout + stderr)
                # Reachable again, it has stopped its run by itself.
                lab.mend(LOST)
                deadline = time.monotonic() + 180
                while runs_of(remote, lost) and time.monotonic() < deadline:
                    time.sleep(1)
                self.assertEqual(runs_of(remote, lost), [], "the lost host's run lived on")
                self.assertEqual(shipped(f"host-{LOST}") - before, set(),
                                 "what was shipped to the lost host outlived its run")
            finally:
                if fleet_proc and fleet_proc.poll() is None:
                    fleet_proc.kill()
                    fleet_proc.communicate()
                for s in sshds:
                    s.stop()
                lab.down()
            self.assertEqual(leftovers(tmp), [], "the test left something running")


if __name__ == "__main__":
    unittest.main()
