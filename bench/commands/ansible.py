"""bench/fleet's Ansible: a private folder for everything it keeps, the
inventory read, one playbook run a host with every string from outside as
data Ansible never templates, and what it said read back."""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

from ..kit.tools import Failure, Refusal
from ..measure import runner


PLAYBOOK = Path(__file__).with_name("fleet.yml")


# Where Ansible would run what a name holds as a template.
MARKERS = ("{{", "{%", "{#")


# The steps of the playbook past which a host that goes away was lost mid-run.
RUN_STEPS = ("the work folder checked, the commit unpacked and its run started",
             "the run, until it ends", "its files, at once")


def folder_of(name):
    """The folder a host's files go in: named by its inventory name, so that
    two names for one machine never share one."""
    return (re.sub(r"[^A-Za-z0-9._-]", "_", name) + "-"
            + hashlib.sha1(name.encode()).hexdigest()[:8])


class Private:
    """The fleet's own folder (mode 0700, in the system's temporary folder),
    and in it whatever Ansible keeps: its local temporary files and the
    sockets of its ssh connections, so that a run shares no connection with
    another and leaves nothing in ~/.ansible. Gone at the end, on every way
    out: its connections ended first."""

    path = None

    def __enter__(self):
        try:
            with runner.held():
                self.path = Path(tempfile.mkdtemp(prefix="velmit-fleet-"))
                # For the steps run here; no one else can reach it.
                self.here = self.path / "here"
                self.here.mkdir()
        except OSError as e:
            self.__exit__()
            raise Failure(f"the fleet's own folder could not be made in "
                          f"{tempfile.gettempdir()}: {e.strerror}") from None
        except runner.Stopped:
            # A stop held back while it was made: gone again before it ends this.
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        if self.path is not None:
            with runner.held():
                end_connections(self.sockets)
                shutil.rmtree(self.path, ignore_errors=True)
        return False

    @property
    def sockets(self):
        return self.path / "cp"

    def env(self):
        """Ansible as this command reads it: an inventory it cannot parse is
        an error, its output in the default form, host keys checked, and its
        own files in this folder."""
        return dict(os.environ, ANSIBLE_HOST_KEY_CHECKING=os.environ.get(
            "ANSIBLE_HOST_KEY_CHECKING", "True"), ANSIBLE_RETRY_FILES_ENABLED="False",
            ANSIBLE_INVENTORY_UNPARSED_FAILED="True",
            ANSIBLE_INVENTORY_ANY_UNPARSED_IS_FAILED="True",
            ANSIBLE_STDOUT_CALLBACK="default", ANSIBLE_NOCOLOR="True",
            ANSIBLE_LOCAL_TEMP=str(self.path / "tmp"),
            ANSIBLE_SSH_CONTROL_PATH_DIR=str(self.sockets),
            ANSIBLE_PERSISTENT_CONTROL_PATH_DIR=str(self.path / "pc"))

    def connection(self, name):
        """The host's connection settings, as extra variables (which no
        inventory or configuration overrides): a socket of this run's own."""
        return {"ansible_control_path_dir": str(self.sockets),
                "ansible_control_path": "%(directory)s/" + folder_of(name)[-8:]}


