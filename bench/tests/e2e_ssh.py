"""bench/fleet over real SSH: an sshd of the test's own on 127.0.0.1, two
inventory names reaching it and, between them, one whose port refuses."""

import os
import pwd
import shutil
import socket
import subprocess
import time
import unittest
from pathlib import Path

from bench.tests.e2e_fleet import QUICK, fleet, leftovers, rows, temp_of
from bench.tests.harness import scratch

SSHD = "/usr/sbin/sshd"


def me():
    return pwd.getpwuid(os.geteuid()).pw_name


class Sshd:
    """An sshd on one address and a free port, with a host key and an
    authorised key made for it in a folder of the test's own; in a network
    namespace when netns is given."""

    def __init__(self, folder, address="127.0.0.1", netns=None, keys=None):
        self.folder, self.address, self.netns = Path(folder), address, netns
        self.folder.mkdir(exist_ok=True)
        self.keys = keys or Keys(self.folder)
        self.proc, self.port = None, None

    def start(self):
        """Started and answering, or the reason it cannot be, as a string."""
        if os.geteuid() == 0:
            # Where sshd parts with its privileges; the system's own sshd makes it.
            Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
        why = "it never answered"
        for _ in range(3):
            self.port = free_port(self.address, self.netns)
            config = self.folder / "sshd_config"
            # StrictModes would refuse the keys for /tmp above them (world-writable,
            # with the sticky bit); the folder they are in is the test's alone.
            config.write_text("\n".join([
                f"Port {self.port}", f"ListenAddress {self.address}",
                f"HostKey {self.keys.host}", f"AuthorizedKeysFile {self.keys.authorised}",
                f"PidFile {self.folder / 'sshd.pid'}", f"AllowUsers {me()}",
                "PubkeyAuthentication yes", "PasswordAuthentication no",
                "KbdInteractiveAuthentication no", "PermitRootLogin prohibit-password",
                "StrictModes no", "UsePAM no", "Subsystem sftp internal-sftp", ""]))
            self.log = open(self.folder / "sshd.log", "w+")
            prefix = ["ip", "netns", "exec", self.netns] if self.netns else []
            self.proc = subprocess.Popen([*prefix, SSHD, "-D", "-e", "-f", str(config)],
                                         stdin=subprocess.DEVNULL, stdout=self.log,
                                         stderr=subprocess.STDOUT)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and self.proc.poll() is None:
                if answers(self.address, self.port, self.netns):
                    return None
                time.sleep(0.1)
            self.stop()
            self.log.seek(0)
            why = (self.log.read().strip().splitlines() or [why])[-1]
        return why

    def refuses(self):
        """Why this sshd will not let the user in (a locked account, a shell
        that runs nothing), or None: the user's own ssh tried once."""
        r = subprocess.run(["ssh", "-i", str(self.keys.user), "-p", str(self.port),
                            "-o", f"UserKnownHostsFile={self.folder / 'probe_known_hosts'}",
                            "-o", "StrictHostKeyChecking=no", "-o", "BatchMode=yes",
                            "-o", "IdentitiesOnly=yes", f"{me()}@{self.address}", "true"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=60)
        if r.returncode == 0:
            return None
        self.log.flush()
        lines = (self.folder / "sshd.log").read_text().splitlines()
        said = ([line for line in lines if "not allowed" in line]
                or [line for line in lines if me() in line]
                or r.stderr.strip().splitlines() or ["no word"])
        return said[-1]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.log.close()

    def known_host(self):
        return f"[{self.address}]:{self.port} {self.keys.host_public()}"


class Keys:
    """A host key and a user's key pair, made for one test."""

    def __init__(self, folder):
        self.host, self.user = folder / "host_key", folder / "user_key"
        self.authorised = folder / "authorized_keys"
        for key in (self.host, self.user):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fleet-test",
                            "-f", str(key)], check=True, stdin=subprocess.DEVNULL)
        shutil.copy(f"{self.user}.pub", self.authorised)

    def host_public(self):
        return Path(f"{self.host}.pub").read_text().split(" fleet-test")[0].strip()


def free_port(address, netns=None):
    if netns:
        out = subprocess.run(["ip", "netns", "exec", netns, "python3", "-c",
                              "import socket; s = socket.socket(); s.bind(('0.0.0.0', 0)); "
                              "print(s.getsockname()[1])"], capture_output=True, text=True,
                             check=True)
        return int(out.stdout)
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def answers(address, port, netns=None):
    """Whether sshd greets on address:port."""
    if netns:
        return True if subprocess.run(
            ["ip", "netns", "exec", netns, "python3", "-c",
             f"import socket; s = socket.create_connection(({address!r}, {port}), 2); "
             "assert s.recv(4) == b'SSH-'"], capture_output=True).returncode == 0 else False
    try:
        with socket.create_connection((address, port), timeout=2) as s:
            return s.recv(4) == b"SSH-"
    except OSError:
        return False


