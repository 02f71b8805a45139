"""What bench/compare is asked to do: its arguments, each checked as it is read.

A bad argument ends the command with one line and status 2 before anything
is built or timed.
"""

import argparse
import math
import os
from pathlib import Path

from ..measure import build
from ..measure import limits
from ..scan import run as scan
from ..scan import points as sizes
from ..measure.build import ROOT
from ..model.programs import DEFAULT_COUNT
from ..kit.tools import Parser

DESCRIPTION = """Time velmit and drassel side by side: what a thread and a process cost.

Runs both programs in short interleaved rounds under hyperfine until the
95% intervals of both ratios, running time and CPU time, are within the
precision asked for, or the time allowed runs out; saves the results,
where they came from, then draws the charts and the page."""


def whole(text):
    if not text.isdigit():
        raise argparse.ArgumentTypeError(f"not a whole number: '{text}'")
    return int(text)


def positive(text):
    if not text.isdigit() or int(text) == 0:
        raise argparse.ArgumentTypeError(f"not a positive whole number: '{text}'")
    return int(text)


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not value > 0 or math.isinf(value):
        raise argparse.ArgumentTypeError(f"not a positive number of seconds: '{text}'")
    return value


def precision(text):
    try:
        value = float(text[:-1]) / 100 if text.endswith("%") else float(text)
    except ValueError:
        value = math.nan
    if not 0 < value <= 0.5:
        raise argparse.ArgumentTypeError(
            f"not a precision between 0 and 50%, such as 2% or 0.02: '{text}'")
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


def cpu_list(text):
    usable = sorted(os.sched_getaffinity(0))
    sets = []
    for item in text.split(","):
        item = item.strip()
        if item == "all":
            n = len(usable)
        elif item.isdigit() and int(item) > 0:
            n = int(item)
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


def parser():
    p = Parser(prog="compare", description=DESCRIPTION,
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--precision", type=precision, default=None, metavar="P",
                   help="run rounds until both ratios' 95%% intervals are within P "
                        "of them, e.g. 2%% or 0.02, at most 50%% (default 2%%; 5%% a "
                        "point in a scan)")
    p.add_argument("--max-time", type=seconds, default=None, metavar="S",
                   help="but stop before S seconds of measuring, for each count "
                        "and CPU set (default 60); in a scan, for the whole scan "
                        f"(default {scan.SECONDS_A_POINT:g} a point)")
    p.add_argument("--rounds", type=positive, default=None, metavar="N",
                   help="run exactly N rounds instead, whatever the precision")
    p.add_argument("--runs", type=positive, default=1, metavar="N",
                   help="timed runs of each program per round (default 1: a "
                        "round is a pair of runs, side by side, which shares "
                        "most of the machine's own drift)")
    p.add_argument("--warmup", type=whole, default=2, metavar="N",
                   help="untimed runs of each program before the first round (default 2)")
    p.add_argument("--counts", type=count_list, default=[DEFAULT_COUNT], metavar="LIST",
                   help="units per program, e.g. 10,100,1000,10000, each at most "
                        f"{limits.MAX_COUNT} and within this machine's limits on tasks "
                        "and mappings: a build of both for each (default 1000)")
    p.add_argument("--cpus", type=cpu_list, default=None, metavar="LIST",
                   help="numbers of CPUs to pin to, the first of those this run may "
                        "use, e.g. 1,2,all (default all)")
    p.add_argument("--profile", action="store_true",
                   help="after the timing, count the system calls (strace) and sample "
                        "the CPU (perf) of both programs: where a unit's cost goes")
    p.add_argument("--sizes", type=sizes.size_list, default=None, metavar="LIST",
                   help="scan process sizes: each program holds this much touched "
                        "memory, e.g. 0,16M,256M,1G (K, M, G are binary)")
    p.add_argument("--pages", type=sizes.page_list, default=None, metavar="LIST",
                   help="the page kinds of a sizes scan: 4k, huge or both (default 4k)")
    p.add_argument("--mappings", type=sizes.mapping_list, default=None, metavar="LIST",
                   help="scan mappings: each program holds this many one-page mappings "
                        "besides, e.g. 0,1000,10000, within vm.max_map_count")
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


def parse(argv):
    p = parser()
    args = p.parse_args(argv)
    if args.cpus is None:
        args.cpus = [sorted(os.sched_getaffinity(0))]
    why = build.sources_in(args.build)
    if why:
        p.error(f"--build {args.build} {why}: give a folder of its own, such as build/")
    if args.out is None:
        args.out = args.build / "bench"
    if args.no_history and args.history:
        p.error("--history and --no-history cannot go together")
    if args.no_history and args.fail_outside:
        p.error("--fail-outside judges this run by the earlier ones: it needs a history, "
                "not --no-history")
    if not args.no_history:
        args.history = args.history or args.build / "history"
        if args.history == args.out or args.out in args.history.parents:
            p.error(f"--history {args.history} is inside --out, which each run replaces: "
                    "keep it beside")
    if args.pages and not args.sizes:
        p.error("--pages goes with --sizes")
    if args.sizes and not args.pages:
        args.pages = ["4k"]
    args.points = sizes.points(args.sizes, args.pages, args.mappings)
    scanning = bool(args.points)
    if scanning and args.counts != [DEFAULT_COUNT]:
        p.error("a scan chooses each point's count itself: --sizes or --mappings "
                "cannot go with --counts")
    if scanning and len(args.cpus) > 1:
        p.error("a scan runs on one CPU set: give --cpus one number")
    if args.precision is None:
        args.precision = scan.DEFAULT_PRECISION if scanning else 0.02
    if args.max_time is None:
        args.max_time = (scan.SECONDS_A_POINT * (len(args.points) + 1) if scanning
                         else 60.0)
    return args
