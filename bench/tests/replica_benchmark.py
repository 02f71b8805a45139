#!/usr/bin/env python3
"""A benchmark, not a test: does a replica cost what the real process costs?

Part 1, the shape. A real Python interpreter holds private memory, a shared
file mapping it wrote, a file mapped and read, idle threads and open files,
and times its own forks (os.fork, os._exit, waitpid: its CPU time and its
children's, one child at a time); a bare interpreter does the same. drassel
then runs under the ballast library holding that interpreter's shape, as
bench/shape reads it, and at the 0-byte point. What the shape adds to a
unit's CPU time, the replica's over the 0-byte point against the
interpreter's over the bare one, should agree within 25%: CPU time, since
drassel forks all its children first and the interpreter one at a time, so
that their running times differ by design.

Part 2, descriptors. drassel (fork) and drassel-spawn (posix_spawn) under
BALLAST_FDS at 0, 1000 and 10000, against plain C loops of the same calls
holding as many descriptors: their CPU time a unit per 1000 descriptors
should agree within 20%.

The difference has two parts besides the replica's own. Over the 0-byte
point the replica adds the interpreter's own mappings and libraries too,
which a bare interpreter has as well: the replica is also set over a bare
interpreter's replica, like for like. And forking one child at a time
costs the parent more CPU than forking all first (the pages' entries the
parent copies were last touched by the child's exit, on another CPU): the
interpreter also forks all first, as drassel does.

Rounds run every job once each, in an order that turns; each figure is the
median over rounds, each ratio a Hodges-Lehmann estimate over the rounds
with its 95% interval. Files go in a scratch folder on the disk, in the
build folder.

Usage: replica_benchmark.py [--rounds N] [--scale X] [--huge] [--fds-only | --shape-only]
                            [--json FILE]
"""

import argparse
import json
import math
import os
import resource
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
from bench.like import replica, shapefile  # noqa: E402
from bench.measure import build, stats  # noqa: E402
from bench.model.programs import lineup  # noqa: E402

MIB = 1 << 20
UNITS = 100          # drassel's units a run, and the loops'
FORKS = 100          # the interpreter's forks a round
FDS = (0, 1000, 10000)

SUBJECT = r"""
import mmap, os, resource, sys, threading
PAGE = 4096
folder, private, shared, read, threads, files, huge = sys.argv[1], *map(int, sys.argv[2:])
held = []
if private:
    m = mmap.mmap(-1, private, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    if huge:
        m.madvise(mmap.MADV_HUGEPAGE)
    for i in range(0, private, PAGE):
        m[i] = 1
    held.append(m)
RW = mmap.PROT_READ | mmap.PROT_WRITE
for name, size, flags, prot in (("shared", shared, mmap.MAP_SHARED, RW),
                                ("read", read, mmap.MAP_PRIVATE, mmap.PROT_READ)):
    if not size:
        continue
    fd = os.open(os.path.join(folder, name), os.O_RDWR | os.O_CREAT, 0o600)
    os.ftruncate(fd, size)
    m = mmap.mmap(fd, size, flags=flags, prot=prot)
    os.close(fd)
    for i in range(0, size, PAGE):
        if name == "shared":
            m[i] = 1
        else:
            m[i]
    held.append(m)
stop = threading.Event()
for _ in range(threads):
    threading.Thread(target=stop.wait, daemon=True).start()
opened = [open(os.path.join(folder, "read"), "rb") for _ in range(files)]

def cpu():
    s, c = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return s.ru_utime + s.ru_stime + c.ru_utime + c.ru_stime

print("ready", flush=True)
for line in sys.stdin:
    how, n = line.split()
    n = int(n)
    began = cpu()
    if how == "one":  # each child waited for before the next
        for _ in range(n):
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            os.waitpid(pid, 0)
    else:  # all first, then waited for, as drassel does
        pids = []
        for _ in range(n):
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            pids.append(pid)
        for pid in pids:
            os.waitpid(pid, 0)
    print((cpu() - began) / n * 1e6, flush=True)
"""

