"""bench/fleet: the comparison on many machines from one command, through
Ansible, and one report of them all.

Ships the checked-out commit (an archive of HEAD) to every host of an
Ansible inventory, builds and runs bench/compare there with the options
given, in a work folder named by the host's inventory name, fetches each
host's results.json as soon as its run ends, and reports them side by
side, a row per host by its inventory name. A host that cannot be reached
or whose build or run fails is a row "failed: reason"; the others land.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

from .answer import presenting
from .commands import report as reporting
from .commands import request
from .measure import runner
from .model.programs import names as program_names
from .measure.build import ROOT
from .kit.outdir import OutFolder
from .kit.tools import Parser, Refusal, ended, ensure
from .kit.terminal import say

PLAYBOOK = Path(__file__).with_name("fleet.yml")
# bench/fleet places these on each host itself.
OWN = ("--out", "--build", "--history", "--no-history")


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
    p.add_argument("--remote-dir", default="/tmp/velmit-fleet", metavar="DIR",
                   help="the work root on each host (default /tmp/velmit-fleet)")
    p.add_argument("--timeout", type=request.positive, default=10, metavar="S",
                   help="seconds to wait for a host to answer (default 10)")
    args, options = p.parse_known_args(argv)
    for option in options:
        if option.split("=", 1)[0] in OWN:
            p.error(f"{option.split('=', 1)[0]} is bench/fleet's own to set on each host")
    # Checked here as bench/compare would check them, before anything is shipped.
    try:
        request.parser().parse_args(options)
    except SystemExit:
        sys.exit(2)
    args.options = options
    return args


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
    """The folder a host's files go in, as the playbook names it."""
    return (re.sub(r"[^A-Za-z0-9._-]", "_", name) + "-"
            + hashlib.sha1(name.encode()).hexdigest()[:8])


def hosts(inventory):
    """The inventory's host names, as Ansible reads them."""
    r = subprocess.run(["ansible-inventory", "-i", str(inventory), "--list"],
                       capture_output=True, text=True)
    if r.returncode:
        why = (r.stderr.strip().splitlines() or ["it cannot be read"])[-1]
        raise Refusal(f"{inventory}: not an inventory Ansible can read: {why}")
    data = json.loads(r.stdout)
    names = list(data.get("_meta", {}).get("hostvars", {}))
    for group in data.values():
        names += [h for h in group.get("hosts", []) if h not in names]
    if not names:
        raise Refusal(f"{inventory}: no hosts in it")
    return names


def playbook(args, extra, scratch):
    """ansible-playbook over the inventory with these extra variables."""
    variables = scratch / "vars.json"
    variables.write_text(json.dumps(extra))
    env = dict(os.environ, ANSIBLE_HOST_KEY_CHECKING=os.environ.get(
        "ANSIBLE_HOST_KEY_CHECKING", "True"), ANSIBLE_RETRY_FILES_ENABLED="False")
    if args.parallel:
        env["ANSIBLE_STRATEGY"] = "free"  # each host's results fetched when it is done
    return ["ansible-playbook", "-i", str(args.inventory), "--timeout", str(args.timeout),
            "-e", f"@{variables}", str(PLAYBOOK)], env


def unreachable(output):
    """Each host's words where Ansible could not reach it, from its output."""
    found = {}
    for m in re.finditer(r"^(?:fatal|failed): \[([^\]]+)\]: UNREACHABLE! => (\{.*\})$",
                         output, re.M):
        try:
            msg = json.loads(m.group(2)).get("msg", "unreachable")
        except json.JSONDecodeError:
            msg = "unreachable"
        found[m.group(1)] = "unreachable: " + msg.strip().splitlines()[-1]
    return found


def outcomes(names, out, output):
    """Each host's results, or why it has none."""
    got, failed = [], []
    lost = unreachable(output)
    for name in names:
        folder = out / "hosts" / folder_of(name)
        if (folder / "results.json").is_file():
            got.append((name, folder / "results.json"))
        else:
            reason = lost.get(name)
            if reason is None and (folder / "failed.txt").is_file():
                reason = (folder / "failed.txt").read_text().strip() or "failed"
            failed.append((name, reason or "no results came back"))
    return got, failed


def stop_remote(args, extra, scratch):
    """After an interruption: every host's run of ours stopped."""
    cmd, env = playbook(args, dict(extra, fleet_stop=True), scratch)
    subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60 + 10 * args.timeout)


def fleet(args):
    if not args.inventory.is_file():
        raise Refusal(f"{args.inventory}: no such inventory file")
    ensure(["ansible-playbook", "git"], say, "fleet")
    own = {*reporting.REPORT_FILES, *presenting.drawn_files(program_names()), "ansible.log",
           "hosts"}
    out = OutFolder(args.out, own, "a fleet's results")
    names = hosts(args.inventory)
    out.make()
    shutil.rmtree(out / "hosts", ignore_errors=True)
    with tempfile.TemporaryDirectory() as tmp:
        scratch = Path(tmp)
        archive, commit, changed = ship(scratch, args.dirty)
        say(f"fleet: shipping {commit[:12]}{' with local changes' if changed else ''} to "
            f"{len(names)} hosts, {'all at once' if args.parallel else 'one at a time'}")
        extra = {"fleet_archive": str(archive), "fleet_root": args.remote_dir,
                 "fleet_out": str(out.out), "fleet_args": args.options,
                 "fleet_serial": "100%" if args.parallel else 1}
        cmd, env = playbook(args, extra, scratch)
        try:
            # Its output comes back whole; a stop of ours lets the runs clean up.
            _, output, _ = runner.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      env=env, stop=signal.SIGTERM)
            output = output.decode(errors="replace")
        except runner.Stopped:
            stop_remote(args, extra, scratch)
            raise
        out.write("ansible.log", output)
    got, failed = outcomes(names, out.out, output)
    for name, reason in failed:
        say(f"fleet: {name}: failed: {reason}")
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
