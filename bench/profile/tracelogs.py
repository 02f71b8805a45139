"""What the profiling tools print, read: `perf script` samples and strace logs."""

import re
from dataclasses import dataclass

KERNEL_START = 0xFFFF800000000000
HEADER = re.compile(r"^(\S.*?)\s+(\d+)/(\d+)\s+(\d+)\.(\d+):\s+(\d+)\s*$")
TASK = re.compile(r"\s(\d+)\.(\d+):\s+PERF_RECORD_FORK\((\d+):(\d+)\):\((\d+):(\d+)\)")
FRAME = re.compile(r"^\s+([0-9a-f]+)\s+(.*?)\s+\((.*)\)\s*$")
# The fields parse_script reads, in the order it reads them; the time with
# --ns, on the clock perf record was given.
SCRIPT_FIELDS = "comm,pid,tid,time,period,ip,sym,dso"


@dataclass(frozen=True)
class Run:
    """A run as alternate.py started it: its first task's pid, the pid that
    started it, whether perf sampled it, and when it began and ended."""
    pid: int
    parent: int
    sampled: bool
    began: int  # ns, CLOCK_MONOTONIC, as perf's times are
    ended: int


def read_runs(text):
    """alternate.py's runs file, a line a run."""
    runs = []
    for line in text.splitlines():
        pid, parent, on, began, ended = map(int, line.split())
        runs.append(Run(pid, parent, bool(on), began, ended))
    return runs


def ns(seconds, fraction):
    return int(seconds) * 10 ** 9 + int(fraction.ljust(9, "0"))


def parse_script(lines, runs):
    """The samples of the sampled runs' own tasks, from `perf script
    --show-task-events`, whatever else ran on the CPUs under whatever name.

    A run's tasks are its first one, forked by the process that started
    it, and every task forked by one of them, thread or process, whatever
    it then execs. A tid is a task of the run from that fork until another
    fork takes the tid or the run ends: perf logs a task's exit before the
    kernel tears its memory down, so samples go on past it, and a tid comes
    back only once the kernel has gone round all the others.

    Returns the samples, each a dict with pid, tid, time (ns), period,
    frames, leaf first, as (symbol, dso, in_kernel), and maker: whether the
    run's first task itself (the main thread of the process it started)
    spent it rather than one of the units.
    """
    roots = {}  # (pid, parent): the runs, more than one where pids came round
    for r in runs:
        if r.sampled:
            roots.setdefault((r.pid, r.parent), []).append(r)
    owner = {}  # tid: the run whose task holds it
    samples, current = [], None

    def run_of(tid, time):
        run = owner.get(tid)
        return run if run is not None and run.began <= time <= run.ended else None

    for line in lines:
        m = HEADER.match(line)
        if m:
            current = None
            tid, time = int(m.group(3)), ns(m.group(4), m.group(5))
            run = run_of(tid, time)
            if run is not None:
                current = {"pid": int(m.group(2)), "tid": tid, "time": time,
                           "period": int(m.group(6)), "frames": [], "maker": tid == run.pid}
                samples.append(current)
            continue
        m = FRAME.match(line)
        if m:
            if current is not None:
                ip = int(m.group(1), 16)
                current["frames"].append((m.group(2), m.group(3), ip >= KERNEL_START))
            continue
        current = None
        m = TASK.search(line)
        if m:
            time = ns(m.group(1), m.group(2))
            pid, tid, ppid, ptid = map(int, m.group(3, 4, 5, 6))
            owner.pop(tid, None)  # whoever held the tid has gone
            run = run_of(ptid, time)
            if run is None and pid == tid:
                run = next((r for r in roots.get((pid, ppid), ())
                            if r.began <= time <= r.ended), None)
            if run is not None:
                owner[tid] = run
    return samples


STRACE = re.compile(r"^(\d+)\s+(?:<\.\.\. (\w+) resumed>(.*)|(\w+)\((.*))$")


def within(samples, windows):
    """The samples whose time falls in one of the windows (begin, end), in ns."""
    windows = sorted(windows)
    return [s for s in samples if any(a <= s["time"] <= b for a, b in windows)]


def count_syscalls(lines):
    """System calls by thread id, as strace -f logged them: a call counts once,
    when it ends (or never returns); one the tracer restarted does not.
    Returns (the first thread id, {tid: {call: n}})."""
    counts, pending = {}, {}
    main = None
    for line in lines:
        m = STRACE.match(line)
        if not m:
            continue
        tid = int(m.group(1))
        if main is None:
            main = tid
        if m.group(2):
            name, rest = m.group(2), m.group(3)
            pending.pop(tid, None)
        else:
            name, rest = m.group(4), m.group(5)
            if rest.endswith("<unfinished ...>"):
                pending[tid] = name
                continue
        if re.search(r"=\s*\?\s+ERESTART", rest):
            continue
        counts.setdefault(tid, {}).setdefault(name, 0)
        counts[tid][name] += 1
    for tid, name in pending.items():  # exit and exit_group never return
        counts.setdefault(tid, {}).setdefault(name, 0)
        counts[tid][name] += 1
    return main, counts
