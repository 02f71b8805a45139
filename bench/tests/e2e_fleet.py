"""bench/fleet end to end: real Ansible runs over this machine as several
hosts, a host that cannot be reached between them, and hostile names,
paths and folders."""

import hashlib
import json
import os
import pwd
import re
import shlex
import shutil
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

from bench.tests.harness import BENCH, scratch

ROOT = BENCH.parent
LOCAL = "ansible_connection=local ansible_python_interpreter=/usr/bin/python3"
# The fewest rounds and units a run needs to make its results: what these
# tests read of them is never the figure.
QUICK = ["--rounds", "2", "--warmup", "0", "--counts", "10", "--quiet"]
NOBODY = 65534


def dirty():
    r = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain",
                        "--untracked-files=no"], capture_output=True, text=True)
    return bool(r.stdout.strip())


def fleet(*args, root=ROOT, timeout=900, env=None, path=None, tmp=None, terminal=False):
    """bench/fleet run to its end; with tmp, its temporary folder (and so,
    for a local host, the host's) is temp_of(tmp); with terminal, on a
    terminal of its own, as at a prompt."""
    cmd = fleet_command(*args, root=root)
    if terminal:
        cmd = ["script", "-qec", shlex.join(cmd), "/dev/null"]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                          env=fleet_env(env, path, tmp))


def fleet_command(*args, root=ROOT):
    # A tree being worked on ships with its changes said so; a clone is clean.
    extra = ["--dirty"] if root == ROOT and dirty() else []
    return [sys.executable, str(root / "bench" / "fleet"), *map(str, args), *extra]


def fleet_env(env=None, path=None, tmp=None):
    environ = dict(os.environ, **(env or {}))
    if path is not None:
        environ["PATH"] = path
    if tmp is not None:
        # The system's temporary folder and Ansible's, for the fleet here and
        # for a local host: one of the test's own, to see what is left in it.
        temp_of(tmp).mkdir(exist_ok=True)
        environ["TMPDIR"] = environ["ANSIBLE_REMOTE_TEMP"] = str(temp_of(tmp))
    return environ


def temp_of(tmp):
    return Path(tmp) / "temp"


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
            missing = base / "missing"
            cases = [([], {"HOME": str(missing)}, missing,
                      f"the remote user has no usable home ({missing} is missing): give "
                      "--remote-dir"),
                     (["--remote-dir", base / "link"], {}, elsewhere,
                      f"{base}/link is a symbolic link"),
                     (["--remote-dir", shared / "root"], {}, shared,
                      f"{shared} is writable by other users, without the sticky bit")]
            if os.geteuid() == 0:
                # Only root can give a folder to another user.
                os.chown(home / ".velmit-fleet", NOBODY, NOBODY)
                cases.append(([], {"HOME": str(home)}, home / ".velmit-fleet",
                              f"{home}/.velmit-fleet is owned by "))
            for args, env, folder, words in cases:
                with self.subTest(words=words):
                    out = base / f"out-{len(list(base.glob('out-*')))}"
                    r = fleet(inv, "--out", out, *args, *QUICK, env=env)
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertIn(f"fleet: local-a: failed: {words}", r.stdout)
                    self.assertRegex((out / "report.md").read_text(),
                                     rf"\| local-a \| failed: {re.escape(words)}[^|]*\|")
                    self.assertEqual(list(folder.rglob("*")) if folder.exists() else [], [],
                                     "the source was shipped")
            self.assertFalse(missing.exists(), "a home that was missing was made")

    @unittest.skipUnless(os.geteuid() == 0, "only root can run the fleet as another user")
    def test_a_user_without_a_usable_home_is_told_to_give_a_remote_dir(self):
        try:
            user = pwd.getpwuid(NOBODY)
        except KeyError:
            self.skipTest(f"no user {NOBODY} here to run the fleet as")
        if os.path.isdir(user.pw_dir) and os.access(user.pw_dir, os.W_OK):
            self.skipTest(f"{user.pw_name}'s home {user.pw_dir} is usable")
        with scratch() as tmp:
            tmp = Path(tmp)
            tmp.chmod(0o755)
            # The tree as it is, in a clone of the user's own.
            clone = tmp / "clone"
            subprocess.run(["git", "clone", "-q", str(ROOT), str(clone)], check=True)
            diff = subprocess.run(["git", "-C", str(ROOT), "diff", "HEAD", "--binary"],
                                  capture_output=True, check=True).stdout
            if diff:
                subprocess.run(["git", "-C", str(clone), "apply"], input=diff, check=True)
            temp = tmp / "temp"
            temp.mkdir()
            inv = inventory(temp, f"local-a {LOCAL}\n")
            for path in (clone, temp):
                subprocess.run(["chown", "-R", f"{NOBODY}:{user.pw_gid}", str(path)],
                               check=True)

            def as_nobody():
                os.setgroups([])
                os.setgid(user.pw_gid)
                os.setuid(NOBODY)
            # The user's own environment, as a login gives it.
            env = dict(os.environ, HOME=user.pw_dir, USER=user.pw_name, TMPDIR=str(temp))
            r = subprocess.run(["/usr/bin/python3", str(clone / "bench" / "fleet"), str(inv),
                                "--out", str(temp / "out"), *map(str, QUICK),
                                *(["--dirty"] if diff else [])],
                               capture_output=True, text=True, timeout=600, env=env,
                               preexec_fn=as_nobody, cwd=temp)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn(f"fleet: local-a: failed: the remote user has no usable home "
                          f"({user.pw_dir}", r.stdout)
            self.assertIn("give --remote-dir", r.stdout)
            self.assertEqual(sorted(p.name for p in temp.iterdir()), ["hosts.ini", "out"])



