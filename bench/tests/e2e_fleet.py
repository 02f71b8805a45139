"""bench/fleet end to end: real Ansible runs over this machine as several
hosts, a host that cannot be reached between them, and hostile names,
paths and folders."""

import hashlib
import json
import os
import re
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
NOBODY = 65534


def dirty():
    r = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain",
                        "--untracked-files=no"], capture_output=True, text=True)
    return bool(r.stdout.strip())


def fleet(*args, root=ROOT, timeout=900, env=None, path=None):
    # A tree being worked on ships with its changes said so; a clone is clean.
    extra = ["--dirty"] if root == ROOT and dirty() else []
    environ = dict(os.environ, **(env or {}))
    if path is not None:
        environ["PATH"] = path
    return subprocess.run([sys.executable, str(root / "bench" / "fleet"), *map(str, args),
                           *extra], capture_output=True, text=True, timeout=timeout,
                          env=environ)


def inventory(tmp, text, name="hosts.ini"):
    path = Path(tmp) / name
    path.write_text(text)
    return path


def rows(md):
    """The report's rows that have results, by their names, in order."""
    return [line.split(" | ")[0][2:] for line in md.splitlines()[2:]
            if line.startswith("| ") and "| failed: " not in line]


def fetched(out):
    return sorted(p.parent.name.rsplit("-", 1)[0] for p in (out / "hosts").glob("*/results.json"))


def everything(folder):
    return sorted(str(p.relative_to(folder)) for p in Path(folder).rglob("*"))


@unittest.skipUnless(shutil.which("ansible-playbook"), "Ansible is missing (Debian: "
                     "ansible-core; the tools fixture installs it as root)")
