"""What the profiling tools print, read: `perf script` samples and strace logs."""

import re

KERNEL_START = 0xFFFF800000000000
HEADER = re.compile(r"^(\S.*?)\s+(\d+)/(\d+)\s+(?:(\d+)\.(\d+):\s+)?(\d+)\s*$")
EXEC = re.compile(r"PERF_RECORD_COMM exec: (.+?):(\d+)/\d+")
FRAME = re.compile(r"^\s+([0-9a-f]+)\s+(.*?)\s+\((.*)\)\s*$")
# The fields parse_script reads, in the order it reads them; the time with
# --ns, on the clock perf record was given.
SCRIPT_FIELDS = "comm,pid,tid,time,period,ip,sym,dso"


def parse_script(lines, program):
    """Samples of one program from `perf script` with task events.

    Returns (samples, exec_pids): each sample a dict with pid, tid, time
    (ns, or None), period and frames, leaf first, as (symbol, dso,
    in_kernel); exec_pids are the processes that began as the program (the
    parents, for drassel).
    """
    samples, exec_pids, current = [], set(), None
    for line in lines:
        m = EXEC.search(line)
        if m:
            if m.group(1) == program:
                exec_pids.add(int(m.group(2)))
            continue
        m = HEADER.match(line)
        if m:
            current = None
            if m.group(1) == program:
                time = (int(m.group(4)) * 10 ** 9 + int(m.group(5).ljust(9, "0"))
                        if m.group(4) else None)
                current = {"pid": int(m.group(2)), "tid": int(m.group(3)), "time": time,
                           "period": int(m.group(6)), "frames": []}
                samples.append(current)
            continue
        m = FRAME.match(line)
        if m and current is not None:
            ip = int(m.group(1), 16)
            current["frames"].append((m.group(2), m.group(3), ip >= KERNEL_START))
        elif not line.strip():
            current = None
    return samples, exec_pids


STRACE = re.compile(r"^(\d+)\s+(?:<\.\.\. (\w+) resumed>(.*)|(\w+)\((.*))$")


def within(samples, windows):
    """The samples whose time falls in one of the windows (begin, end), in ns."""
    windows = sorted(windows)
    return [s for s in samples if s["time"] is not None
            and any(a <= s["time"] <= b for a, b in windows)]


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