def may_profile():
    """Why this user cannot profile here, or None."""
    if not (shutil.which("perf") and shutil.which("strace")):
        return ("perf or strace is missing (Debian: linux-perf strace; the tools fixture "
                "installs them as root)")
    paranoid = int(Path("/proc/sys/kernel/perf_event_paranoid").read_text())
    if os.geteuid() != 0 and paranoid > 1:
        return (f"perf cannot sample the kernel as this user "
                f"(kernel.perf_event_paranoid is {paranoid})")
    return None


# A host name, a --out and a --remote-dir that would run commands, were
# they ever anything but data.
HOSTILE = "a$(touch PWNED)'b"
HOSTILE_OUT = "o{{ lookup('pipe','touch PWNED-out') }}"
HOSTILE_REMOTE = "r{{ lookup('pipe','touch PWNED-remote') }}"


@unittest.skipUnless(shutil.which("ansible-playbook"), "Ansible is missing (Debian: "
                     "ansible-core; the tools fixture installs it as root)")
class OneHost(unittest.TestCase):
    """One fleet of one host, by a hostile name into hostile folders, with
    a program of the user's own and, where this user may sample the kernel,
    the profile: what came back, read by each test."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch()
        cls.tmp = tmp = Path(cls.scratch.name)
        cls.loop = tmp / "fork-loop"
        subprocess.run(["cc", "-O2", "-pthread", "-o", str(cls.loop),
                        str(BENCH / "tests" / "loops" / "fork-loop.c")], check=True)
        cls.inv = tmp / "hosts.yml"
        cls.inv.write_text(f"all:\n  hosts:\n    \"{HOSTILE}\":\n"
                           "      ansible_connection: local\n"
                           "      ansible_python_interpreter: /usr/bin/python3\n")
        cls.out, cls.remote = tmp / HOSTILE_OUT, tmp / HOSTILE_REMOTE
        cls.profile = may_profile() is None
        cls.r = fleet(cls.inv, "--out", cls.out, "--remote-dir", cls.remote,
                      *(["--profile"] if cls.profile else []),
                      "--program", f"fork-loop={cls.loop}", *QUICK)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def setUp(self):
        self.assertEqual(self.r.returncode, 0, self.r.stdout + self.r.stderr)
        self.host = next((self.out / "hosts").iterdir())

    def test_the_profile_comes_back_with_its_stacks(self):
        if not self.profile:
            self.skipTest(may_profile())
        self.assertTrue((self.host / "profile.json").is_file())
        # A program's stacks each, the user's own among them.
        self.assertEqual(sorted(p.name for p in self.host.glob("*.folded")),
                         ["drassel.folded", "fork-loop.folded", "velmit.folded"])
        # One host's result is drawn as its own run's page, the flame graphs too.
        self.assertTrue((self.out / "flame-velmit.svg").is_file(), everything(self.out))
        self.assertTrue((self.out / "flame-fork-loop.svg").is_file(), everything(self.out))

    def test_a_program_of_the_users_own_is_shipped_and_run_there(self):
        res = json.loads((self.host / "results.json").read_text())
        # Run from the copy shipped with the run, not from this machine's path.
        shipped = res["settings"]["own"]["fork-loop"]["command"]
        self.assertTrue(shipped.startswith(str(self.remote)), shipped)
        self.assertEqual(res["provenance"]["sha256"]["fork-loop"],
                         hashlib.sha256(self.loop.read_bytes()).hexdigest())
        md = (self.out / "report.md").read_text()
        # A row a program of the host's result: the user's own by its name.
        self.assertEqual(rows(md), [HOSTILE, HOSTILE], md)
        self.assertIn(f"| {HOSTILE} | fork-loop | ", md)
        self.assertIn("fork-loop running time", self.r.stdout)

    def test_hostile_names_and_paths_are_only_ever_data(self):
        self.assertIn(HOSTILE, (self.out / "report.md").read_text())
        # An earlier fleet's --out is taken again; only its own files go: in
        # a copy of the one above, which the other tests read. The program
        # given again, since a fleet knows a program's files only by it.
        out = self.tmp / "again" / HOSTILE_OUT
        shutil.copytree(self.out, out, symlinks=True)
        home = self.tmp / "home"
        home.mkdir()
        inv = inventory(self.tmp, f"again {LOCAL}\n")
        r = fleet(inv, "--out", out, "--program", f"fork-loop={self.loop}", *QUICK,
                  env={"HOME": str(home)})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(fetched(out), ["again"])
        self.assertEqual(rows((out / "report.md").read_text()), ["again", "again"])
        # Ansible kept nothing in the home (its programs make an empty
        # ~/.ansible where they can): its files are in the fleet's folder.
        self.assertEqual(list((home / ".ansible").rglob("*")), [])
        # By default the work root is the remote user's own, made for it alone.
        root = home / ".velmit-fleet"
        self.assertEqual(root.stat().st_mode & 0o777, 0o700)
        self.assertTrue(any(root.glob("again-*/src/bench/compare")))
        self.assertFalse(list(self.tmp.rglob("PWNED*")), "a string ran as a command")
        self.assertFalse(list(Path.cwd().glob("PWNED*")), "a string ran as a command")


class Leaves:
    """What a test of a fleet's way out checks, for a unittest.TestCase."""

    def stopped(self, p, sig, come, moment):
        """The fleet p sent sig once come() holds; what it did, once it ended
        with 128 + sig."""
        try:
            deadline = time.monotonic() + 600
            while p.poll() is None and not come():
                self.assertLess(time.monotonic(), deadline, f"never {moment}")
                time.sleep(0.05)
            self.assertIsNone(p.poll(), f"the fleet ended before {moment}")
            p.send_signal(sig)
            said, err = p.communicate(timeout=600)
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
        if p.returncode == 0 and moment == "while the report is written":
            # The signal came after the fleet's last look for one, as the
            # interpreter exited: everything was done and said, whole.
            self.assertEqual(err, "")
            self.assertRegex(said, r"(?m)^files: .*report\.html")
            return subprocess.CompletedProcess(p.args, p.returncode, said, err)
        self.assertEqual(p.returncode, 128 + sig, said + err)
        self.assertTrue(err.splitlines()[-1].startswith(f"fleet: stopped by {sig.name}"), err)
        return subprocess.CompletedProcess(p.args, p.returncode, said, err)

    def nothing_behind(self, tmp, out, r):
        self.assertNotIn("Traceback", r.stdout + r.stderr)
        self.assertEqual(gone(tmp / "hosts"), [], "a run on a host outlived the fleet")
        self.assertEqual(leftovers(tmp), [], "the fleet left something running")
        self.assertEqual(sorted(p.name for p in temp_of(tmp).iterdir()), [],
                         "the fleet left files in the temporary folder (its own, or the host's)")
        for f in out.rglob("*"):
            if f.is_file():
                self.assertFalse(f.name.endswith(".tmp"), f"{f}: a write left unfinished")
                text = f.read_text()
                if f.suffix == ".json":
                    json.loads(text)
                elif f.suffix == ".svg":
                    ET.fromstring(text)
                elif f.suffix == ".html":
                    self.assertTrue(text.rstrip().endswith("</html>"), f"{f} cut short")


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


def leftovers(tmp, within=60):
    """Processes whose command line names the test's folder, once those
    ending have had time to."""
    deadline = time.monotonic() + within
    while True:
        found = [f"{pid}: {text}" for pid, text in commands() if str(tmp) in text]
        if not found or time.monotonic() > deadline:
            return found
        time.sleep(0.5)


if __name__ == "__main__":
    unittest.main()
