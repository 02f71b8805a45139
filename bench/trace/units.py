"""perf script's records read into the units one process started: each
call's time, its kind from the kernel's own flags for the new task, what
the child did first (its exec or its exit) and the faults of the process
just after.

A call is its entry and its return in the same thread, with the new task
(task:task_newtask, which every way of starting one passes, clone3 and
vfork included) made between them; the child's own return (0) is not a
call. A call begun before the recording or not returned by its end, or
one that failed, is no unit.
"""

import bisect
import re
import statistics
from dataclasses import dataclass

from ..measure import stats
from ..model import watch

# perf script -F pid,tid,time,event,trace --ns
LINE = re.compile(r"\s*(\d+)/(\d+)\s+(\d+)\.(\d+):\s+([\w:]+):\s?(.*)")
CALLS = ("clone", "clone3", "fork", "vfork")
CLONE_VM, CLONE_VFORK, CLONE_THREAD = 0x100, 0x4000, 0x10000
FAULTS_AFTER_NS = 10_000_000  # what the faults count after a call's return
NEWTASK = re.compile(r"pid=(\d+) .*clone_flags=([0-9a-fx]+)")
EXEC_OLD = re.compile(r"old_pid=(\d+)")


def kind_of(flags):
    """thread, spawn (shares the memory until its exec: vfork, posix_spawn),
    shared (a process that shares the memory) or fork."""
    if flags & CLONE_THREAD:
        return "thread"
    if flags & CLONE_VM:
        return "spawn" if flags & CLONE_VFORK else "shared"
    return "fork"


@dataclass
class Started:
    kind: str
    call: str          # the system call: clone, clone3, fork or vfork
    tid: int           # the thread that made it
    at_ns: int         # its return, CLOCK_MONOTONIC
    call_us: float     # from its entry to its return in the thread that made it
    child: int
    child_us: float | None = None   # from the new task to its exec or its exit
    until: str | None = None        # exec or exit; None: neither in the window
    exec_us: float | None = None    # the child's execve call
    faults: int | None = None       # the process's page faults in the 10 ms after


def ns(seconds, fraction):
    return int(seconds) * 10 ** 9 + int(fraction.ljust(9, "0")[:9])


def returned(text):
    """A system call's return value as perf writes it, in hex, as a signed
    number: an error is a small negative one."""
    try:
        value = int(text.strip().split()[0], 16)
    except (ValueError, IndexError):
        return None
    return value - (1 << 64) if value >= 1 << 63 else value


def read(lines, tgid, faults=True, since=None):
    """The units process tgid started, in the order they returned, from
    perf script's lines; since: no call that entered before this time
    (CLOCK_MONOTONIC ns) counts. faults: whether its faults were recorded."""
    open_calls = {}   # tid -> (call, entered ns)
    made = {}         # tid -> the unit of the new task made in its open call
    units, children, fault_times = [], {}, []
    execs = {}        # a child's tid -> (its unit, when its execve entered)
    for line in lines:
        m = LINE.match(line)
        if not m:
            continue
        pid, tid, t = int(m[1]), int(m[2]), ns(m[3], m[4])
        event, rest = m[5], m[6]
        system, _, name = event.partition(":")
        if pid == tgid:
            if name == "page_fault_user":
                fault_times.append(t)
                continue
            if system == "syscalls" and name.startswith("sys_enter_"):
                call = name.removeprefix("sys_enter_")
                if call in CALLS and (since is None or t >= since):
                    open_calls[tid] = (call, t)
                    made.pop(tid, None)
            elif name == "task_newtask" and tid in open_calls:
                n = NEWTASK.search(rest)
                if n:
                    # A vfork's child runs, and may exec, before the call
                    # returns: it is followed from here.
                    u = Started(kind_of(int(n[2], 16)), open_calls[tid][0], tid, t, 0.0,
                                int(n[1]))
                    made[tid] = u
                    children[u.child] = (u, t)
            elif system == "syscalls" and name.startswith("sys_exit_"):
                call = name.removeprefix("sys_exit_")
                if call in CALLS and tid in open_calls:
                    entered_call, entered = open_calls.pop(tid)
                    u = made.pop(tid, None)
                    value = returned(rest)
                    if u is not None and entered_call == call and value and value > 0:
                        u.at_ns, u.call_us = t, (t - entered) / 1e3
                        units.append(u)
        if name == "sys_enter_execve" and tid in children:
            execs[tid] = (children[tid][0], t)
        elif name == "sys_exit_execve" and tid in execs:
            u, entered = execs.pop(tid)
            if returned(rest) == 0:
                u.exec_us = (t - entered) / 1e3
        elif name == "sched_process_exec":
            o = EXEC_OLD.search(rest)
            first = children.pop(int(o[1]) if o else tid, None)
            if first:
                u, born = first
                u.child_us, u.until = (t - born) / 1e3, "exec"
        elif name == "sched_process_exit" and tid in children:
            u, born = children.pop(tid)
            u.child_us, u.until = (t - born) / 1e3, "exit"
    if faults:
        fault_times.sort()
        for u in units:
            after = bisect.bisect_right(fault_times, u.at_ns)
            upto = bisect.bisect_right(fault_times, u.at_ns + FAULTS_AFTER_NS)
            u.faults = upto - after
    return units


def figures(calls_us, units_=()):
    """A kind's figures from its calls' times (and its units, for the
    child's time and the faults)."""
    xs = sorted(calls_us)
    median, ci = stats.median_interval(xs)
    q1, q3 = stats.quartiles(xs)
    childs = [u.child_us for u in units_ if u.child_us is not None]
    faults = [u.faults for u in units_ if u.faults is not None]
    return watch.Figures(count=len(xs), median_us=round(median, 3),
                         ci95=None if ci is None else (round(ci[0], 3), round(ci[1], 3)),
                         quartiles=(round(q1, 3), round(q3, 3)), slowest_us=round(xs[-1], 3),
                         child_us=round(statistics.median(childs), 3) if childs else None,
                         faults=statistics.median(faults) if faults else None)


def figures_by_kind(seen):
    """Each kind's figures, in the order of KINDS, those with no unit left out."""
    out = {}
    for kind in watch.KINDS:
        mine = [u for u in seen if u.kind == kind.key]
        if mine:
            out[kind.key] = figures([u.call_us for u in mine], mine)
    return out


def replica(program, count, calls_us, in_place_us):
    """A kind's replica: its calls' figures and the calls in place over them."""
    ratio, ci = stats.ratio_of_samples(in_place_us, calls_us)
    return watch.Replica(program=program, units=count,
                         calls_us=[round(x, 3) for x in calls_us], figures=figures(calls_us),
                         ratio=round(ratio, 6),
                         ratio_ci95=None if ci is None else (round(ci[0], 6), round(ci[1], 6)))


def filed(u):
    """A unit as results.json holds it."""
    return watch.Unit(kind=u.kind, call=u.call, tid=u.tid, child=u.child, at_ns=u.at_ns,
                      call_us=round(u.call_us, 3),
                      child_us=None if u.child_us is None else round(u.child_us, 3),
                      until=u.until, exec_us=None if u.exec_us is None else round(u.exec_us, 3),
                      faults=u.faults)