class Fleet(unittest.TestCase):
    def test_two_hosts_and_one_that_cannot_be_reached_between_them(self):
        for how in ([], ["--parallel"]):
            with self.subTest(how=how), scratch() as tmp:
                inv = inventory(tmp, f"local-a {LOCAL}\n"
                                     "gone ansible_host=127.0.0.1 ansible_port=1\n"
                                     f"local-b {LOCAL}\n")
                out = Path(tmp) / "out"
                r = fleet(inv, "--out", out, "--remote-dir", Path(tmp) / "hosts",
                          "--timeout", 3, *how, *QUICK)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("fleet: gone: failed: unreachable:", r.stdout)
                self.assertEqual(fetched(out), ["local-a", "local-b"])
                md = (out / "report.md").read_text()
                self.assertEqual(rows(md), ["local-a", "local-b"], md)
                self.assertRegex(md, r"\| gone \| failed: unreachable: [^|]+\|")
                virt = json.loads(next((out / "hosts").glob("*/results.json")).read_text())[
                    "provenance"]["virtualization"]
                self.assertIn(f", {virt} |", md.splitlines()[2],
                              "the kind of virtualisation, in the machine")
                self.assertTrue((out / "report.html").is_file())
                self.assertTrue((out / "ratios.svg").is_file())
                # Two inventory names for one machine never share a work folder.
                self.assertEqual(len(list((Path(tmp) / "hosts").iterdir())), 2)
                self.assertNotIn("Traceback", r.stdout + r.stderr)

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
            _, err = p.communicate(timeout=300)
            self.assertEqual(p.returncode, 128 + signal.SIGINT, err)
            self.assertIn("stopped by SIGINT", err)
            self.assertEqual(gone(remote, within=5), [], "a run on a host outlived the fleet")

    def test_refusals(self):
        with scratch() as tmp:
            inv = inventory(tmp, f"local-a {LOCAL}\n")
            marked = inventory(tmp, "all:\n  hosts:\n    \"j{{ lookup('pipe','touch PWNED') "
                                    "}}\":\n      ansible_connection: local\n", "marked.yml")
            broken = inventory(tmp, "[lab]\nedge-1 ansible_port=\n[lab:vars\n", "broken.ini")
            wrapper = Path(tmp) / "wrapper"
            wrapper.write_text("#!/bin/sh\nexec true\n")
            wrapper.chmod(0o755)
            cases = [([inv, "--rounds", "0"], "positive whole number"),
                     ([inv, "--build", "x"], "--build is bench/fleet's own"),
                     ([inv, "--no-hist"], "--no-hist (--no-history) is bench/fleet's own"),
                     ([inv, "--hist=x"], "--hist (--history) is bench/fleet's own"),
                     ([inv, "--remote-dir", ""], "--remote-dir '' is not an absolute path"),
                     ([inv, "--remote-dir", "rel"], "--remote-dir 'rel' is not an absolute"),
                     ([Path(tmp) / "none.ini"], "no such inventory file"),
                     ([inv, "--program", f"mine={Path(tmp) / 'none'}"], "is no such file"),
                     ([inv, "--sizes", "0,16M", "--program", f"mine={wrapper}"],
                      "--program mine: " + str(wrapper) + " is a script"),
                     ([marked], "holds a template marker ({{)"),
                     ([broken], "broken.ini: not an inventory Ansible can read: Failed to "
                                "parse")]
            for args, words in cases:
                with self.subTest(args=args):
                    r = fleet(*args, "--out", Path(tmp) / "out")
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(words, r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
            self.assertFalse(list(Path(tmp).rglob("PWNED")), "a host name ran as a template")
            self.assertFalse((Path(tmp) / "out").exists())
            clone = Path(tmp) / "clone"
            subprocess.run(["git", "clone", "-q", str(ROOT), str(clone)], check=True)
            with open(clone / "README.md", "a") as f:
                f.write("a local change\n")
            r = fleet(inv, "--out", Path(tmp) / "out2", root=clone)
            self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
            self.assertIn("the tree has local changes", r.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "as another user the fleet never installs")
    def test_no_ansible_and_no_apt_get_as_root(self):
        with scratch() as tmp:
            bare = Path(tmp) / "bin"
            bare.mkdir()
            (bare / "git").symlink_to(shutil.which("git"))
            inv = inventory(tmp, f"local-a {LOCAL}\n")
            r = fleet(inv, "--out", Path(tmp) / "out", path=str(bare))
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertEqual(r.stderr, "fleet: ansible-playbook, ansible-inventory missing, "
                                       "and no apt-get here to install them: install the "
                                       "Debian package(s) ansible-core\n")

    def test_an_out_folder_holding_other_files_is_left_alone(self):
        with scratch() as tmp:
            inv = inventory(tmp, f"local-a {LOCAL}\n")
            cases = {"report.html": "a page of the user's own",
                     "hosts/precious.txt": "kept", "notes.txt": "kept",
                     "hosts/local-a-1440b7f6/notes.txt": "kept"}
            for name, text in cases.items():
                with self.subTest(name=name):
                    out = Path(tmp) / name.replace("/", "_")
                    (out / name).parent.mkdir(parents=True)
                    (out / name).write_text(text)
                    if name != "report.html":
                        (out / "report.html").write_text("an earlier fleet's")
                    before = everything(out)
                    r = fleet(inv, "--out", out, "--remote-dir", Path(tmp) / "hosts")
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    self.assertIn("which no fleet wrote", r.stderr)
                    self.assertEqual(everything(out), before)
                    self.assertEqual((out / name).read_text(), text)
            self.assertFalse((Path(tmp) / "hosts").exists(), "something was shipped")

    def test_hostile_names_and_paths_are_only_ever_data(self):
        with scratch() as tmp:
            inv = Path(tmp) / "hosts.yml"
            inv.write_text("all:\n  hosts:\n    \"a$(touch PWNED)'b\":\n"
                           "      ansible_connection: local\n"
                           "      ansible_python_interpreter: /usr/bin/python3\n")
            out = Path(tmp) / "o{{ lookup('pipe','touch PWNED-out') }}"
            remote = Path(tmp) / "r{{ lookup('pipe','touch PWNED-remote') }}"
            r = fleet(inv, "--out", out, "--remote-dir", remote, *QUICK)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("a$(touch PWNED)'b", (out / "report.md").read_text())
            # An earlier fleet's --out is taken again; only its own files go.
            home = Path(tmp) / "home"
            home.mkdir()
            inv.write_text(f"again {LOCAL}\n")
            r = fleet(inv, "--out", out, *QUICK, env={"HOME": str(home)})
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(fetched(out), ["again"])
            self.assertEqual(rows((out / "report.md").read_text()), ["again"])
            # By default the work root is the remote user's own, made for it alone.
            root = home / ".velmit-fleet"
            self.assertEqual(root.stat().st_mode & 0o777, 0o700)
            self.assertTrue(any(root.glob("again-*/src/bench/compare")))
            self.assertFalse(list(Path(tmp).rglob("PWNED*")), "a string ran as a command")
            self.assertFalse(list(Path.cwd().glob("PWNED*")), "a string ran as a command")

    def test_a_work_folder_another_user_could_change_is_never_shipped_to(self):
        with scratch() as tmp:
            inv = inventory(tmp, f"local-a {LOCAL}\n")
            base = Path(tmp)
            home = base / "home"
            (home / ".velmit-fleet").mkdir(parents=True)
            elsewhere = base / "elsewhere"
            elsewhere.mkdir(mode=0o700)
            (base / "link").symlink_to(elsewhere)
            shared = base / "shared"
            shared.mkdir()
            shared.chmod(0o777)
            cases = [([], {"HOME": str(home)}, home / ".velmit-fleet",
                      f"{home}/.velmit-fleet is owned by "),
                     (["--remote-dir", base / "link"], {}, elsewhere,
                      f"{base}/link is a symbolic link"),
                     (["--remote-dir", shared / "root"], {}, shared,
                      f"{shared} is writable by other users, without the sticky bit")]
            if os.geteuid() == 0:
                os.chown(home / ".velmit-fleet", NOBODY, NOBODY)
            else:
                cases = cases[1:]
            for args, env, folder, words in cases:
                with self.subTest(words=words):
                    out = base / f"out-{len(list(base.glob('out-*')))}"
                    r = fleet(inv, "--out", out, *args, *QUICK, env=env)
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertIn(f"fleet: local-a: failed: {words}", r.stdout)
                    self.assertRegex((out / "report.md").read_text(),
                                     rf"\| local-a \| failed: {re.escape(words)}[^|]+\|")
                    self.assertEqual(list(folder.rglob("*")), [], "the source was shipped")

    @unittest.skipUnless(shutil.which("perf") and shutil.which("strace"), "perf or strace is "
                         "missing (Debian: linux-perf strace; the tools fixture installs them "
                         "as root)")
    def test_the_profile_comes_back_with_its_stacks(self):
        with scratch() as tmp:
            inv = inventory(tmp, f"local-a {LOCAL}\n")
            out = Path(tmp) / "out"
            r = fleet(inv, "--out", out, "--remote-dir", Path(tmp) / "hosts", "--profile",
                      *QUICK)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            host = next((out / "hosts").iterdir())
            self.assertTrue((host / "profile.json").is_file())
            self.assertEqual(sorted(p.name for p in host.glob("*.folded")),
                             ["drassel.folded", "velmit.folded"])
            # One host's result is drawn as its own run's page, the flame graphs too.
            self.assertTrue((out / "flame-velmit.svg").is_file(), everything(out))

    def test_a_program_of_the_users_own_is_shipped_and_run_there(self):
        with scratch() as tmp:
            loop = Path(tmp) / "fork-loop"
            subprocess.run(["cc", "-O2", "-pthread", "-o", str(loop),
                            str(BENCH / "tests" / "loops" / "fork-loop.c")], check=True)
            inv = inventory(tmp, f"local-a {LOCAL}\n")
            out, remote = Path(tmp) / "out", Path(tmp) / "hosts"
            r = fleet(inv, "--out", out, "--remote-dir", remote, "--profile",
                      "--program", f"fork-loop={loop}", *QUICK)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            host = next((out / "hosts").iterdir())
            res = json.loads((host / "results.json").read_text())
            # Run from the copy shipped with the run, not from this machine's path.
            shipped = res["settings"]["own"]["fork-loop"]["command"]
            self.assertTrue(shipped.startswith(str(remote)), shipped)
            self.assertEqual(res["provenance"]["sha256"]["fork-loop"],
                             hashlib.sha256(loop.read_bytes()).hexdigest())
            self.assertIn("fork-loop.folded", [p.name for p in host.glob("*.folded")])
            self.assertTrue((out / "flame-fork-loop.svg").is_file(), everything(out))
            md = (out / "report.md").read_text()
            # A row a program of the host's result: the user's own by its name.
            self.assertEqual(rows(md), ["local-a", "local-a"], md)
            self.assertIn("| local-a | fork-loop | ", md)
            self.assertIn("fork-loop running time", r.stdout)


def commands():
    """(pid, command line) of every process, as far as each can be read."""
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    text = f.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            if text:
                yield pid, text


def running(remote):
    """The harness's processes still running under a work root."""
    return [text for _, text in commands() if str(remote) in text
            and ("bench/compare" in text or "fleet_host.py" in text)]


def gone(remote, within=60):
    """What still runs under remote once it has had time to end."""
    deadline = time.monotonic() + within
    while running(remote) and time.monotonic() < deadline:
        time.sleep(0.5)
    return running(remote)


if __name__ == "__main__":
    unittest.main()
