"""bench/fleet: the comparison on many machines from one command, through
Ansible, and one report of them all.

Ships the checked-out commit (an archive of HEAD) to every host of an
Ansible inventory, builds and runs bench/compare there with the options
given, in a work folder named by the host's inventory name, fetches each
host's results as soon as its run ends, and reports them side by side, a
row per host by its inventory name. A host that cannot be reached, is lost
or whose build or run fails is a row "failed: reason"; the others land.
"""

import argparse
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

from . import presenting, profile_charts, reporting, request, runner
from .build import ROOT
from .facts import names as program_names
from .outdir import OutFolder
from .tools import Failure, Parser, Refusal, ended, ensure
from .words import say

PLAYBOOK = Path(__file__).with_name("fleet.yml")
HOST_PART = Path(__file__).with_name("fleet_host.py")
# bench/fleet places these on each host itself.
OWN = ("--out", "--build", "--history", "--no-history")
# Where Ansible would run what a name holds as a template.
MARKERS = ("{{", "{%", "{#")
POLL = 5  # seconds one wait on a host's run lasts
# The steps of the playbook past which a host that goes away was lost mid-run.
RUN_STEPS = ("the work folder checked, the commit unpacked and its run started",
             "the run, until it ends", "its files, at once")


def parse(argv):
    p = Parser(prog="fleet", description=__doc__,
               formatter_class=argparse.RawDescriptionHelpFormatter,
               epilog="Any other option goes to bench/compare on every host.")
    p.add_argument("inventory", type=Path, metavar="INVENTORY",
                   help="an Ansible inventory: the hosts, and how to reach them")
    p.add_argument("--out", type=Path, default=ROOT / "build" / "fleet", metavar="DIR",
                   help="where the hosts' results and the report go (default build/fleet)")
    p.add_argument("--parallel", action="store_true",
                   help="run on every host at once, for machines known to share no hardware "
                        "(default: one host at a time)")
    p.add_argument("--dirty", action="store_true",
                   help="ship the working tree's local changes too, said so in the results "
                        "(default: refuse a tree with local changes)")
    p.add_argument("--remote-dir", default=None, metavar="DIR",
                   help="the work root on each host, an absolute path no other user can "
                        "change (default ~/.velmit-fleet of the remote user)")
    p.add_argument("--timeout", type=request.positive, default=10, metavar="S",
                   help="seconds to wait for a host to answer (default 10)")
    args, options = p.parse_known_args(argv)
    if args.remote_dir is not None and not args.remote_dir.startswith("/"):
        p.error(f"--remote-dir {args.remote_dir!r} is not an absolute path: give the "
                "hosts' work root from /")
    own = owned(options)
    if own:
        p.error(f"{own} is bench/fleet's own to set on each host")
    # Checked here as bench/compare would check them, before anything is shipped.
    try:
        checked = request.parser().parse_args(options)
    except SystemExit:
        sys.exit(2)
    args.options = options
    args.profile = checked.profile
    return args


def owned(options):
    """The first option, whole or abbreviated as argparse allows, that the
    fleet sets itself; None if there is none."""
    longs = [s for a in request.parser()._actions for s in a.option_strings
             if s.startswith("--")]
    for option in options:
        if option == "--":
            break
        if not option.startswith("--"):
            continue
        name = option.split("=", 1)[0]
        matches = [name] if name in longs else [s for s in longs if s.startswith(name)]
        if len(matches) == 1 and matches[0] in OWN:
            return name if name == matches[0] else f"{name} ({matches[0]})"
    return None


def git(*args):
    r = subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, text=True)
    if r.returncode:
        raise Refusal(f"git {args[0]} failed: {r.stderr.strip() or 'not a git checkout'}")
    return r.stdout.strip()


def ship(scratch, dirty):
    """An archive of what is checked out, with where it came from inside."""
    commit = git("rev-parse", "HEAD")
    changed = bool(git("status", "--porcelain", "--untracked-files=no"))
    if changed and not dirty:
        raise Refusal("the tree has local changes: commit them, or give --dirty to ship them "
                      "said so")
    tree = (git("stash", "create") or commit) if changed else commit
    source = scratch / "SOURCE.json"
    source.write_text(json.dumps({"commit": commit, "local_changes": changed}) + "\n")
    archive = scratch / "source.tar.gz"
    git("archive", "--format=tar.gz", f"--add-file={source}", "-o", str(archive), tree)
    return archive, commit, changed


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