LOOP = r"""
// A plain loop of forks or spawns holding N open descriptors: its CPU time
// and its children's over the loop, in µs, on stderr (the units' lines go
// to stdout).
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
static long us(struct timeval t) { return t.tv_sec * 1000000L + t.tv_usec; }
int main(int argc, char **argv)
{
	int spawn = strcmp(argv[1], "spawn") == 0;
	long fds = atol(argv[2]), units = atol(argv[3]);
	char *unit[] = {argv[4], NULL};
	struct rlimit lim;
	getrlimit(RLIMIT_NOFILE, &lim);
	lim.rlim_cur = lim.rlim_max;
	setrlimit(RLIMIT_NOFILE, &lim);
	for (long i = 0; i < fds; i++)
		if (open("/dev/null", O_RDONLY) == -1)
			return perror("open"), 1;
	struct rusage self0, self, kids;
	getrusage(RUSAGE_SELF, &self0);
	for (long i = 0; i < units; i++) {
		pid_t pid;
		if (spawn) {
			if (posix_spawn(&pid, unit[0], NULL, NULL, unit, environ) != 0)
				return 1;
		} else if ((pid = fork()) == 0) {
			_exit(0);
		} else if (pid == -1) {
			return perror("fork"), 1;
		}
	}
	for (long i = 0; i < units; i++)
		wait(NULL);
	getrusage(RUSAGE_SELF, &self);
	getrusage(RUSAGE_CHILDREN, &kids);
	fprintf(stderr, "%ld\n", us(self.ru_utime) + us(self.ru_stime) - us(self0.ru_utime) -
	    us(self0.ru_stime) + us(kids.ru_utime) + us(kids.ru_stime));
	return 0;
}
"""


def lines_of(path):
    lines = [dict((k, int(v)) for k, v in (p.split("=") for p in line.split()))
             for line in path.read_text().splitlines()]
    path.unlink()
    return lines


