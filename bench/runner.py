"""Running the programs: checked, warmed up, and timed in rounds.

Every child runs in a process group of its own, so that whatever stops the
harness (Ctrl-C, SIGTERM, SIGHUP) ends hyperfine and the programs it runs
with it, and nothing lives on.
"""

import json
import os
import signal
import subprocess

from .build import PROGRAMS
from .tools import Failure


class Stopped(Exception):
    """A signal asked the harness to stop."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _raise(signum, frame):
    raise Stopped(signum)


def stop_on_signals():
    """SIGTERM and SIGHUP end the run as cleanly as Ctrl-C does."""
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, _raise)


def run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE):
    """Runs cmd in its own process group; kills the group if stopped."""
    p = subprocess.Popen([str(c) for c in cmd], stdin=subprocess.DEVNULL,
                         stdout=stdout, stderr=stderr, process_group=0)
    try:
        out, err = p.communicate()
    except BaseException:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()
        raise
    return p.returncode, out, err


def pinned(cpus):
    if cpus == sorted(os.sched_getaffinity(0)):
        return []
    return ["taskset", "-c", ",".join(map(str, cpus))]


def failed(path, status, err):
    err = (err or b"").decode(errors="replace").strip()
    if status < 0:
        how = f"was killed by {signal.Signals(-status).name}"
    else:
        how = f"failed with status {status}"
    raise Failure(f"{path.name} {how}" + (f": {err}" if err else "")
                  + "; nothing was timed as a result")


def check(path, count, cpus):
    """A run must succeed and print one line per unit before it is timed."""
    status, out, err = run([*pinned(cpus), path], stdout=subprocess.PIPE)
    if status:
        failed(path, status, err)
    lines = out.count(b"\n")
    if lines != count:
        raise Failure(f"{path} printed {lines} lines, not {count}: a stale build?")


def warm_up(paths, cpus, times):
    for _ in range(times):
        for name in PROGRAMS:
            status, _, err = run([*pinned(cpus), paths[name]])
            if status:
                failed(paths[name], status, err)


def timed_round(paths, order, runs, cpus, scratch):
    """One round under hyperfine: runs of each program, in this order.

    Returns, for each program, its run times and the mean CPU time (user
    and system of the whole process tree) of a run.
    """
    export = scratch / "round.json"
    cmd = [*pinned(cpus), "hyperfine", "-N", "--warmup", "0", "--runs", str(runs),
           "--style", "none", "--output", "null", "--export-json", export]
    for name in order:
        cmd += ["--command-name", name, paths[name]]
    status, _, err = run(cmd)
    if status:
        for name in order:  # which program failed, and how
            _recheck(paths[name], cpus)
        raise Failure(f"hyperfine failed: {err.decode(errors='replace').strip()}")
    results = json.loads(export.read_text())["results"]
    return {r["command"]: {"times": r["times"], "user": r["user"], "system": r["system"],
                           "cpu": r["user"] + r["system"]} for r in results}


def _recheck(path, cpus):
    status, _, err = run([*pinned(cpus), path])
    if status:
        failed(path, status, err)

