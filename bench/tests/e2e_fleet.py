"""bench/fleet end to end: a real Ansible run over this machine as two hosts,
and one host that cannot be reached."""

import json
import shutil
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

from bench.tests.harness import BENCH, scratch

ROOT = BENCH.parent
LOCAL = "ansible_connection=local ansible_python_interpreter=/usr/bin/python3"
QUICK = ["--rounds", "3", "--warmup", "0", "--quiet"]


def dirty():
    r = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain",
                        "--untracked-files=no"], capture_output=True, text=True)
    return bool(r.stdout.strip())


def fleet(*args, root=ROOT, timeout=900):
    # A tree being worked on ships with its changes said so; a clone is clean.
    extra = ["--dirty"] if root == ROOT and dirty() else []
    return subprocess.run([sys.executable, str(root / "bench" / "fleet"), *map(str, args),
                           *extra], capture_output=True, text=True, timeout=timeout)


def inventory(tmp, text):
    path = Path(tmp) / "hosts.ini"
    path.write_text(text)
    return path


@unittest.skipUnless(shutil.which("ansible-playbook"), "Ansible is missing (Debian: "
                     "ansible-core; the tools fixture installs it as root)")
class Fleet(unittest.TestCase):
    def test_two_hosts_and_one_that_cannot_be_reached(self):
        with scratch() as tmp:
            inv = inventory(tmp, f"local-a {LOCAL}\nlocal-b {LOCAL}\n"
                                 "gone ansible_host=127.0.0.1 ansible_port=1\n")
            out = Path(tmp) / "out"
            began = time.monotonic()
            r = fleet(inv, "--out", out, "--remote-dir", Path(tmp) / "hosts", "--timeout", 3,
                      *QUICK)
            took = time.monotonic() - began
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("fleet: gone: failed: unreachable:", r.stdout)
            fetched = sorted(p.parent.name.rsplit("-", 1)[0]
                             for p in (out / "hosts").glob("*/results.json"))
            self.assertEqual(fetched, ["local-a", "local-b"])
            md = (out / "report.md").read_text()
            rows = [line for line in md.splitlines() if line.startswith("| local-")]
            self.assertEqual(len(rows), 2, md)
            self.assertRegex(md, r"\| gone \| failed: unreachable: [^|]+\|")
            virt = json.loads(next((out / "hosts").glob("*/results.json")).read_text())[
                "provenance"]["virtualization"]
            self.assertIn(f", {virt} |", rows[0], "the kind of virtualisation, in the machine")
            self.assertTrue((out / "report.html").is_file())
            self.assertTrue((out / "ratios.svg").is_file())
            # Two inventory names for one machine never share a work folder.
            self.assertEqual(len(list((Path(tmp) / "hosts").iterdir())), 2)
            self.assertLess(took, 300)

    def test_an_interrupted_fleet_leaves_no_run_behind(self):
        with scratch() as tmp:
            inv = inventory(tmp, f"local-a {LOCAL}\nlocal-b {LOCAL}\n")
            remote = Path(tmp) / "hosts"
            p = subprocess.Popen([sys.executable, str(BENCH / "fleet"), str(inv), "--out",
                                  str(Path(tmp) / "out"), "--remote-dir", str(remote),
                                  "--rounds", "200", "--runs", "10", "--quiet",
                                  *(["--dirty"] if dirty() else [])],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and not running(remote):
                time.sleep(0.5)
            self.assertTrue(running(remote), "no run started on the host")
            time.sleep(2)
            p.send_signal(signal.SIGINT)
            _, err = p.communicate(timeout=180)
            self.assertEqual(p.returncode, 128 + signal.SIGINT, err)
            self.assertIn("stopped by SIGINT", err)
            time.sleep(1)
            self.assertEqual(running(remote), [], "a run on a host outlived the fleet")

    def test_refusals(self):
        with scratch() as tmp:
            inv = inventory(tmp, f"local-a {LOCAL}\n")
            cases = [([inv, "--rounds", "0"], "positive whole number"),
                     ([inv, "--build", "x"], "--build is bench/fleet's own"),
                     ([Path(tmp) / "none.ini"], "no such inventory file")]
            for args, words in cases:
                with self.subTest(args=args):
                    r = fleet(*args, "--out", Path(tmp) / "out")
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(words, r.stderr)
            clone = Path(tmp) / "clone"
            subprocess.run(["git", "clone", "-q", str(ROOT), str(clone)], check=True)
            with open(clone / "README.md", "a") as f:
                f.write("a local change\n")
            r = fleet(inv, "--out", Path(tmp) / "out2", root=clone)
            self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
            self.assertIn("the tree has local changes", r.stderr)

    def test_a_hostile_host_name_is_only_ever_a_name(self):
        with scratch() as tmp:
            inv = Path(tmp) / "hosts.yml"
            inv.write_text("all:\n  hosts:\n    \"a$(touch PWNED)'b\":\n"
                           "      ansible_connection: local\n"
                           "      ansible_python_interpreter: /usr/bin/python3\n")
            r = fleet(inv, "--out", Path(tmp) / "out", "--remote-dir", Path(tmp) / "hosts",
                      *QUICK)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertFalse(list(Path(tmp).rglob("PWNED")), "the name ran as a command")
            self.assertFalse(Path("PWNED").exists())
            self.assertIn("a$(touch PWNED)'b", (Path(tmp) / "out" / "report.md").read_text())


def running(remote):
    """The harness's processes still running under a work root."""
    out = []
    for cmdline in Path("/proc").glob("[0-9]*/cmdline"):
        try:
            text = cmdline.read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if str(remote) in text and "bench/compare" in text:
            out.append(text)
    return out


if __name__ == "__main__":
    unittest.main()