# --out: what a fleet writes there, by exact name.
def report_files():
    return {"report.html", "report.md", "ratios.svg", "size-fits.svg", "history.svg",
            "results.html", *presenting.CAPTIONS, *profile_charts.CAPTIONS, "ansible.log"}


def host_files():
    folded = [f"{n}{size}.folded" for n in program_names() for size in ("", "-size")]
    return {"results.json", "profile.json", "failed.txt", *folded}


def scratch_of(name, files):
    """A file a stopped write of one of files left behind."""
    return name.startswith(".") and name.endswith(".tmp") and any(
        name.startswith(f".{f}.") for f in files) or re.fullmatch(r"\.probe\.\d+\.tmp", name)


def foreign(out):
    """The first entry of out a fleet did not write, or None."""
    top, per_host = report_files(), host_files()
    for entry in sorted(out.iterdir()):
        if entry.name == "hosts" and entry.is_dir() and not entry.is_symlink():
            for host in sorted(entry.iterdir()):
                if (host.is_symlink() or not host.is_dir()
                        or not re.fullmatch(r"[A-Za-z0-9._-]+-[0-9a-f]{8}", host.name)):
                    return host
                for f in sorted(host.iterdir()):
                    if f.is_symlink() or not f.is_file() or not (
                            f.name in per_host or scratch_of(f.name, per_host)):
                        return f
        elif entry.is_symlink() or not entry.is_file() or not (
                entry.name in top or scratch_of(entry.name, top)):
            return entry
    return None


def check_out(path):
    """--out new, empty, or an earlier fleet's with only its own files in it."""
    out = Path(os.path.abspath(path))
    if not out.is_dir() or out.is_symlink():
        return
    try:
        entries = list(out.iterdir())
        other = foreign(out)
    except OSError as e:
        raise Refusal(f"--out {path} cannot be read: {e.strerror}") from None
    if entries and not (out / "hosts").is_dir():
        other = other or entries[0]
    if other is not None:
        raise Refusal(f"--out {path} holds {other.relative_to(out)}, which no fleet wrote: "
                      "give a new or empty folder, or an earlier fleet's")


def clear_hosts(out):
    """An earlier fleet's files of its hosts removed: those, and no others."""
    hosts_dir = out / "hosts"
    hosts_dir.mkdir(exist_ok=True)
    per_host = host_files()
    for host in hosts_dir.iterdir():
        for f in host.iterdir():
            if f.name in per_host or scratch_of(f.name, per_host):
                f.unlink()
        host.rmdir()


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


def fleet(args):
    if not args.inventory.is_file():
        raise Refusal(f"{args.inventory}: no such inventory file")
    ensure(["ansible-playbook", "ansible-inventory", "git"], say, "fleet")
    names = hosts(args.inventory)
    check_out(args.out)
    out = OutFolder(args.out, ours="report.html", what="a fleet's results")
    out.make()
    clear_hosts(out.out)
    with tempfile.TemporaryDirectory() as tmp:
        scratch = Path(tmp)
        archive, commit, changed = ship(scratch, args.dirty)
        say(f"fleet: shipping {commit[:12]}{' with local changes' if changed else ''} to "
            f"{len(names)} hosts, {'all at once' if args.parallel else 'one at a time'}")
        fetch = ["results.json"] + (
            ["profile.json"] + sorted(f for f in host_files() if f.endswith(".folded"))
            if args.profile else [])
        step = 30 + 3 * args.timeout
        extra = {"fleet_archive": archive, "fleet_script": HOST_PART,
                 "fleet_root": args.remote_dir or "", "fleet_out": out.out,
                 "fleet_args": args.options, "fleet_fetch": fetch, "fleet_poll": POLL,
                 "fleet_step": step, "fleet_alive": step + 2 * args.timeout + 10}
        ends = run_hosts(args, names, extra, scratch, out)
    got = [(name, ends[name][0]) for name in names if ends[name][0]]
    failed = [(name, ends[name][1]) for name in names if ends[name][1]]
    items = [(path, reporting.read(path)) for _, path in got]
    labels = {path.resolve(): name for name, path in got}
    status = reporting.write(items, out, labels=labels, failed=failed, keep=("ansible.log",))
    return 1 if failed or status else 0


def main(argv):
    args = parse(argv)
    runner.stop_on_signals()
    try:
        return ended("fleet", fleet, args)
    except runner.Stopped as e:
        sys.stderr.write(f"fleet: stopped by {e}; the runs on the hosts were stopped, and "
                         f"what came back is in {args.out / 'hosts'}\n")
        return 128 + e.signum
