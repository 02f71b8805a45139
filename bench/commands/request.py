"""What bench/compare is asked to do: its arguments, each checked as it is read.

A bad argument ends the command with one line and status 2 before anything
is built or timed.
"""

import argparse
import math
import os
import stat
import struct
import tempfile
import textwrap
from dataclasses import dataclass
from pathlib import Path

from ..kit.tools import Parser, Refusal, decimal, whole_number
from ..kit.text import MIB, fraction_text
from ..like import at, parts
from ..measure import build, limits
from ..measure.build import ROOT
from ..measure.rounds import Terms
from ..model import programs as registry
from ..model import results
from ..model.axes import AXES, SIZES, axis, long_size, short_size
from ..model.programs import (BASELINE, DEFAULT, DEFAULT_COUNT, KINDS, PROGRAMS, Lineup, lineup,
                              names, of_rounds)
from ..model.results import Settings
from ..scan import points as sizes
from ..scan import run as scan
from . import shape as shape_command

DESCRIPTION = "\n\n".join(textwrap.fill(text, 74) for text in (
    f"Time {BASELINE.name} beside the other ways to start a unit: what {BASELINE.a}, a "
    "process and each other way cost.",
    "Runs the programs in short rounds under hyperfine, each once a round in an order "
    "that rotates, until the 95% intervals of every ratio (each program's "
    f"{' and '.join(fig.label for fig in of_rounds())} over {BASELINE.name}'s) are within "
    "the precision asked for, or the time allowed runs out; saves the results, where they "
    "came from, then draws the charts and the page."))


def whole(text):
    value = whole_number(text)
    if value is None:
        raise argparse.ArgumentTypeError(f"not a whole number: '{text}'")
    return value


def positive(text):
    value = whole_number(text)
    if not value:
        raise argparse.ArgumentTypeError(f"not a positive whole number: '{text}'")
    return value


def seconds(text):
    value = decimal(text)
    if value is None or not value > 0 or math.isinf(value):
        raise argparse.ArgumentTypeError(f"not a positive number of seconds: '{text}'")
    return value


def precision(text):
    value = decimal(text[:-1] if text.endswith("%") else text)
    if value is not None and text.endswith("%"):
        value /= 100
    if value is None or not 0 < value <= 0.5:
        raise argparse.ArgumentTypeError(
            f"not a precision between 0 and 50%, such as 2% or 0.02: '{text}'")
    return value


def share(text):
    value = decimal(text[:-1] if text.endswith("%") else text)
    if value is not None and text.endswith("%"):
        value /= 100
    if value is None or not value > 0 or math.isinf(value):
        raise argparse.ArgumentTypeError(f"not a share above 0, such as 5% or 0.05: '{text}'")
    return value


def count_list(text):
    counts = []
    for item in text.split(","):
        n = positive(item.strip())
        if n > limits.MAX_COUNT:
            raise argparse.ArgumentTypeError(f"count {n} is over {limits.MAX_COUNT}")
        if n not in counts:
            counts.append(n)
    return counts


def program_list(text):
    """The programs named, or all, in registry order: the baseline is always
    in, first."""
    known = [p.name for p in PROGRAMS]
    chosen = []
    for item in text.split(","):
        item = item.strip()
        if item == "all":
            chosen += known
        elif item in known:
            chosen.append(item)
        else:
            raise argparse.ArgumentTypeError(
                f"not a program: '{item}' ({', '.join(known)}, or all)")
    return lineup([BASELINE.name, *chosen])


def own_program(text):
    """--program NAME=COMMAND, NAME:thread=COMMAND or NAME:process=COMMAND:
    (name, unit, the command made absolute), each part checked."""
    head, eq, command = text.partition("=")
    name, colon, unit = head.partition(":")
    if not eq or not command:
        raise argparse.ArgumentTypeError(
            f"not NAME=COMMAND, NAME:thread=COMMAND or NAME:process=COMMAND: '{text}'")
    if results.plain_word(name):
        raise argparse.ArgumentTypeError(f"'{name}' {results.PLAIN_WORD}")
    if name in names():
        raise argparse.ArgumentTypeError(
            f"'{name}' is the name of a program of the registry: give yours another")
    if colon and unit not in KINDS:
        raise argparse.ArgumentTypeError(
            f"'{name}:{unit}': a program's units are a process or a thread, not '{unit}'")
    path = Path(os.path.abspath(command))
    if not path.is_file() or not os.access(path, os.X_OK):
        what = "no such file" if not path.exists() else (
            "not a file" if not path.is_file() else "not executable")
        raise argparse.ArgumentTypeError(
            f"{name}: {command} is {what}: COMMAND is the path of an executable, run with "
            "no arguments (a script of yours can pass them)")
    return name, unit or "process", str(path)


