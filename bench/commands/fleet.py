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
import json
import secrets
import shutil
import signal
import subprocess
import sys
from pathlib import Path

from ..kit.outdir import OutFolder
from ..kit.terminal import complain, say
from ..kit.tools import Failure, Parser, Refusal, ended, ensure
from ..like import at, shapefile
from ..measure import runner
from ..measure.build import ROOT
from ..model import files
from . import report as reporting
from . import request
from . import shape as shape_command
from .ansible import Private, hosts, run_env
from .fleet_hosts import Hosts
from .fleet_out import check_out, clear_hosts, host_files, report_files

HOST_PART = Path(__file__).with_name("on_host")
# bench/fleet places these on each host itself.
OWN = ("--out", "--build", "--history", "--no-history")
POLL = 5  # seconds one wait on a host's run lasts
LIKE = "LIKE.json"  # --like's shape, shipped at the top of the source
SERVER_LIKE = "SERVER_LIKE.json"  # and --server-like's, beside it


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
    why = request.conflicts(checked)
    if why:
        p.error(why)
    args.own = checked.program
    for name, _, command in args.own if request.scans(checked) else ():
        why = request.unreachable(command)
        if why:  # as bench/compare would refuse it on every host
            p.error(f"--program {name}: {command} {why}")
    args.options = shipped_options(options, args.own)
    args.profile = checked.profile
    args.like = checked.like
    args.server_like = checked.server_like
    return args


def matches(option, name):
    """Whether a command-line word is the long option name, whole or
    abbreviated as argparse allows, with its value after '=' or not."""
    word = option.split("=", 1)[0]
    longs = [s for a in request.parser()._actions for s in a.option_strings
             if s.startswith("--")]
    found = [word] if word in longs else [s for s in longs if s.startswith(word)]
    return len(found) == 1 and found[0] == name


def with_like(options, shipped, name="--like"):
    """The options with --like (or name, another option of a shape) naming
    the shape file shipped beside the source, which every host's run reads
    from its own source folder."""
    out, skip = [], False
    for option in options:
        if skip:
            skip = False
            continue
        if option.startswith("--") and matches(option, name):
            skip = "=" not in option
            out += [name, shipped]
            continue
        out.append(option)
    return out


# Where a user's own programs go in the shipment, each by its name: the
# run on a host starts in its source folder, so that this path reaches them.
SHIPPED_PROGRAMS = ".fleet-programs"


def shipped_options(options, own):
    """The options with each --program's command the copy shipped with the
    run, whose files come back by its name."""
    kept, skip = [], False
    for i, option in enumerate(options):
        if option == "--":
            kept += options[i:]
            break
        if skip:
            skip = False
        elif option == "--program":
            skip = True
        elif not option.startswith("--program="):
            kept.append(option)
    for name, unit, command in own:
        kept += ["--program", f"{name}:{unit}={SHIPPED_PROGRAMS}/{name}"]
    return kept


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
    # As every child of the fleet's: stopped with it and waited for, so that
    # no archive is written into its folder after that is gone.
    status, out, err = runner.run(["git", "-C", ROOT, *args], stdout=subprocess.PIPE)
    if status:
        raise Refusal(f"git {args[0]} failed: "
                      f"{err.decode(errors='replace').strip() or 'not a git checkout'}")
    return out.decode().strip()


def ship(scratch, dirty, own=(), also=()):
    """An archive of what is checked out, with where it came from inside,
    the user's own programs, each as its name, and also these files at its top."""
    commit = git("rev-parse", "HEAD")
    changed = bool(git("status", "--porcelain", "--untracked-files=no"))
    if changed and not dirty:
        raise Refusal("the tree has local changes: commit them, or give --dirty to ship them "
                      "said so")
    tree = (git("stash", "create") or commit) if changed else commit
    source = scratch / "SOURCE.json"
    source.write_text(json.dumps({"commit": commit, "local_changes": changed}) + "\n")
    archive = scratch / "source.tar.gz"
    programs = scratch / "programs"
    programs.mkdir()
    for name, _, command in own:
        try:
            shutil.copy2(command, programs / name)  # its mode too: it stays executable
        except OSError as e:
            raise Refusal(f"--program {name}: {command} cannot be read: {e.strerror}") from None
    added = ([f"--prefix={SHIPPED_PROGRAMS}/", *(f"--add-file={programs / name}"
                                                 for name, _, _ in own), "--prefix="]
             if own else [])
    git("archive", "--format=tar.gz", f"--add-file={source}",
        *(f"--add-file={f}" for f in also), *added, "-o", str(archive), tree)
    return archive, commit, changed


