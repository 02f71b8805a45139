"""bench/watch: what a running process's own starts cost, measured in place.

Watches the process, all its threads, for a window (30 s, or until Ctrl-C,
which ends it and keeps what was seen, or until the process exits) with the
kernel's own tracepoints, recorded by perf on every CPU: every unit it
starts, by fork, clone, clone3 or vfork, its kind from the kernel's flags
for the new task (a thread, a fork, a spawn sharing the memory until its
exec, a process sharing the memory), how long the call held the thread that
made it, the child's time to its exec or its exit, and the process's page
faults in the 10 ms after. Nothing is done to the process: no ptrace stop,
nothing injected. With --like, the programs of each kind seen are then run
at the shape read as the window began, and their calls timed the same way.

Recording every CPU's tracepoints needs root or CAP_PERFMON, or
kernel.perf_event_paranoid at -1; reading the process's shape, as
bench/shape does, needs its own user or CAP_SYS_PTRACE.
"""

import argparse
import math
import os
import platform
import re
import select
import signal
import subprocess
import tempfile
import time
from datetime import datetime, timezone
from pathlib import Path
from types import SimpleNamespace

from ..answer import watching
from ..kit.outdir import OutFolder
from ..kit.terminal import note, say
from ..kit.tools import Failure, Parser, Refusal, decimal, ended, ensure, version, whole_number
from ..like import at
from ..measure import build
from ..measure.build import ROOT
from ..model import files
from ..model import programs as registry
from ..model import watch as layout
from ..scan import points as sizes
from ..trace import record, units
from . import scanning
from . import shape as shape_command

FILES = ("results.json", "results.md", "results.html", record.DATA, record.DATA + ".old",
         record.LOG)
WINDOW_S = 30.0
UNITS = 100  # each replica program's, with --like
REPLICA_PATIENCE_S = 600


def seconds(text):
    value = decimal(text)
    if value is None or not value > 0 or math.isinf(value):
        raise argparse.ArgumentTypeError(f"not a positive number of seconds: '{text}'")
    return value


def units_count(text):
    value = whole_number(text)
    if not value or value > 10000:
        raise argparse.ArgumentTypeError(f"not a number of units from 1 to 10000: '{text}'")
    return value


def folder(text):
    if not text:
        raise argparse.ArgumentTypeError("an empty path: give a folder")
    return Path(os.path.abspath(text))


