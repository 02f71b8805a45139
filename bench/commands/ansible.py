"""bench/fleet's Ansible: the inventory read, one playbook run a host with
every string from outside as data Ansible never templates, what it said
read back, and the runs stopped together when the fleet is."""

import hashlib
import json
import os
import re
import signal
import subprocess
from pathlib import Path

from ..kit.terminal import say
from ..kit.tools import Failure, Refusal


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


def ansible_env(keepalive=None):
    """Ansible as this command reads it: an inventory it cannot parse is an
    error, its output in the default form, and host keys checked; with
    keepalive, the ssh arguments that end a connection to a host gone quiet."""
    env = dict(os.environ, ANSIBLE_HOST_KEY_CHECKING=os.environ.get(
        "ANSIBLE_HOST_KEY_CHECKING", "True"), ANSIBLE_RETRY_FILES_ENABLED="False",
        ANSIBLE_INVENTORY_UNPARSED_FAILED="True",
        ANSIBLE_INVENTORY_ANY_UNPARSED_IS_FAILED="True",
        ANSIBLE_STDOUT_CALLBACK="default", ANSIBLE_NOCOLOR="True")
    if keepalive:
        env["ANSIBLE_SSH_EXTRA_ARGS"] = keepalive
    return env


def keepalive(timeout):
    """ssh's extra arguments as configured, and after them the keep-alive
    that ends a connection whose host stopped answering, so that a host lost
    mid-run is said to be lost instead of hanging every step after it."""
    ours = f"-o ServerAliveInterval={timeout} -o ServerAliveCountMax=3"
    r = subprocess.run(["ansible-config", "dump", "--only-changed", "-t", "connection",
                        "--format", "json"], capture_output=True, text=True, env=ansible_env())
    try:
        plugins = {k: v for entry in json.loads(r.stdout) for k, v in entry.items()}
        given = next((s["value"] for s in plugins.get("ssh", [])
                      if s["name"] == "ssh_extra_args"), None)
    except (ValueError, TypeError, KeyError, AttributeError):
        given = os.environ.get("ANSIBLE_SSH_EXTRA_ARGS")
    return f"{given} {ours}" if given else ours


def ansible_words(text):
    """What Ansible said was wrong, in one line: its warnings and errors,
    their wrapped lines joined."""
    said = []
    for line in text.splitlines():
        m = re.match(r"^\[WARNING\]:\s*(?:\* )?(.*)|^ERROR! (.*)", line)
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


def hosts(inventory):
    """The inventory's host names, as Ansible reads them; a name Ansible
    would run as a template is refused."""
    r = subprocess.run(["ansible-inventory", "-i", str(inventory), "--list"],
                       capture_output=True, text=True, env=ansible_env())
    if r.returncode:
        raise Refusal(f"{inventory}: not an inventory Ansible can read: "
                      f"{ansible_words(r.stderr) or 'it says nothing'}")
    data = json.loads(r.stdout)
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


def playbook(args, name, extra, scratch):
    """ansible-playbook over the inventory for one host, with these extra
    variables."""
    variables = scratch / f"vars-{folder_of(name)}.yml"
    vars_file(variables, dict(extra, fleet_name=name, fleet_folder=folder_of(name)))
    return ["ansible-playbook", "-i", str(args.inventory), "--timeout", str(args.timeout),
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


def outcome(name, out, output, status):
    """The host's results, or why it has none."""
    folder = out / "hosts" / folder_of(name)
    if (folder / "results.json").is_file():
        return folder / "results.json", None
    # The playbook's own word first: a host can go after it was said.
    if (folder / "failed.txt").is_file():
        return None, (folder / "failed.txt").read_text().strip() or "failed"
    lost = unreachable(output)
    if lost:
        return None, lost
    if status not in (0, 2, 4):
        return None, f"ansible-playbook ended with status {status}: {ansible_words(output)}"
    return None, "no results came back"


class Runs:
    """One ansible-playbook for each host: in turn, or all at once; every
    one of them stopped if the fleet is."""

    def __init__(self, scratch, env):
        self.scratch, self.env, self.live = scratch, env, []

    def start(self, cmd, label):
        log = open(self.scratch / f"log-{label}", "w+b")
        try:
            p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log,
                                 stderr=subprocess.STDOUT, process_group=0, env=self.env)
        except OSError as e:
            log.close()
            raise Failure(f"{cmd[0]} could not be run: {e.strerror}") from None
        self.live.append((p, log))
        return p, log

    def finish(self, p, log):
        status = p.wait()
        self.live.remove((p, log))
        log.seek(0)
        text = log.read().decode(errors="replace")
        log.close()
        return status, text

    def stop(self):
        # SIGTERM, so that Ansible ends its connections as it goes.
        for p, _ in self.live:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for p, log in list(self.live):
            p.wait()
            log.close()
        self.live = []


def run_hosts(args, names, extra, scratch, out):
    """Each host's run; its results or why not, said as each host ends."""
    env = ansible_env(keepalive(args.timeout))
    runs, ends, logs = Runs(scratch, env), {}, {}

    def finished(name, p, log):
        status, text = runs.finish(p, log)
        logs[name] = text
        ends[name] = outcome(name, out, text, status)
        say(f"fleet: {name}: " + (f"failed: {ends[name][1]}" if ends[name][1]
                                  else "results back"))

    try:
        if args.parallel:
            started = [(n, *runs.start(playbook(args, n, extra, scratch), folder_of(n)))
                       for n in names]
            for name, p, log in started:
                finished(name, p, log)
        else:
            for name in names:
                finished(name, *runs.start(playbook(args, name, extra, scratch),
                                           folder_of(name)))
    except BaseException:
        runs.stop()
        stop_remote(args, names, extra, scratch, env)
        raise
    finally:
        out.write("ansible.log", "".join(f"==== {n} ====\n{logs[n]}\n" for n in logs))
    return ends


def stop_remote(args, names, extra, scratch, env):
    """After an interruption: every host's run of ours stopped, all at once."""
    procs = []
    for name in names:
        cmd = playbook(args, name, dict(extra, fleet_stop=True), scratch)
        procs.append(subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, env=env))
    for p in procs:
        try:
            p.wait(timeout=300 + 10 * args.timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
