"""What the profiling tools print, read: `perf script` samples and strace logs."""

import itertools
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


def server(root, made):
    """Which process of a run is its fork server: the first child of the
    run's root that itself forks children, its units; None where there is
    none. made holds (parent, child) pairs of processes (not threads) in
    the order they were made."""
    makers = {maker for maker, _ in made}
    return next((task for maker, task in made if maker == root and task in makers), None)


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
    frames, leaf first, as (symbol, dso, in_kernel), maker: whether the
    run's first task itself (the main thread of the process it started)
    spent it rather than one of the units, and server: whether the run's
    fork server did (see server()).
    """
    roots = {}  # (pid, parent): the runs, more than one where pids came round
    for r in runs:
        if r.sampled:
            roots.setdefault((r.pid, r.parent), []).append(r)
    owner = {}  # tid: the run whose task holds it, and the task, a number of its own
    made = {}   # run: the (parent, child) pairs of its processes, in order
    tasks = {}  # run: its first task
    numbers = itertools.count(1)
    samples, current = [], None

    def held(tid, time):
        run, task = owner.get(tid, (None, None))
        return (run, task) if run is not None and run.began <= time <= run.ended else (None, None)

    for line in lines:
        m = HEADER.match(line)
        if m:
            current = None
            tid, time = int(m.group(3)), ns(m.group(4), m.group(5))
            run, task = held(tid, time)
            if run is not None:
                current = {"pid": int(m.group(2)), "tid": tid, "time": time,
                           "period": int(m.group(6)), "frames": [], "maker": tid == run.pid,
                           "task": (run, task)}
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
            run, maker = held(ptid, time)
            task = next(numbers)
            if run is not None:
                if pid == tid:
                    made.setdefault(run, []).append((maker, task))
            elif pid == tid:
                run = next((r for r in roots.get((pid, ppid), ())
                            if r.began <= time <= r.ended), None)
                if run is not None:
                    tasks[run] = task
            if run is not None:
                owner[tid] = (run, task)
    servers = {run: server(first, made.get(run, [])) for run, first in tasks.items()}
    for s in samples:
        run, task = s.pop("task")
        s["server"] = task is not None and task == servers.get(run)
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


FORKED = re.compile(r"^(clone3?|fork|vfork)\b")


def forks(lines):
    """The processes made, as strace -f logged them: (parent, child) tids in
    the order the calls returned, threads (CLONE_THREAD) left out."""
    made, pending = [], {}
    for line in lines:
        m = STRACE.match(line)
        if not m:
            continue
        tid = int(m.group(1))
        if m.group(2):
            name, call = m.group(2), pending.pop(tid, "") + m.group(3)
        else:
            name, call = m.group(4), m.group(5)
            if call.endswith("<unfinished ...>"):
                pending[tid] = call
                continue
        result = re.search(r"\)\s*=\s*(\d+)\s*$", call)
        if FORKED.match(name) and result and "CLONE_THREAD" not in call:
            made.append((tid, int(result.group(1))))
    return made