def parse(argv):
    p = Parser(prog="watch", description=__doc__,
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("pid", type=shape_command.pid, metavar="PID", help="the process to watch")
    p.add_argument("--for", dest="window", type=seconds, default=WINDOW_S, metavar="S",
                   help=f"the window, in seconds (default {WINDOW_S:g}); Ctrl-C ends it sooner "
                        "and keeps what was seen")
    p.add_argument("--out", type=folder, default=None, metavar="DIR",
                   help="where the results go (default watch-PID, here)")
    p.add_argument("--like", action="store_true",
                   help="then run the programs of each kind seen at the shape read as the "
                        "window began, and set their calls beside the process's own")
    p.add_argument("--units", type=units_count, default=UNITS, metavar="N",
                   help=f"with --like, the units each program starts (default {UNITS})")
    p.add_argument("--build", type=folder, default=ROOT / "build", metavar="DIR",
                   help="with --like, the CMake build folder (default build/)")
    args = p.parse_args(argv)
    if args.out is None:
        args.out = Path.cwd() / f"watch-{args.pid}"
    return args


class WindowEnded(Exception):
    """Ctrl-C in the window: it ends, and what was seen is kept."""


def _ctrl_c(signum, frame):
    raise WindowEnded()


def window(pidfd, seconds_):
    """Waits out the window: (what ended it, its end on CLOCK_MONOTONIC)."""
    before = signal.signal(signal.SIGINT, _ctrl_c)
    deadline = time.monotonic() + seconds_
    how = "time"
    try:
        while (left := deadline - time.monotonic()) > 0:
            if select.select([pidfd], [], [], left)[0]:
                how = "exited"
                break
    except WindowEnded:
        how = "stopped"
    finally:
        signal.signal(signal.SIGINT, before)
    return how, time.monotonic_ns()


def threads_of(pid):
    try:
        return [int(t) for t in os.listdir(f"/proc/{pid}/task")]
    except OSError:
        return [pid]


def replica_ready(args, shape):
    """With --like: the programs built for the units asked, the library, and
    the replica's holding; refused in one line where this machine cannot
    hold the shape."""
    why = sizes.shape_problem(shape)
    found = sizes.memory_available()
    if why is None and found and (found[0] * sizes.MEMORY_SHARE - at.memory(shape)
                                  < args.units * at.tables_per_child(shape)):
        why = (f"its replica and {args.units} children's page tables take more than "
               f"{sizes.MEMORY_SHARE:.0%} of the memory available ({found[1]})")
    if why:
        raise Refusal(f"--like: {why}")
    build.refuse_unshipped(args.build, sorted({registry.DEFAULT_COUNT, args.units}))
    try:
        disk = at.files_folder([args.build / "like", Path(tempfile.gettempdir())],
                               at.need_on_disk([shape]))
    except Refusal as e:
        raise Refusal(f"--like: {e}") from None
    return at.holding(str(args.pid), shape, None, disk)


def built(args):
    ensure(["cmake"], note, "watch")
    progs = [registry.program(k.program) for k in layout.KINDS]
    note("watch: building the programs for --like")
    folder = build.build(args.build, args.units, progs)
    library = build.library(args.build, progs)
    return folder, library


def run_replica(kind, folder, library, held, scratch):
    """The calls of kind's program at the shape, as the tracepoints time
    them: those it made once the library had the replica set up."""
    prog = registry.program(kind.program)
    report = Path(scratch) / f"{kind.key}.report"
    env = dict(os.environ, LD_PRELOAD=str(library), BALLAST_REPORT=str(report),
               **held.environment())
    rec = record.Recorder(scratch, faults=False)
    try:
        rec.start()
        try:
            p = subprocess.Popen([str(prog.path(folder))], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
        except OSError as e:
            raise Failure(f"--like: {prog.name} could not be run: {e.strerror}") from None
        try:
            _, err = p.communicate(timeout=REPLICA_PATIENCE_S)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            raise Failure(f"--like: {prog.name} did not end within {REPLICA_PATIENCE_S} s") \
                from None
        rec.stop()
        if p.returncode:
            said = err.decode(errors="replace").strip().splitlines()
            raise Failure(f"--like: {prog.name} at the shape ended with status {p.returncode}"
                          + (f": {said[-1]}" if said else ""))
        began = re.search(r"\bbegan_ns=(\d+)", report.read_text() if report.exists() else "")
        if not began:
            raise Failure(f"--like: {prog.name}'s library reported no window")
        seen = units.read(rec.lines(), p.pid, faults=False, since=int(began[1]))
    finally:
        rec.gone()
    return [u.call_us for u in seen if u.kind == kind.key]


def like_of(args, holding, seen_kinds, shape):
    folder, library = built(args)
    out = {}
    with scanning.holding(SimpleNamespace(like=holding, server_like=None)):
        held = holding.held[0]
        for kind in layout.KINDS:
            if kind.key not in seen_kinds:
                continue
            note(f"watch: timing {kind.program}'s {kind.names} at the shape")
            with tempfile.TemporaryDirectory(prefix="watch-like-") as scratch:
                calls = run_replica(kind, folder, library, held, scratch)
            if calls:
                out[kind.key] = units.replica(kind.program, args.units, calls,
                                              seen_kinds[kind.key])
    return out


def watch(args):
    out = OutFolder(args.out, FILES, "a watch's results")
    shape = shape_command.take(args.pid)
    faults = record.check()
    ensure(["perf", "gnuplot"], note, "watch")
    holding = replica_ready(args, shape) if args.like else None
    try:
        pidfd = os.pidfd_open(args.pid)
    except ProcessLookupError:
        raise Refusal(f"no process {args.pid}") from None
    out.make()
    out.clear()
    tids = threads_of(args.pid)
    rec = record.Recorder(out.out, tids, faults)
    try:
        rec.start()
        began_ns = time.monotonic_ns()
        started = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        note(f"watch: watching process {args.pid} for {args.window:g} s (Ctrl-C ends the "
             "window sooner)")
        how, ended_ns = window(pidfd, args.window)
        rec.stop()
        try:
            end_shape = shape_command.take(args.pid) if how != "exited" else None
        except Refusal:
            end_shape = None
        seen = units.read(rec.lines(), args.pid, faults=rec.filter is not None)
    finally:
        rec.gone()
        os.close(pidfd)
    kinds = units.figures_by_kind(seen)
    res = layout.Watch(
        schema=layout.SCHEMA, note=layout.NOTE, pid=args.pid, started=started,
        asked_s=args.window, watched_s=round((ended_ns - began_ns) / 1e9, 3), ended=how,
        began_ns=began_ns, ended_ns=ended_ns, faults_counted=rec.filter is not None,
        kernel=platform.release(), shape=shape, units=[units.filed(u) for u in seen],
        kinds=kinds, perf=version(["perf", "--version"]), shape_end=end_shape)
    out.write("results.json", files.text(res))
    if holding is not None and kinds:
        res.like = like_of(args, holding, {k: [u.call_us for u in seen if u.kind == k]
                                           for k in kinds}, shape)
        out.write("results.json", files.text(res))
    describe = shape_command.summary
    out.write("results.md", watching.markdown(res, describe))
    out.write("results.html", watching.page(res, describe))
    say(*watching.lines(res, describe), f"results in {out}")
    return 0


def main(argv):
    return ended("watch", watch, parse(argv))