def ssh_vars(keys, known_hosts):
    """The inventory's words for reaching the test's sshd: its key, its known
    host key (checked, as Ansible checks by default) and no other; and no
    terminal asked for, which an sshd run by a user other than root cannot
    give."""
    return (f"ansible_user={me()} ansible_ssh_private_key_file={keys.user} "
            f"ansible_ssh_common_args='-o UserKnownHostsFile={known_hosts} "
            "-o GlobalKnownHostsFile=/dev/null -o IdentitiesOnly=yes' "
            "ansible_ssh_use_tty=false ansible_python_interpreter=/usr/bin/python3")


def ssh_env(tmp):
    """Ansible's ssh connections kept open in a folder of the user's own, as
    a configuration may have them: each fleet run opens its own whatever
    this says."""
    cp = Path(tmp) / "cp"
    cp.mkdir(exist_ok=True)
    return {"ANSIBLE_SSH_CONTROL_PATH_DIR": str(cp)}


def sshd_missing():
    missing = [t for t in (SSHD, "ssh", "ssh-keygen", "ansible-playbook")
               if not shutil.which(t)]
    return (f"{', '.join(missing)} missing (Debian: openssh-server, openssh-client, "
            "ansible-core; the tools fixture installs them as root)") if missing else None


@unittest.skipIf(sshd_missing(), sshd_missing())
class OverSsh(unittest.TestCase):
    def test_two_hosts_over_ssh_and_one_whose_port_refuses_then_a_changed_key(self):
        with scratch() as tmp, socket.socket() as refusing:
            # Bound and never listening: its port refuses, and nothing else takes it.
            refusing.bind(("127.0.0.1", 0))
            sshd = Sshd(Path(tmp) / "sshd")
            why = sshd.start()
            if why:
                self.skipTest(f"sshd cannot be run here: {why}")
            try:
                why = sshd.refuses()
                if why:
                    self.skipTest(f"sshd will not let {me()} in: {why}")
                known = Path(tmp) / "known_hosts"
                known.write_text(sshd.known_host() + "\n")
                how = ssh_vars(sshd.keys, known)
                inv = Path(tmp) / "hosts.ini"
                inv.write_text(
                    f"ssh-a ansible_host=127.0.0.1 ansible_port={sshd.port} {how}\n"
                    f"refused ansible_host=127.0.0.1 "
                    f"ansible_port={refusing.getsockname()[1]} {how}\n"
                    f"ssh-b ansible_host=127.0.0.1 ansible_port={sshd.port} {how}\n")
                out = Path(tmp) / "out"
                options = ["--remote-dir", Path(tmp) / "remote", "--timeout", 5, *QUICK]
                began = time.monotonic()
                # Both at once: one at a time over ssh is the lost host's test's.
                r = fleet(inv, "--out", out, "--parallel", *options, env=ssh_env(tmp), tmp=tmp)
                took = time.monotonic() - began
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("fleet: refused: failed: unreachable:", r.stdout)
                self.assertIn("Connection refused", r.stdout)
                md = (out / "report.md").read_text()
                self.assertEqual(rows(md), ["ssh-a", "ssh-b"], md)
                self.assertRegex(md, r"\| refused \| failed: unreachable: [^|]+\|")
                print(f"\nover ssh: {took:.0f} s for the fleet of two hosts", flush=True)
                self.assertEqual(leftovers(temp_of(tmp)), [], "a connection outlived the fleet")
                # Right after a good run, a host whose key is not the one known
                # is refused: no connection of that run is used again.
                inv.write_text(f"ssh-a ansible_host=127.0.0.1 ansible_port={sshd.port} {how}\n")
                (Path(tmp) / "other").mkdir()
                other = Keys(Path(tmp) / "other")
                # An unknown key, as at a prompt: ssh asks no one, and refuses.
                for case, text, terminal in (
                        ("a changed key", f"[127.0.0.1]:{sshd.port} {other.host_public()}\n",
                         False),
                        ("an emptied known_hosts", "", bool(shutil.which("script")))):
                    with self.subTest(case=case):
                        known.write_text(text)
                        r = fleet(inv, "--out", out, *options, env=ssh_env(tmp), tmp=tmp,
                                  timeout=120, terminal=terminal)
                        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                        self.assertRegex(r.stdout, r"fleet: ssh-a: failed: unreachable: .*"
                                                   r"Host key verification failed")
                        self.assertEqual(rows((out / "report.md").read_text()), [])
            finally:
                sshd.stop()
            self.assertEqual(leftovers(tmp), [], "the test left something running")
            self.assertEqual(list(temp_of(tmp).iterdir()), [],
                             "the fleet left its own folder behind")


if __name__ == "__main__":
    unittest.main()
