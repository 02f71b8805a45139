"""bench/compare: time velmit and drassel side by side.

Runs both programs in short interleaved rounds under hyperfine until the
95% intervals of both ratios, running time and CPU time, are within the
precision asked for, or the time allowed runs out; then writes the
results, where they came from, and charts.
"""

import argparse
import json
import math
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

from . import accounting, build, charts, limits, output, page, profile, provenance, runner, stats
from .build import DEFAULT_COUNT, PROGRAMS, ROOT
from .outdir import Staging
from .output import say
from .tools import Failure, Parser, Refusal, ensure

SCHEMA = 2
METHOD = "Hodges-Lehmann, Wilcoxon signed-rank interval over rounds"
WRITING_S = 1.0  # about what the charts and pages take at the end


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


def parse(argv):
    p = Parser(prog="compare", description=__doc__,
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--precision", type=precision, default=0.02, metavar="P",
                   help="run rounds until both ratios' 95%% intervals are within P "
                        "of them, e.g. 2%% or 0.02 (default 2%%)")
    p.add_argument("--max-time", type=seconds, default=60.0, metavar="S",
                   help="but stop before S seconds of measuring, for each count "
                        "and CPU set (default 60)")
    p.add_argument("--rounds", type=positive, default=None, metavar="N",
                   help="run exactly N rounds instead, whatever the precision")
    p.add_argument("--runs", type=positive, default=1, metavar="N",
                   help="timed runs of each program per round (default 1: a "
                        "round is a pair of runs, side by side, which shares "
                        "most of the machine's own drift)")
    p.add_argument("--warmup", type=whole, default=2, metavar="N",
                   help="untimed runs of each program before the first round (default 2)")
    p.add_argument("--counts", type=count_list, default=[DEFAULT_COUNT], metavar="LIST",
                   help="units per program, e.g. 10,100,1000,10000: a build "
                        "of both for each (default 1000)")
    p.add_argument("--cpus", type=cpu_list, default=None, metavar="LIST",
                   help="numbers of CPUs to pin to, e.g. 1,2,all (default all)")
    p.add_argument("--profile", action="store_true",
                   help="after the timing, count the system calls (strace) and sample "
                        "the CPU (perf) of both programs: where a unit's cost goes")
    p.add_argument("--build", type=Path, default=ROOT / "build", metavar="DIR",
                   help="the CMake build folder (default build/)")
    p.add_argument("--out", type=Path, default=None, metavar="DIR",
                   help="where the results go (default BUILD/bench)")
    args = p.parse_args(argv)
    if args.cpus is None:
        args.cpus = [sorted(os.sched_getaffinity(0))]
    if args.out is None:
        args.out = args.build / "bench"
    return args


def summarise(runs, cpu, user, system, usage, count):
    q1, q3 = stats.quartiles(runs)
    median = statistics.median(runs)
    cpu_s = statistics.median(cpu)
    return {
        "count": count,
        "median_s": median,
        "q1_s": q1,
        "q3_s": q3,
        "min_s": min(runs),
        "max_s": max(runs),
        "per_unit_us": median / count * 1e6,
        "cpu_s": cpu_s,
        "cpu_per_unit_us": cpu_s / count * 1e6,
        "user_s": statistics.median(user),
        "sys_s": statistics.median(system),
        **usage,
        "runs_s": runs,
        "round_cpu_s": cpu,
    }


def measure(folder, count, cpus, args, scratch, label, status, start):
    """Times one count on one CPU set, round by round, until the plan ends.

    start: when this configuration's --max-time began; for the first, when
    the command did, so that building and checking count against it too.
    """
    paths = {name: folder / name for name in PROGRAMS}
    for name in PROGRAMS:
        runner.check(paths[name], count, cpus)
    runner.warm_up(paths, cpus, args.warmup)

    plan = stats.Plan(args.precision, args.rounds, args.max_time)
    wall, cpu = stats.Rounds(), stats.Rounds()
    runs = {n: [] for n in PROGRAMS}
    cpu_s, user_s, sys_s = ({n: [] for n in PROGRAMS} for _ in range(3))
    round_s, timed_s = [], 0.0
    while True:
        k = len(round_s)
        # Alternate the order so that a drift of the machine falls on both.
        order = PROGRAMS if k % 2 == 0 else PROGRAMS[::-1]
        t0 = time.monotonic()
        res = runner.timed_round(paths, order, args.runs, cpus, scratch)
        round_s.append(time.monotonic() - t0)
        for n in PROGRAMS:
            runs[n] += res[n]["times"]
            timed_s += sum(res[n]["times"])
            cpu_s[n].append(res[n]["cpu"])
            user_s[n].append(res[n]["user"])
            sys_s[n].append(res[n]["system"])
        wall.add(stats.round_log_ratio(res["drassel"]["times"], res["velmit"]["times"]))
        # A clock tick is the finest CPU time some kernels give.
        cpu.add(math.log(max(res["drassel"]["cpu"], 1e-6))
                - math.log(max(res["velmit"]["cpu"], 1e-6)))
        w, c = wall.estimate(), cpu.estimate()
        elapsed = time.monotonic() - start
        status.update(output.progress(label, k + 1, args.rounds, elapsed, w, c, args.precision))
        # The accounting runs and the charts at the end must fit in the time too.
        reserve = (accounting.RUNS * sum(statistics.median(runs[n]) for n in PROGRAMS)
                   + WRITING_S)
        why = plan.ended([w, c], elapsed, statistics.mean(round_s) + reserve)
        if why:
            break
    status.done()
    usage = {n: accounting.account(paths[n], count, cpus, scratch) for n in PROGRAMS}
    elapsed = time.monotonic() - start
    return {
        "count": count,
        "cpus": len(cpus),
        "cpu_list": cpus,
        "programs": {n: summarise(runs[n], cpu_s[n], user_s[n], sys_s[n], usage[n], count)
                     for n in PROGRAMS},
        "ratio": dict(w, method=METHOD),
        "cpu_ratio": dict(c, method=METHOD),
        "rounds": len(round_s),
        "ended_by": why,
        "elapsed_s": elapsed,
        "timed_share": timed_s / elapsed,
        "round_log_ratios": {"running": wall.logs, "cpu": cpu.logs},
    }


