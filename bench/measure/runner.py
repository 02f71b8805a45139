"""Running the programs: checked, warmed up, and timed in rounds.

Every child runs in a process group of its own, so that whatever stops the
harness (Ctrl-C, SIGTERM, SIGHUP) ends hyperfine and the programs it runs
with it, and nothing lives on.
"""

import contextlib
import json
import math
import os
import shlex
import signal
import subprocess
from dataclasses import dataclass

from ..kit.stops import SIGNALS, deferred
from ..kit.terminal import complain
from ..kit.tools import Failure, ended


class Stopped(BaseException):
    """A signal asked the harness to stop: like KeyboardInterrupt, never taken
    for one more failure by code that catches Exception."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


_pending = None  # a stop that came inside a finalizer, raised at the next step
_done = False  # the command's work is done: a stop now changes nothing


def _in_finalizer(frame):
    while frame is not None:
        if frame.f_code.co_name == "__del__":
            return True
        frame = frame.f_back
    return False


def _raise(signum, frame):
    # The first signal stops the run; more of them must not break the clean-up.
    global _pending
    if _done:
        return
    for s in SIGNALS:
        signal.signal(s, signal.SIG_IGN)
    # Python prints and drops what a finalizer raises (a Popen's, collected
    # at any moment): the stop would be lost, with every later signal ignored.
    if _in_finalizer(frame):
        _pending = signum
        return
    raise Stopped(signum)


def raise_pending():
    """Raises a stop that came while it could not be raised."""
    global _pending
    if _pending is not None:
        signum, _pending = _pending, None
        raise Stopped(signum)


def stop_on_signals():
    """SIGTERM and SIGHUP end the run as cleanly as Ctrl-C does."""
    for s in SIGNALS:
        signal.signal(s, _raise)


def done(status):
    """status, the command's work done: a stop from here on, on the way out,
    changes nothing (one before this is still the command's to report)."""
    global _done
    _done = True
    return status


def stoppable(prog, command, args, kept):
    """A command's status, with SIGINT, SIGTERM and SIGHUP ending it as
    cleanly as Ctrl-C: stopped, one line saying what kept(the Stopped) says
    was kept, and 128 + the signal."""
    try:
        stop_on_signals()  # in the try: the first handler may take a stop as the next goes in
        return done(ended(prog, command, args))
    except Stopped as e:
        complain(prog, f"stopped by {e}; {kept(e)}")
        return 128 + e.signum


@contextlib.contextmanager
def held():
    """A step that must be done whole or not at all, such as a file and the
    removal of the files it replaces: a signal that comes during it takes
    effect as soon as it is done."""
    with deferred() as before:
        yield before
    raise_pending()


def environment(more):
    """The harness's environment with more in it (a user's program's count),
    or None, the harness's own, where there is nothing more."""
    return {**os.environ, **more} if more else None


def run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=None,
        stop=signal.SIGKILL):
    """Runs cmd in its own process group; sends the group stop if stopped
    (SIGTERM where what runs must get to clean up after itself)."""
    p = None
    try:
        # A signal now is taken once there is a group to stop; the child
        # starts with the signals as this process had them, none held.
        with held() as before:
            try:
                p = subprocess.Popen(
                    [str(c) for c in cmd], stdin=subprocess.DEVNULL, stdout=stdout,
                    stderr=stderr, process_group=0, env=env,
                    preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_SETMASK, before))
            except OSError as e:
                raise Failure(f"{cmd[0]} could not be run: {e.strerror}") from None
        out, err = p.communicate()
        raise_pending()
    except BaseException:
        if p is not None:
            _stop_group(p, stop)
        raise
    return p.returncode, out, err


def _stop_group(p, stop):
    """stop to the whole group; then, where that was a request that the group
    may take a moment over, SIGKILL to whatever of it is left."""
    try:
        os.killpg(p.pid, stop)
        if stop != signal.SIGKILL:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    p.wait()