class Library:
    """Runs a program under the ballast library: its CPU time a unit, in µs."""

    def __init__(self, library, scratch):
        self.library, self.report = library, scratch / "report"

    def run(self, program, **settings):
        env = dict(os.environ, LD_PRELOAD=str(self.library), BALLAST_REPORT=str(self.report),
                   **{k: str(v) for k, v in settings.items()})
        r = subprocess.run([str(program)], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
        if r.returncode:
            sys.exit(f"{program.name} under the library: status {r.returncode}: {r.stderr}")
        (line,) = lines_of(self.report)
        self.last = line
        return line["cpu_us"] / UNITS


class Interpreter:
    """A subject that forks on request: its CPU time a fork, in µs."""

    def __init__(self, folder, private=0, shared=0, read=0, threads=0, files=0, huge=False):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", SUBJECT, str(folder), str(private), str(shared), str(read),
             str(threads), str(files), str(int(huge))], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline() != "ready\n":
            sys.exit("the interpreter never got ready")

    def forks(self, n=FORKS, how="one"):
        self.proc.stdin.write(f"{how} {n}\n")
        self.proc.stdin.flush()
        return float(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def rounds(jobs, n):
    """Each job once a round, the order turning; {name: [values]}. A job
    gives a figure, or several by name."""
    names = list(jobs)
    got = {}
    for r in range(n):
        for name in names[r % len(names):] + names[:r % len(names)]:
            value = jobs[name]()
            for k, v in (value.items() if isinstance(value, dict) else [(name, value)]):
                got.setdefault(k, []).append(v)
        print(f"  round {r + 1} of {n}: " + ", ".join(
            f"{k} {v[-1]:.0f}" for k, v in got.items()), file=sys.stderr, flush=True)
    return got


def ratio_text(pairs):
    """The ratio of paired positive figures over rounds, with its interval."""
    est = stats.estimate([math.log(a / b) for a, b in pairs])
    lo, hi = est.ci95 if est.ci95 else (float("nan"),) * 2
    return est, f"{est.median:.3f} (95% interval {lo:.3f} to {hi:.3f}, {est.rounds} rounds)"


def read_shape(pid, path):
    """A process's shape by bench/shape, saved at path, and its line."""
    r = subprocess.run([sys.executable, str(ROOT / "bench" / "shape"), str(pid), "--out",
                        str(path)], capture_output=True, text=True)
    if r.returncode:
        sys.exit(r.stderr)
    print(r.stdout.strip().rsplit("; the shape in ", 1)[0])
    return shapefile.load(path)


def replica_of(shape, scratch, name):
    """The library's settings for a replica of shape, its files in scratch."""
    form, files = scratch / f"{name}.form", scratch / f"{name}.files"
    form.write_text(replica.form(shape))
    files.mkdir()
    return replica.environment(form, files)


def shape_part(args, lib, programs, scratch):
    scale = args.scale
    sizes = dict(private=int(384 * MIB * scale), shared=int(1024 * MIB * scale),
                 read=int(512 * MIB * scale), threads=8, files=200, huge=args.huge)
    subject_files = scratch / "subject"
    subject_files.mkdir()

    def interpreters():
        """A new interpreter and a new bare one: one process's forks cost
        what they cost all its life, and another's, as alike, may differ by
        a third (where its pages lie), so that every round has its own, as
        every drassel run is a new process."""
        return Interpreter(subject_files, **sizes), Interpreter(scratch)

    subject, bare = interpreters()
    try:
        shape = read_shape(subject.proc.pid, scratch / "shape.json")
        bare_shape = read_shape(bare.proc.pid, scratch / "bare.json")
    finally:
        subject.close()
        bare.close()
    env, bare_env = replica_of(shape, scratch, "shape"), replica_of(bare_shape, scratch, "bare")

    def forks():
        subject, bare = interpreters()
        try:
            return {"interpreter": subject.forks(), "bare": bare.forks(),
                    "interpreter, all first": subject.forks(how="all"),
                    "bare, all first": bare.forks(how="all")}
        finally:
            subject.close()
            bare.close()

    drassel = programs / "drassel"
    # What sizing the process by its resident memory alone would say: as
    # much private memory, all of it on 4 KiB pages.
    resident = shape.totals.resident // 4096 * 4096
    got = rounds({"interpreters": forks,
                  "replica": lambda: lib.run(drassel, **env),
                  "bare replica": lambda: lib.run(drassel, **bare_env),
                  "0 bytes": lambda: lib.run(drassel),
                  "resident": lambda: lib.run(drassel, BALLAST_BYTES=resident,
                                              BALLAST_PAGES="4k")}, args.rounds)
    lib.run(drassel, **env)
    held = lib.last

    def less(a, b):
        return [x - y for x, y in zip(got[a], got[b])]
    real = less("interpreter", "bare")
    # The comparison: the replica over the 0-byte point, against the
    # interpreter over a bare one; and like for like, the replica over a bare
    # interpreter's replica, the interpreter's own mappings and libraries in both.
    est, text = ratio_text(list(zip(less("replica", "0 bytes"), real)))
    like, like_text = ratio_text(list(zip(less("replica", "bare replica"), real)))
    # And forking as drassel does, all its children first: the one part of
    # the difference that is by design.
    all_first = less("interpreter, all first", "bare, all first")
    same, same_text = ratio_text(list(zip(less("replica", "bare replica"), all_first)))
    g = shape.groups
    share = held["huge_kb"] / (g.private_anonymous_huge.bytes / 1024) \
        if g.private_anonymous_huge.bytes else None
    median = {k: statistics.median(v) for k, v in got.items()}
    figures = {
        "interpreter_us": median["interpreter"], "bare_us": median["bare"],
        "replica_us": median["replica"], "bare_replica_us": median["bare replica"],
        "zero_us": median["0 bytes"], "real_adds_us": statistics.median(real),
        "replica_adds_us": statistics.median(less("replica", "0 bytes")),
        "replica_over_bare_replica_us": statistics.median(less("replica", "bare replica")),
        "resident_adds_us": statistics.median(less("resident", "0 bytes")),
        "ratio": est.median, "ratio_ci95": est.ci95,
        "like_for_like_ratio": like.median, "like_for_like_ci95": like.ci95,
        "interpreter_all_first_us": median["interpreter, all first"],
        "bare_all_first_us": median["bare, all first"],
        "real_adds_all_first_us": statistics.median(all_first),
        "all_first_ratio": same.median, "all_first_ci95": same.ci95,
        "shape_resident_kb": shape.totals.resident // 1024, "replica_rss_kb": held["rss_kb"],
        "shape_mappings": shape.totals.mappings, "replica_maps": held["maps"],
        "shape_huge_kb": g.private_anonymous_huge.bytes // 1024, "replica_huge_share": share}
    print(f"the interpreter's fork: {median['interpreter']:.0f} µs of CPU, a bare one's "
          f"{median['bare']:.0f} µs: the shape adds {figures['real_adds_us']:.0f} µs")
    print(f"drassel holding its replica: {median['replica']:.0f} µs of CPU a unit, at 0 bytes "
          f"{median['0 bytes']:.0f} µs, holding the bare one's replica "
          f"{median['bare replica']:.0f} µs")
    print(f"what the replica adds over the 0-byte point, over what the shape adds: {text}; "
          "target within 25%")
    print(f"what the replica adds over the bare one's replica, over what the shape adds: "
          f"{like_text}")
    print(f"the interpreter forking all its children first: {median['interpreter, all first']:.0f}"
          f" µs, a bare one {median['bare, all first']:.0f} µs: the shape adds "
          f"{figures['real_adds_all_first_us']:.0f} µs; the replica over the bare one's "
          f"replica, over that: {same_text}")
    print(f"the replica holds {held['rss_kb'] // 1024} MiB resident of the shape's "
          f"{shape.totals.resident // MIB} MiB, in {held['maps']} mappings for the shape's "
          f"{shape.totals.mappings}; sized by its resident memory alone, as private memory, "
          f"the process would add {figures['resident_adds_us']:.0f} µs")
    if share is not None:
        print(f"the shape's private memory on huge pages: {g.private_anonymous_huge.bytes // MIB}"
              f" MiB; the replica got {share:.0%} of it")
    return figures


def fit_slope(xs, ys):
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)


def fds_part(args, lib, programs, scratch):
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    counts = [n for n in FDS if n + 64 <= hard]
    if counts != list(FDS):
        print(f"RLIMIT_NOFILE's hard limit is {hard}: descriptors at {counts} only")
    source = scratch / "loop.c"
    source.write_text(LOOP)
    loop = scratch / "loop"
    subprocess.run(["cc", "-O2", "-o", str(loop), str(source)], check=True)
    unit = programs / "drassel-unit"

    def plain(mode, n):
        r = subprocess.run([str(loop), mode, str(n), str(UNITS), str(unit)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                           check=True)
        return int(r.stderr) / UNITS

    jobs = {}
    for n in counts:
        jobs[f"drassel {n}"] = lambda n=n: lib.run(programs / "drassel", BALLAST_FDS=n)
        jobs[f"spawn {n}"] = lambda n=n: lib.run(programs / "drassel-spawn", BALLAST_FDS=n)
        jobs[f"fork loop {n}"] = lambda n=n: plain("fork", n)
        jobs[f"spawn loop {n}"] = lambda n=n: plain("spawn", n)
    got = rounds(jobs, args.rounds)
    xs = [n / 1000 for n in counts]
    figures = {}
    for ours, theirs, what in (("drassel", "fork loop", "fork"),
                               ("spawn", "spawn loop", "posix_spawn")):
        per_round = [(fit_slope(xs, [got[f"{ours} {n}"][r] for n in counts]),
                      fit_slope(xs, [got[f"{theirs} {n}"][r] for n in counts]))
                     for r in range(args.rounds)]
        est, text = ratio_text(per_round)
        mine = statistics.median(a for a, _ in per_round)
        plain_slope = statistics.median(b for _, b in per_round)
        figures[what] = {"slope_us": mine, "loop_slope_us": plain_slope, "ratio": est.median,
                         "ratio_ci95": est.ci95,
                         "points_us": {str(n): statistics.median(got[f"{ours} {n}"])
                                       for n in counts},
                         "loop_points_us": {str(n): statistics.median(got[f"{theirs} {n}"])
                                            for n in counts}}
        print(f"{what}: {mine:.1f} µs of CPU a unit per 1000 descriptors under BALLAST_FDS, a "
              f"plain loop's {plain_slope:.1f} µs: {text}; target within 20%")
    return figures


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rounds", type=int, default=10)
    p.add_argument("--scale", type=float, default=1.0,
                   help="the interpreter's memory, as a share of 384 MiB, 1 GiB and 512 MiB")
    p.add_argument("--huge", action="store_true",
                   help="the interpreter's private memory advised MADV_HUGEPAGE")
    p.add_argument("--fds-only", action="store_true")
    p.add_argument("--shape-only", action="store_true")
    p.add_argument("--json", type=Path, help="the figures as JSON, into this file")
    args = p.parse_args()
    lib = build.library(ROOT / "build", lineup(["drassel"]))
    programs = build.build(ROOT / "build", UNITS, lineup(["drassel", "drassel-spawn"]))
    figures = {"units": UNITS, "forks": FORKS, "rounds": args.rounds}
    with tempfile.TemporaryDirectory(dir=ROOT / "build", prefix="replica-bench-") as tmp:
        scratch = Path(tmp)
        library = Library(lib, scratch)
        if not args.fds_only:
            figures["shape"] = shape_part(args, library, programs, scratch)
        if not args.shape_only:
            figures["fds"] = fds_part(args, library, programs, scratch)
    if args.json:
        args.json.write_text(json.dumps(figures, indent=1) + "\n")


if __name__ == "__main__":
    main()
