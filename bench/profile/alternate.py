"""The workload perf records for a profile: a program run again and again,
with perf's events off and on in turn, so that the unprofiled runs see the
same machine as the sampled ones.

Usage: alternate.py CTL ACK PROGRAM RUNS OUT [--window] [NAME=VALUE...]
CTL and ACK are the FIFOs of perf record --control; RUNS runs of each kind;
OUT gets the CPU seconds (user + system) of the unprofiled and of the
profiled runs, and OUT.runs a line a run: its pid, this process's pid, 1
if perf sampled it (else 0), and when it began and ended (CLOCK_MONOTONIC
ns), for the samples to be told apart from those of every other task on
the CPUs. NAME=VALUE go into the program's environment only. With
--window the program runs under the ballast library, whose report gives
each run's CPU time in its units' window, and the windows of the profiled
runs (CLOCK_MONOTONIC ns, a line each) go to OUT.windows, so that the
samples outside them can be dropped; where the program is a pool that
marks its tasks' window (SPAWNCOST_WINDOW among the settings), that window
is the run's instead, so that its start is no task's. A run that fails
ends this with its status.
"""

import os
import sys
import time


def last_window(report):
    """The library's line for the last run, as numbers."""
    line = open(report).read().splitlines()[-1]
    return {k: int(v) for k, v in (pair.split("=") for pair in line.split())}


def pool_window(w, marks):
    """A pool's tasks' window in place of the library's, where the run
    marked one: from the last begin to the last end, the CPU every marking
    process's own over its part."""
    try:
        text = open(marks).read()
    except FileNotFoundError:
        return w
    lines = [{k: int(v) for k, v in (pair.split("=") for pair in line.split())}
             for line in text.splitlines() if line.strip()]
    if not lines:
        return w
    return dict(w, began_ns=max(m["began_ns"] for m in lines),
                ended_ns=max(m["ended_ns"] for m in lines),
                cpu_us=sum(m["ended_cpu_us"] - m["began_cpu_us"] for m in lines))


def main(ctl, ack, program, runs, out, *extra):
    window = "--window" in extra
    env = dict(os.environ, **dict(e.split("=", 1) for e in extra if "=" in e))
    windows, started = [], []
    with open(ctl, "w") as commands, open(ack) as acks:
        def tell(command):
            commands.write(command + "\n")
            commands.flush()
            acks.readline()  # perf has done it

        null = os.open(os.devnull, os.O_WRONLY)
        cpu = [0.0, 0.0]
        for i in range(2 * int(runs)):
            on = i % 2
            tell("enable" if on else "disable")
            # bench/model/programs.py's WINDOW_VARIABLE: this runs on its own.
            marks = env.get("SPAWNCOST_WINDOW") if window else None
            if marks and os.path.exists(marks):
                os.unlink(marks)  # each run's lines its own
            began = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
            pid = os.posix_spawn(program, [program], env,
                                 file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
            _, status, usage = os.wait4(pid, 0)
            ended = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
            started.append(f"{pid} {os.getpid()} {on} {began} {ended}\n")
            if status:
                tell("disable")
                code = os.waitstatus_to_exitcode(status)
                return code if code > 0 else 128 - code  # as a shell says a signal
            if window:
                w = last_window(env["BALLAST_REPORT"])
                if marks:
                    w = pool_window(w, marks)
                cpu[on] += w["cpu_us"] / 1e6
                if on:
                    windows.append(f"{w['began_ns']} {w['ended_ns']}\n")
            else:
                cpu[on] += usage.ru_utime + usage.ru_stime
        tell("disable")
    with open(out, "w") as f:
        f.write(f"{cpu[0]} {cpu[1]}\n")
    with open(out + ".runs", "w") as f:
        f.writelines(started)
    if window:
        with open(out + ".windows", "w") as f:
            f.writelines(windows)
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