def headline(configs):
    """1000 units on all the CPUs asked for, where there is such a run."""
    return max(range(len(configs)), key=lambda i: (
        configs[i]["count"] == DEFAULT_COUNT, configs[i]["cpus"],
        -abs(configs[i]["count"] - DEFAULT_COUNT)))


def compare(args, staging, began):
    for count in args.counts:
        why = limits.problem(count)
        if why:
            raise Refusal(why)
    build.refuse_unshipped(args.build, args.counts)
    tools = ["cmake", "hyperfine", "gnuplot", "/usr/bin/time"]
    if any(runner.pinned(cpus) for cpus in args.cpus):
        tools.append("taskset")
    if args.profile:
        tools += ["perf", "strace"]
    ensure(tools, say)
    if args.profile:
        profile.check()

    lock = build.Lock(args.build, say)
    try:
        folders = {n: build.build(args.build, n) for n in args.counts}
        all_cpus = sorted({c for cpus in args.cpus for c in cpus})
        busy = provenance.busy(all_cpus)
        if busy:
            say(f"compare: {busy}")
        load_before = provenance.load()
        started = provenance.started()
        configs = []
        many = len(args.cpus) * len(args.counts) > 1
        status = output.Status()
        with tempfile.TemporaryDirectory() as scratch:
            for cpus in args.cpus:
                for count in args.counts:
                    label = f"{count} units, {output.cpus_text(len(cpus))}: " if many else ""
                    configs.append(measure(folders[count], count, cpus, args,
                                           Path(scratch), label, status,
                                           began if not configs else time.monotonic()))
        load_after = provenance.load()
        main = headline(configs)
        prof = None
        if args.profile:
            with tempfile.TemporaryDirectory() as scratch:
                prof, folded = profile.profile(configs[main], folders[configs[main]["count"]],
                                               Path(scratch), status)
        for cfg in configs:
            cfg["sha256"] = provenance.checksums(folders[cfg["count"]])
    finally:
        lock.release()

    prov = {
        **provenance.code(),
        **provenance.build_facts(folders[configs[main]["count"]], configs[main]["sha256"]),
        "started": started,
        **provenance.machine(),
        "load_before": load_before,
        "load_after": load_after,
        "busy": busy,
        "settings": settings(args),
        "tools": provenance.tools(),
    }
    cfg = configs[main]
    results = {
        "schema": SCHEMA,
        "programs": cfg["programs"],
        "ratio": cfg["ratio"],
        "cpu_ratio": cfg["cpu_ratio"],
        "count": cfg["count"],
        "cpus": cfg["cpus"],
        "rounds": cfg["rounds"],
        "ended_by": cfg["ended_by"],
        "busy": busy,
        "headline_config": main,
        "configs": configs,
        "marginal": output.marginal(configs),
        "settings": prov["settings"],
        "provenance": prov,
    }
    folder = staging.path
    (folder / "results.json").write_text(json.dumps(results, indent=2) + "\n")
    (folder / "results.md").write_text(output.markdown(results))
    files = ["results.json", "results.md"] + charts.draw(results, folder)
    svgs = {f: (folder / f).read_text() for f in files if f.endswith(".svg")}
    on_page = None
    if prof:
        (folder / "profile.json").write_text(json.dumps(prof, indent=2) + "\n")
        drawn = profile.write(prof, folded, folder)
        files += ["profile.json"] + drawn
        on_page = {"lines": profile.words(prof),
                   "charts": {f: (folder / f).read_text() for f in drawn if f.endswith(".svg")},
                   "captions": profile.CAPTIONS}
    (folder / "results.html").write_text(page.results_page(results, svgs, on_page))
    files.insert(2, "results.html")
    staging.commit()

    say("", *output.table(configs), "")
    if many:
        for c in configs:
            say(output.answer(c, "ratio"), output.answer(c, "cpu_ratio"))
        say("", *map(output.marginal_text, results["marginal"]))
        say("", "the headline:")
    say(output.answer(cfg, "ratio"), output.answer(cfg, "cpu_ratio"),
        output.ending(cfg, results["settings"]), output.where_it_goes(cfg),
        *output.source_lines(prov))
    if prof:
        say("", *profile.words(prof))
    if busy:
        say(f"note: {busy}")
    say(f"files: {', '.join(files)} in {staging.out}")
    return 0


def settings(args):
    return {"precision": args.precision, "max_time": args.max_time, "rounds": args.rounds,
            "runs": args.runs, "warmup": args.warmup, "counts": args.counts,
            "profile": args.profile,
            "cpus": [len(c) for c in args.cpus], "build": str(args.build),
            "out": str(args.out)}


def main(argv):
    args = parse(argv)
    runner.stop_on_signals()
    staging = None
    try:
        began = time.monotonic()
        staging = Staging(args.out)
        return compare(args, staging, began)
    except Refusal as e:
        sys.stderr.write(f"compare: {e}\n")
        return 2
    except Failure as e:
        sys.stderr.write(f"\ncompare: {e}\n" if output.Status().tty else f"compare: {e}\n")
        return 1
    except runner.Stopped as e:
        sys.stderr.write(f"\ncompare: stopped by {e}; nothing was written\n")
        return 128 + e.signum
    finally:
        if staging is not None:
            staging.discard()