def end_connections(sockets):
    """Every ssh master of this run told to exit; any that does not, ended."""
    if not sockets.is_dir():
        return
    for sock in sockets.iterdir():
        try:
            subprocess.run(["ssh", "-o", f"ControlPath={sock}", "-O", "exit", "fleet"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            pass
    # A master names its socket in its command line ("ssh: PATH [mux]").
    mine = f"ssh: {sockets}/".encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if f.read().startswith(mine):
                    os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass


def settings(env):
    """What the configuration or environment changed: {(plugin, option): value}."""
    found = {}
    try:
        r = subprocess.run(["ansible-config", "dump", "--only-changed", "-t", "all",
                            "--format", "json"], capture_output=True, text=True, env=env)
        for entry in json.loads(r.stdout):
            for kind in entry.values():
                if not isinstance(kind, list):
                    continue
                for plugin in kind:
                    for name, options in plugin.items():
                        for o in options:
                            found[(name, o["name"])] = o["value"]
    except (OSError, ValueError, TypeError, KeyError, AttributeError):
        pass
    return found


def keepalive(timeout, configured):
    """ssh's extra arguments as configured, and after them the keep-alive
    that ends a connection whose host stopped answering, so that a host lost
    mid-run is said to be lost instead of hanging every step after it."""
    ours = f"-o ServerAliveInterval={timeout} -o ServerAliveCountMax=3"
    given = configured.get(("ssh", "ssh_extra_args"), os.environ.get("ANSIBLE_SSH_EXTRA_ARGS"))
    return f"{given} {ours}" if given else ours


def run_env(private, timeout):
    """The environment of the hosts' playbooks: with the keep-alive, and
    Ansible's remote temporary folders, unless configured, in the host's
    /tmp (each made anew, mode 0700) rather than in a home the remote user
    may not have; the playbook moves them into a folder of the run's own as
    soon as it has one."""
    env = private.env()
    configured = settings(env)
    env["ANSIBLE_SSH_EXTRA_ARGS"] = keepalive(timeout, configured)
    if not any(option == "remote_tmp" for _, option in configured):
        env["ANSIBLE_REMOTE_TEMP"] = "/tmp"
    return env


def ansible_words(text):
    """What Ansible said was wrong, in one line: its warnings and errors,
    their wrapped lines joined."""
    said = []
    for line in text.splitlines():
        m = re.match(r"^\[WARNING\]:\s*(?:\* )?(.*)|^ERROR[!:] (.*)", line)
        if m:
            said.append((m.group(1) or m.group(2) or "").strip())
        elif said and line.strip():
            said[-1] += " " + line.strip()
    failures = [s for s in said if s.startswith("Failed to parse")]
    return "; ".join(failures or said[-1:]) or text.strip()


def in_order(data):
    """The hosts in the order the inventory names them, group by group."""
    names, seen = {}, set()

    def walk(group):
        if group in seen:
            return
        seen.add(group)
        entry = data.get(group, {})
        names.update(dict.fromkeys(entry.get("hosts", [])))
        for child in entry.get("children", []):
            walk(child)
    walk("all")
    names.update(dict.fromkeys(data.get("_meta", {}).get("hostvars", {})))
    return list(names)


def hosts(inventory, env):
    """The inventory's host names, as Ansible reads them; a name Ansible
    would run as a template is refused."""
    # Stopped with the fleet, and waited for: left running, it would write
    # its temporary files into the fleet's folder as that is removed.
    status, out, err = runner.run(["ansible-inventory", "-i", inventory, "--list"],
                                  stdout=subprocess.PIPE, env=env)
    if status:
        raise Refusal(f"{inventory}: not an inventory Ansible can read: "
                      f"{ansible_words(err.decode(errors='replace')) or 'it says nothing'}")
    data = json.loads(out)
    names = in_order(data)
    if not names:
        raise Refusal(f"{inventory}: no hosts in it")
    for name in names:
        if any(m in name for m in MARKERS):
            # Ansible templates inventory names itself, data or not.
            raise Refusal(f"{inventory}: the host name {name!r} holds a template marker "
                          f"({', '.join(m for m in MARKERS if m in name)}), which Ansible "
                          "would run: rename it, and reach the host through ansible_host")
    return names


def unsafe(value):
    """A YAML scalar that Ansible takes as data and never templates."""
    if any(0xD800 <= ord(c) < 0xE000 for c in value):
        raise Refusal(f"{value!r} is not valid UTF-8 text")
    text = "".join(c if 0x20 <= ord(c) < 0x7F and c not in '"\\'
                   else {'"': '\\"', "\\": "\\\\"}.get(c) or (
                       f"\\x{ord(c):02x}" if ord(c) < 0x100 else
                       f"\\u{ord(c):04x}" if ord(c) < 0x10000 else f"\\U{ord(c):08x}")
                   for c in value)
    return f'!unsafe "{text}"'


def vars_file(path, extra):
    """The extra variables as YAML, each string !unsafe; a list of strings
    as a flow sequence of them."""
    lines = []
    for key, value in extra.items():
        if isinstance(value, bool):
            lines.append(f"{key}: {'true' if value else 'false'}")
        elif isinstance(value, list):
            lines.append(f"{key}: [{', '.join(unsafe(str(v)) for v in value)}]")
        else:
            lines.append(f"{key}: {unsafe(str(value))}")
    path.write_text("\n".join(lines) + "\n")


def playbook(inventory, timeout, variables, extra):
    """ansible-playbook over the inventory for one host, with these extra
    variables, written to the file variables."""
    vars_file(variables, extra)
    return ["ansible-playbook", "-i", str(inventory), "--timeout", str(timeout),
            "-e", f"@{variables}", str(PLAYBOOK)]


def unreachable(output):
    """Why Ansible could not reach the host, and whether its run was under
    way then; None if it could."""
    step = None
    for line in output.splitlines():
        m = re.match(r"^TASK \[(.*)\] \**$", line)
        if m:
            step = m.group(1)
        m = re.match(r"^(?:fatal|failed): \[.*\]: UNREACHABLE! => (\{.*\})$", line)
        if m:
            try:
                msg = json.loads(m.group(1)).get("msg", "unreachable")
            except json.JSONDecodeError:
                msg = "unreachable"
            why = "unreachable: " + (msg.strip().splitlines() or ["no word"])[-1]
            return f"lost while its run was under way: {why}" if step in RUN_STEPS else why
    return None