def fleet(args):
    if not args.inventory.is_file():
        raise Refusal(f"{args.inventory}: no such inventory file")
    # Read here, once, before anything is made: a process id is this
    # machine's, and the shape is shipped whole to every host.
    shape = at.read(args.like, shape_command.take) if args.like is not None else None
    server = (at.read(args.server_like, shape_command.take, "--server-like")
              if args.server_like is not None else None)
    ensure(["ansible-playbook", "ansible-inventory", "git"], say, "fleet")
    try:
        with Private() as private:
            names = hosts(args.inventory, private.env())
            named = [name for name, _, _ in args.own]
            check_out(args.out, named)
            out = OutFolder(args.out, report_files(named) | {"hosts"}, "a fleet's results")
            also = []
            if shape is not None:
                also.append(private.path / LIKE)
                also[0].write_text(shapefile.text(shape))
                args.options = with_like(args.options, LIKE)
                say(f"fleet: every host holds the shape of process {shape.read.pid} "
                    f"({at.summary(shape)}), digest {shape.digest[:12]}")
            if server is not None:
                also.append(private.path / SERVER_LIKE)
                also[-1].write_text(shapefile.text(server))
                args.options = with_like(args.options, SERVER_LIKE, "--server-like")
                say(f"fleet: every host's fork server holds the shape of process "
                    f"{server.read.pid} ({at.summary(server)}), digest {server.digest[:12]}")
            archive, commit, changed = ship(private.path, args.dirty, args.own, also)
            out.make()
            # An earlier fleet's files go now, so that a stopped fleet leaves
            # only its own.
            clear_hosts(out.out, named)
            out.clear()
            say(f"fleet: shipping {commit[:12]}{' with local changes' if changed else ''} to "
                f"{len(names)} host{'s' if len(names) != 1 else ''}, "
                f"{'all at once' if args.parallel else 'one at a time'}")
            run = Hosts(args, names, variables(args, archive, private), private, out,
                        run_env(private, args.timeout))
            args.begun = True
            try:
                run.run()
                status = report(run, out)
            except runner.Stopped as e:
                return stopped(run, out, e)
        # From here on a signal waits: it can only change the status.
        signal.pthread_sigmask(signal.SIG_BLOCK, runner.SIGNALS)
        return status
    except runner.Stopped as e:
        # Before any host started, or as the fleet's own folder went at the end.
        return stopped_outside(args, e)


def variables(args, archive, private):
    """The playbook's extra variables, the same for every host."""
    fetch = ["results.json"] + (
        ["profile.json"] + sorted(f for f in host_files([name for name, _, _ in args.own])
                                  if f.endswith(".folded"))
        if args.profile else [])
    step = 30 + 3 * args.timeout
    return {"fleet_archive": archive, "fleet_script": HOST_PART,
            "fleet_root": args.remote_dir or "", "fleet_args": args.options,
            "fleet_fetch": fetch, "fleet_poll": POLL, "fleet_step": step,
            "fleet_alive": step + 2 * args.timeout + 10,
            "fleet_halt": private.path / "halt", "fleet_local_tmp": private.here,
            # The start of a name of this run's own for what it ships, so
            # that it can be found and removed on every way out, and only that.
            "fleet_box": f"velmit-fleet.{secrets.token_hex(6)}."}


def stopped(run, out, e):
    """After a signal, which is ignored from here on so that the stop goes to
    its end: the runs under way stopped, and the report of what came back."""
    unreached = run.stop(str(e))
    try:
        report(run, out)
        kept = f"the report is in {out}"
    except Failure as f:
        kept = f"the report could not be written: {f}"
    came = sum(1 for h in run.hosts if h.results)
    complain("fleet", f"stopped by {e}; {came} of {len(run.hosts)} hosts' results came back, "
             f"and {kept}" + (f"; not reached to stop its run: {', '.join(unreached)}"
                              if unreached else ""))
    return 128 + e.signum


def report(run, out):
    """The report over the hosts whose results came back, the others a row
    each saying why not; ansible.log beside it."""
    out.write("ansible.log", run.ansible_log())
    got = [(h.name, h.results) for h in run.hosts if h.results]
    failed = [(h.name, h.why) for h in run.hosts if h.why]
    items = [(path, files.load(path)) for _, path in got]
    labels = {path.resolve(): name for name, path in got}
    status = reporting.write(items, out, labels=labels, failed=failed, keep=("ansible.log",))
    return 1 if failed or status else 0


def stopped_outside(args, e):
    """A signal before any host started, or after they all ended."""
    signal.pthread_sigmask(signal.SIG_BLOCK, runner.SIGNALS)
    complain("fleet", f"stopped by {e} " + ("as it ended" if getattr(args, "begun", False)
                                             else "before any host was started"))
    return 128 + e.signum


def main(argv):
    args = None
    try:
        runner.stop_on_signals()  # in the try: one may come as the next goes in
        args = parse(argv)
        status = ended("fleet", fleet, args)
        # From here on a signal waits: one that came as the fleet ended
        # still ends it with 128 + the signal.
        signal.pthread_sigmask(signal.SIG_BLOCK, runner.SIGNALS)
    except runner.Stopped as e:
        return stopped_outside(args, e)
    late = sorted(signal.sigpending() & set(runner.SIGNALS))
    if late:
        complain("fleet", f"stopped by {signal.Signals(late[0]).name} as it ended")
        return 128 + late[0]
    return status