def pinned(cpus):
    if cpus == sorted(os.sched_getaffinity(0)):
        return []
    return ["taskset", "-c", ",".join(map(str, cpus))]


def failed(name, status, err, when="nothing was timed as a result"):
    err = (err or b"").decode(errors="replace").strip()
    if status < 0:
        how = f"was killed by {signal.Signals(-status).name}"
    else:
        how = f"failed with status {status}"
    raise Failure(f"{name} {how}" + (f": {err}" if err else "") + f"; {when}")


def check(command, name, count, cpus, unit=None, env=None, own=False):
    """A run must succeed and print one line per unit before it is timed;
    unit, the program its units run, where they run one; own, a user's
    program, told its count in env."""
    status, out, err = run([*pinned(cpus), *command], stdout=subprocess.PIPE,
                           env=environment(env))
    if status:
        failed(name, status, err)
    lines = out.count(b"\n")
    if lines == 0:
        # Not a count of another build: nothing at all came of the units.
        raise Failure(f"{name}'s units printed nothing, not {count} lines"
                      + (f": its unit program {unit} ran and wrote no line" if unit else ""))
    if lines != count and own:
        raise Failure(f"{name} printed {lines} lines, not {count}: a program of yours must "
                      "start as many units as SPAWNCOST_UNITS says, each printing one line")
    if lines != count:
        raise Failure(f"{command[-1]} printed {lines} lines, not {count}: a stale build?")


def warm_up(commands, cpus, times, env=None):
    for _ in range(times):
        for name, command in commands.items():
            status, _, err = run([*pinned(cpus), *command], env=environment(env))
            if status:
                failed(name, status, err)


@dataclass
class Timing:
    """A program's runs in one round, as hyperfine measured them."""
    times: list     # seconds, each run's
    user: float     # seconds, mean of a run, the whole process tree
    system: float

    @property
    def cpu(self):
        return self.user + self.system


def timed_round(commands, order, runs, cpus, scratch, env=None):
    """One round under hyperfine: runs of each program, in this order.

    commands: each program's command line. Returns, for each program, its
    run times and the mean CPU time (user and system of the whole process
    tree) of a run, as a Timing.
    """
    export = scratch / "round.json"
    cmd = [*pinned(cpus), "hyperfine", "-N", "--warmup", "0", "--runs", str(runs),
           "--style", "none", "--output", "null", "--export-json", export]
    for name in order:
        # Without a shell hyperfine splits a command as a shell would: quoted.
        cmd += ["--command-name", name, shlex.join(map(str, commands[name]))]
    status, _, err = run(cmd, env=environment(env))
    if status:
        for name in order:  # which program failed, and how
            recheck(commands[name], name, cpus, env)
        raise Failure(f"hyperfine failed: {err.decode(errors='replace').strip()}")
    return hyperfine_results(export, order, runs)


def hyperfine_results(export, order, runs):
    """What hyperfine exported, checked: anything else is its fault, in a line."""
    def broken(why):
        raise Failure(f"hyperfine gave results this harness cannot read ({why}); "
                      "nothing was timed as a result")

    try:
        results = json.loads(export.read_text())["results"]
        out = {r["command"]: Timing([float(t) for t in r["times"]], float(r["user"]),
                                    float(r["system"])) for r in results}
    except (OSError, ValueError, KeyError, TypeError) as e:
        broken(f"{type(e).__name__}: {e}")
    for name in order:
        r = out.get(name)
        if r is None or len(r.times) != runs:
            broken(f"no {runs} runs of {name}")
        numbers = r.times + [r.user, r.system]
        if not all(math.isfinite(x) and x >= 0 for x in numbers) or min(r.times) <= 0:
            broken(f"a time of {name} that is not a positive number")
    return out


def recheck(command, name, cpus, env=None):
    status, _, err = run([*pinned(cpus), *command], env=environment(env))
    if status:
        failed(name, status, err)