def unreachable(path):
    """Why the preloaded library cannot hold a scan's memory in path's own
    process, or None: an ELF executable with no interpreter is statically
    linked; a script is not the process that runs its program, and the
    library, in the first process only, drops out at the script's exec; the
    loader leaves LD_PRELOAD out of a set-user-ID or set-group-ID program's
    run, which would print none of the library's report lines."""
    try:
        mode = os.stat(path).st_mode
        if mode & (stat.S_ISUID | stat.S_ISGID):
            bit = "set-user-ID" if mode & stat.S_ISUID else "set-group-ID"
            return (f"is {bit}, so the loader leaves out the preloaded library that holds "
                    "a scan's memory: give a copy without the bit for a scan")
        with open(path, "rb") as f:
            head = f.read(64)
            if head[:2] == b"#!":
                return ("is a script: its program would run without the scan's memory, "
                        "which the preloaded library holds in the first process alone: give "
                        "the executable itself for a scan")
            if head[:4] != b"\x7fELF" or head[4] != 2 or head[5] != 1:
                return None  # only 64-bit little-endian ELF runs here: the kernel says
            phoff, = struct.unpack_from("<Q", head, 32)
            phentsize, phnum = struct.unpack_from("<HH", head, 54)
            f.seek(phoff)
            table = f.read(phentsize * phnum)
    except (OSError, struct.error, IndexError):
        return None
    PT_INTERP = 3
    if any(struct.unpack_from("<I", table, i * phentsize)[0] == PT_INTERP
           for i in range(len(table) // max(phentsize, 1))):
        return None
    return ("is statically linked, so the preloaded library that holds a scan's memory "
            "cannot reach it: give a dynamically linked build for a scan")


def cpu_list(text):
    usable = sorted(os.sched_getaffinity(0))
    sets = []
    for item in text.split(","):
        item = item.strip()
        if item == "all":
            n = len(usable)
        elif whole_number(item):
            n = whole_number(item)
            if n > len(usable):
                raise argparse.ArgumentTypeError(
                    f"{n} CPUs asked for, but this machine lets us use {len(usable)}")
        else:
            raise argparse.ArgumentTypeError(f"not a number of CPUs or 'all': '{item}'")
        if usable[:n] not in sets:
            sets.append(usable[:n])
    return sets


def folder(text):
    """A folder named on the command line, made absolute: the programs are
    run by their full path, never looked up on PATH."""
    if not text:
        raise argparse.ArgumentTypeError("an empty path: give a folder")
    return Path(os.path.abspath(text))


def like_source(text):
    if not text.strip():
        raise argparse.ArgumentTypeError("an empty --like: give a process id or a shape file")
    return text


def server_source(text):
    if not text.strip():
        raise argparse.ArgumentTypeError(
            "an empty --server-like: give a process id or a shape file")
    return text


def servers():
    """The registry's programs whose units a server of their own forks."""
    return [p.name for p in PROGRAMS if p.server]


def parser():
    p = Parser(prog="compare", description=DESCRIPTION,
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--precision", type=precision, default=None, metavar="P",
                   help="run rounds until every ratio's 95%% interval is within P "
                        "of it, e.g. 2%% or 0.02, at most 50%% (default 2%%; 5%% a "
                        "point in a scan)")
    p.add_argument("--max-time", type=seconds, default=None, metavar="S",
                   help="but stop before S seconds of measuring, for each count "
                        "and CPU set (default 60); in a scan, for the whole run, "
                        f"headline included (default: room for {scan.ROUNDS_BUDGETED} "
                        "rounds of every program at every point, said before it starts)")
    p.add_argument("--grows-at", type=share, default=None, metavar="P",
                   help="in a scan, say a way grows with the parent only where its line adds "
                        "at least P of a unit's cost at the first point over the range, and "
                        "stays flat where it adds less (default 5%%)")
    p.add_argument("--rounds", type=positive, default=None, metavar="N",
                   help="run exactly N rounds instead, whatever the precision")
    p.add_argument("--runs", type=positive, default=1, metavar="N",
                   help="timed runs of each program per round (default 1: a "
                        "round is a pair of runs, side by side, which shares "
                        "most of the machine's own drift)")
    p.add_argument("--warmup", type=whole, default=2, metavar="N",
                   help="untimed runs of each program before the first round (default 2)")
    p.add_argument("--programs", type=program_list, default=lineup(DEFAULT), metavar="LIST",
                   help=f"the programs to set beside {BASELINE.name}, the baseline, which "
                        f"is always in: {', '.join(p.name for p in PROGRAMS if not p.baseline)}, "
                        f"or all (default {', '.join(DEFAULT[1:])})")
    p.add_argument("--program", type=own_program, action="append", default=[],
                   metavar="NAME=COMMAND",
                   help="set a program of your own beside them, named NAME, as the "
                        "registry's are set (rounds, scans, profile, history, fleet): "
                        "COMMAND is the path of an executable, run with no arguments and no "
                        "shell (a script of yours can pass them, but for a scan, which needs "
                        "the dynamically linked executable itself), that starts as many units "
                        f"as ${registry.UNITS_VARIABLE} says and prints one line a unit; "
                        "they are processes, or threads as NAME:thread=COMMAND; repeatable")
    p.add_argument("--counts", type=count_list, default=[DEFAULT_COUNT], metavar="LIST",
                   help="units per program, e.g. 10,100,1000,10000, each at most "
                        f"{limits.MAX_COUNT} and within this machine's limits on tasks "
                        "and mappings: a build of the programs for each (default 1000)")
    p.add_argument("--cpus", type=cpu_list, default=None, metavar="LIST",
                   help="numbers of CPUs to pin to, the first of those this run may "
                        "use, e.g. 1,2,all (default all)")
    p.add_argument("--profile", action="store_true",
                   help="after the timing, count the system calls (strace) and sample "
                        "the CPU (perf) of every program: where a unit's cost goes")
    for a in AXES:
        p.add_argument(f"--{a.key}", type=a.read, default=None, metavar="LIST", help=a.help)
        if a is SIZES:
            p.add_argument("--pages", type=sizes.page_list, default=None, metavar="LIST",
                           help="the page kinds of a sizes scan: 4k, huge or both (default 4k)")
    p.add_argument("--like", type=like_source, default=None, metavar="PID|SHAPE.json",
                   help="measure every program holding a replica of a real process's shape "
                        "(a running process's id, read now, or a file bench/shape wrote) "
                        "beside the 0-byte point, in the same rounds: what each way costs "
                        "at that process's shape")
    p.add_argument("--server-like", type=server_source, default=None, metavar="PID|SHAPE.json",
                   help=f"make {' and '.join(servers())}'s server hold a replica of a real "
                        "process's shape (as --like reads it) before its first request: its "
                        "figures are those of a fork server of that size, such as a bare "
                        "interpreter; the parent holds what it would without it")
    p.add_argument("--history", type=folder, default=None, metavar="DIR",
                   help="keep every run's results in DIR, beside --out, and set this run "
                        "among the earlier ones (default BUILD/history)")
    p.add_argument("--no-history", action="store_true",
                   help="keep no history and set this run beside none")
    p.add_argument("--fail-outside", action="store_true",
                   help="end with status 3 when this run falls outside the interval the "
                        "earlier runs give a next run, 4 when it cannot judge (fewer than "
                        "3 earlier runs, or no interval): a regression gate")
    p.add_argument("--quiet", action="store_true",
                   help="no progress lines, only the answer")
    p.add_argument("--build", type=folder, default=ROOT / "build", metavar="DIR",
                   help="the CMake build folder (default build/)")
    p.add_argument("--out", type=folder, default=None, metavar="DIR",
                   help="where the results go (default BUILD/bench)")
    return p


@dataclass(frozen=True)
class Plan:
    """What bench/compare is asked to do, made once from the command line,
    checked and complete, and never changed after: the one thing the steps
    below the command read."""
    programs: Lineup      # the Programs chosen, the baseline first, the user's own after
    own: tuple            # of them, the user's own (--program)
    precision: float
    grows_at: float       # the share a scan's range must add for a way to grow
    max_time: float
    rounds: int | None
    runs: int
    warmup: int
    counts: list
    cpus: list            # each CPU set, as a list of CPU numbers
    profile: bool
    scans: dict           # each axis scanned (model/axes.py): its values, by its key
    pages: list | None    # a sizes scan's page kinds
    like: object          # the at.Holding of --like: the shape, its parts, the replica's folder
    server_like: object   # the at.Serving of --server-like: the server's shape, its folder
    history: Path | None
    fail_outside: bool
    quiet: bool
    build: Path
    out: Path
    # A scan's points, worked out once from the axes' values and the pages.
    axis_points: dict     # each axis's points, as asked, by its key
    like_points: list     # with --like: the 0-byte point and the shape's (or its parts')
    points: list          # every point asked for, each once
    run_points: list      # the points whose runs the scan makes: one at 0 bytes

    def headline_time(self):
        """The headline's share of --max-time: in a scan, as much of it as of
        the default budget."""
        if not self.points:
            return self.max_time
        headline, whole = scan.budget(self.points, self.programs)
        return self.max_time * headline / whole

    def terms(self, max_time=None):
        return Terms(precision=self.precision, rounds=self.rounds,
                     max_time=max_time or self.max_time, runs=self.runs, warmup=self.warmup)

    def settings(self):
        return Settings(own=results.own_of(self.own),
            precision=self.precision, grows_at=self.grows_at, max_time=self.max_time,
            rounds=self.rounds, runs=self.runs, warmup=self.warmup, counts=self.counts,
            cpus=[len(c) for c in self.cpus], build=str(self.build), out=str(self.out),
            programs=self.programs.names, profile=self.profile, **self.scans,
            pages=self.pages, like=self.like.given if self.like else None,
            server_like=self.server_like.given if self.server_like else None,
            history=str(self.history) if self.history else None)


def in_parts(p, shape):
    """The shares of a shape bigger than this machine or the run's cgroup
    leaves room for (like/parts.py) that it is held in, each a point of its
    own; None where the whole fits; one line and status 2 where not even
    the smallest does."""
    found = sizes.memory_available()
    available, source = found if found else (None, "")
    shares = parts.chosen(lambda f: sizes.shape_fits(
        shape if f == 1 else parts.scaled(shape, f), available))
    if shares is None:
        small = parts.scaled(shape, parts.FACTORS[0])
        need = at.memory(small) + sizes.COUNTS[-1] * at.tables_per_child(small)
        p.error(f"--like: not even {fraction_text(parts.FACTORS[0])} of the shape's memory "
                f"fits: with {sizes.COUNTS[-1]} children's page tables it takes about "
                f"{need // MIB} MiB, more than {sizes.MEMORY_SHARE:.0%} of the "
                f"{available // MIB} MiB available ({source})")
    return shares or None


def held_like(p, given, build_dir):
    """--like's shape as the run holds it: read, checked against this
    machine, in parts where the whole does not fit, its replica's files on
    a disk with room (not tmpfs, where a file mapping would be shared
    memory); one line and status 2 where it cannot be."""
    try:
        shape = at.read(given, shape_command.take)
    except Refusal as e:
        p.error(str(e))
    why = sizes.shape_problem(shape)
    if why:
        p.error(f"--like: {why}")
    shares = in_parts(p, shape)
    held = [shape] if shares is None else [parts.scaled(shape, f) for f in shares]
    try:
        disk = at.files_folder([build_dir / "like", Path(tempfile.gettempdir())],
                               at.need_on_disk(held))
    except Refusal as e:
        p.error(str(e))
    return at.holding(given, shape, shares, disk)


def held_server(p, given, build_dir):
    """--server-like's shape as the server holds it: read, checked against
    this machine as --like's is, whole (a server does not fit in parts), its
    replica's files on a disk with room; one line and status 2 where it
    cannot be."""
    try:
        shape = at.read(given, shape_command.take, "--server-like")
    except Refusal as e:
        p.error(str(e))
    why = sizes.shape_problem(shape)
    if why:
        p.error(f"--server-like: {why}")
    found = sizes.memory_available()
    if found and not sizes.shape_fits(shape, found[0]):
        need = at.memory(shape) + sizes.COUNTS[-1] * at.tables_per_child(shape)
        p.error(f"--server-like: the server's replica with {sizes.COUNTS[-1]} children's page "
                f"tables takes about {need // MIB} MiB, more than {sizes.MEMORY_SHARE:.0%} of "
                f"the {found[0] // MIB} MiB available ({found[1]})")
    try:
        disk = at.files_folder([build_dir / "like", Path(tempfile.gettempdir())],
                               at.need_on_disk([shape]), "--server-like")
    except Refusal as e:
        p.error(str(e))
    return at.serving(given, shape, disk)


def scans(args):
    """Whether parsed arguments ask for a scan, on any axis or at a shape:
    where the preloaded library must reach every program."""
    return bool(any(getattr(args, a.key) for a in AXES) or args.like is not None)


def held_size(args):
    """The size an axis at a size's points are at: the largest of --sizes."""
    return max(args.sizes or [0])


def past_held(args):
    """Why an axis at a size's values cannot be met, in one line, or None:
    without memory held, with --like's replica, or past what is held."""
    held = held_size(args)
    for a in AXES:
        values = getattr(args, a.key, None) if a.at_size else None
        if values is None:
            continue
        if not held:
            return (f"--{a.key} goes with --sizes: it writes of the memory each program "
                    "holds, at the largest size asked, which is none")
        if args.like is not None:
            return (f"--{a.key} and --like cannot go together: a replica holds no memory "
                    "of --sizes to write")
        if getattr(args, "server_like", None) is not None:
            return (f"--{a.key} and --server-like cannot go together: a fork server's units "
                    "share the server's memory, not the writing parent's")
        if max(values) > held:
            return (f"--{a.key} {short_size(max(values))}: past the {long_size(held)} each "
                    "program holds (the largest of --sizes)")
    return None


def conflicts(args):
    """What the options alone forbid, whatever the machine, in one line, or
    None: bench/fleet asks the same before anything ships, so that no host
    refuses what the fleet accepted."""
    why = past_held(args)
    if why:
        return why
    scanning = scans(args)
    named = [name for name, _, _ in args.program]
    twice = next((n for i, n in enumerate(named) if n in named[:i]), None)
    for found, why in (
            (args.no_history and args.history, "--history and --no-history cannot go together"),
            (args.no_history and args.fail_outside,
             "--fail-outside judges this run by the earlier ones: it needs a history, not "
             "--no-history"),
            (args.pages and not args.sizes, "--pages goes with --sizes"),
            (args.grows_at and not any(getattr(args, a.key) for a in AXES),
             "--grows-at judges a scan's lines: it goes with "
             f"{', '.join('--' + a.key for a in AXES[:-1])} or --{AXES[-1].key}"),
            (scanning and args.counts != [DEFAULT_COUNT],
             "a scan chooses each point's count itself: "
             f"{', '.join('--' + a.key for a in AXES)} or --like cannot go with --counts"),
            (scanning and len(args.cpus or [None]) > 1,
             "a scan runs on one CPU set: give --cpus one number"),
            (twice, f"--program {twice} is given twice: give each program a name of its own"),
            (args.server_like is not None and not set(servers()) & set(args.programs.names),
             f"--server-like gives a fork server's server a shape: it goes with --programs "
             f"{' or '.join(servers())} (or all)"),
            (len(args.programs) + len(named) < 2,
             f"argument --programs: give a program to set beside {BASELINE.name}")):
        if found:
            return why
    return None


def programs_of(p, args, points):
    """The registry's programs chosen and the user's own, resolved once."""
    for name, unit, command in args.program:
        why = unreachable(command) if points else None
        if why:
            p.error(f"--program {name}: {command} {why}")
    own = registry.owned(args.program)
    return lineup([*args.programs.names, *(o.name for o in own)], own)


def parse(argv):
    """The command line as a Plan, or one line and status 2."""
    p = parser()
    args = p.parse_args(argv)
    why = conflicts(args)
    if why:
        p.error(why)
    cpus = args.cpus or [sorted(os.sched_getaffinity(0))]
    why = build.sources_in(args.build)
    if why:
        p.error(f"--build {args.build} {why}: give a folder of its own, such as build/")
    out = args.out or args.build / "bench"
    history = None if args.no_history else (args.history or args.build / "history")
    # Resolved: a symlink must not make one folder two.
    if history and (history.resolve() == out.resolve() or out.resolve() in
                    history.resolve().parents):
        p.error(f"--history {history} is inside --out, which each run replaces: keep it beside")
    pages = args.pages or (["4k"] if args.sizes else None)
    scans = {a.key: getattr(args, a.key) for a in AXES if getattr(args, a.key) is not None}
    by_axis = {key: sizes.points_of(axis(key), values, pages, held_size(args))
               for key, values in scans.items()}
    like = held_like(p, args.like, args.build) if args.like is not None else None
    server = held_server(p, args.server_like, args.build) if args.server_like is not None \
        else None
    by_like = [sizes.Point(), *(sizes.Point(shape=like.shape.digest, part=h.part, held=h)
                                for h in like.held)] if like else []
    points = list(dict.fromkeys([pt for pts in by_axis.values() for pt in pts] + by_like))
    chosen = programs_of(p, args, points)
    precision = args.precision or (scan.DEFAULT_PRECISION if points else 0.02)
    max_time = args.max_time or (scan.budget(points, chosen)[1] if points else 60.0)
    return Plan(programs=chosen, own=tuple(p for p in chosen if p.own), precision=precision,
                grows_at=args.grows_at or results.GROWS_AT,
                max_time=max_time, rounds=args.rounds, runs=args.runs, warmup=args.warmup,
                counts=args.counts, cpus=cpus, profile=args.profile, scans=scans, pages=pages,
                like=like, server_like=server, history=history,
                fail_outside=args.fail_outside, quiet=args.quiet,
                build=args.build, out=out, axis_points=by_axis, like_points=by_like,
                points=points, run_points=list(dict.fromkeys(pt.run() for pt in points)))
