"""Running the programs: checked, warmed up, and timed in rounds.

Every child runs in a process group of its own, so that whatever stops the
harness (Ctrl-C, SIGTERM, SIGHUP) ends hyperfine and the programs it runs
with it, and nothing lives on. The programs and what runs them (hyperfine,
GNU time) run in a cgroup of the run's own where the harness may make one,
else with the harness as their child subreaper, so that what one of them
leaves behind, in another session or group, is seen and ended too; and
every wait on them has a bound (Bounds).
"""

import atexit
import contextlib
import ctypes
import json
import itertools
import math
import os
import shlex
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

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


class PartWay(Failure):
    """A program failed, did not end or left a process behind in a timed
    round: the rounds before it stand, and are kept, marked as ended by it.
    what: the program, and how, in words; line: its own error line, or None;
    round: which round (rounds.py sets it); configs and results: what is
    kept of the run, once made."""

    def __init__(self, what, line=None, then=None):
        super().__init__(what)
        self.what, self.line, self.then = what, line, then
        self.round, self.results, self.configs = None, None, None
        self.scan = False  # whether the round was a scan's

    def said(self):
        """In words, with its round: "mine failed with status 1 in round 5: ..."."""
        return (f"{self.what} in round {self.round}{' of the scan' if self.scan else ''}"
                + (f": {self.line}" if self.line else "") + (f"; {self.then}" if self.then
                                                              else ""))


class Bounds:
    """How long a wait on a program may take, from the run's own figures: a
    program's first run the whole of --max-time (or FACTOR times what a scan
    judges it takes, where that is more), every later one FACTOR times the
    longest run of it so far; FLOOR_S at least, either way."""
    FLOOR_S = 10.0
    FACTOR = 10
    TRACED, TRACED_FLOOR_S = 100, 60.0

    def __init__(self):
        self.budget = 0.0  # s, the run's --max-time, for all it measures
        self.longest = {}  # a command line, as a tuple -> its longest run, in s

    def ends(self, budget):
        self.budget = budget

    def ran(self, command, seconds):
        key = tuple(map(str, command))
        self.longest[key] = max(self.longest.get(key, 0.0), seconds)

    def of(self, command, runs=1, expect=0.0):
        """The bound on runs of command, in s; expect: about how long a run
        of it is judged to take before any has run."""
        known = self.longest.get(tuple(map(str, command)))
        if known is not None:
            return max(self.FLOOR_S, self.FACTOR * runs * known)
        return max(self.FLOOR_S, self.budget, self.FACTOR * runs * expect)

    def traced(self, runs=1):
        """The bound on runs of a program under a tracer or a sampler, which
        slow it many times over: TRACED times the longest timed run of any
        program, never under TRACED_FLOOR_S."""
        return max(self.TRACED_FLOOR_S, self.TRACED * runs * max(self.longest.values(), default=self.budget))

    def of_round(self, commands, runs):
        """A round's: FACTOR times its programs' longest runs added up."""
        known = [self.longest.get(tuple(map(str, c))) for c in commands]
        if None in known:
            return sum(self.of(c, runs) for c in commands)
        return max(self.FLOOR_S, self.FACTOR * runs * sum(known))


BOUNDS = Bounds()


def _children(pid):
    """A process's children, from every one of its threads."""
    out = set()
    try:
        tasks = list(Path(f"/proc/{pid}/task").iterdir())
    except OSError:
        return out
    for task in tasks:
        try:
            out.update(map(int, (task / "children").read_text().split()))
        except OSError:
            pass
    return out


def command_of(pid, patience=1.0):
    """pid (its command line), as a line names a process. A process in the
    middle of an exec shows no command line for a moment: waited out, for
    patience seconds at most, then its name as the kernel keeps it."""
    deadline = time.monotonic() + patience
    while True:
        try:
            argv = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
            text = " ".join(a.decode(errors="replace") for a in argv if a)
        except OSError:
            text = ""
        if text or not _alive(pid) or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    if not text:
        try:
            text = f"[{Path(f'/proc/{pid}/comm').read_text().strip()}]"
        except OSError:
            text = "?"
    return f"{pid} ({text})"


_PENS = itertools.count()


class Pen:
    """Where the programs run: a cgroup of the run's own (cgroup v2, where
    this process may make one under its own), or else, with this process as
    the child subreaper, the tree of processes under it. Either way all a
    program starts is seen and can be ended, whatever session or group it
    moves to. Nothing here runs inside a timed run: a child moves into the
    cgroup before it runs hyperfine or a program."""

    def __init__(self):
        self.group = None
        self.made = False

    def _make(self):
        self.made = True
        try:
            mounts = Path("/proc/mounts").read_text().splitlines()
            root = next(line.split()[1] for line in mounts if line.split()[2] == "cgroup2")
            own = next(line[3:] for line in Path("/proc/self/cgroup").read_text().splitlines()
                       if line.startswith("0::"))
            group = Path(root + own.rstrip("/")) / f"bench-run-{os.getpid()}-{next(_PENS)}"
            _sweep(group.parent)
            group.mkdir()
        except (OSError, StopIteration, IndexError):
            group = None
        if group is not None and self._takes(group):
            self.group = group
            atexit.register(self.close)
        elif group is not None:
            group.rmdir()
        # Orphans of the programs come to this process: without a cgroup, to
        # be seen; with one, to be reaped once ended.
        PR_SET_CHILD_SUBREAPER = 36
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1)

    @staticmethod
    def _takes(group):
        """Whether a child of this process can move into group: a delegated
        tree may let it make the group and not move into it."""
        def enter():
            (group / "cgroup.procs").write_text(f"{os.getpid()}\n")
        try:
            return subprocess.run(["true"], preexec_fn=enter).returncode == 0
        except (OSError, subprocess.SubprocessError):
            return False

    def enter(self):
        """In a child, before it runs anything: into the cgroup."""
        if self.group is not None:
            (self.group / "cgroup.procs").write_text(f"{os.getpid()}\n")

    def before(self):
        """The harness's children now, to tell orphans that come later from them."""
        if not self.made:
            self._make()
        return _children(os.getpid())

    def inside(self, pid, known):
        """Every process of a run that started with pid: the cgroup's, or the
        tree under pid and the orphans that came to this process since known."""
        if self.group is not None:
            try:
                return [int(x) for x in (self.group / "cgroup.procs").read_text().split()]
            except OSError:
                return []
        found, queue = [], [pid, *(_children(os.getpid()) - known - {pid})]
        while queue:
            q = queue.pop()
            if q != pid:
                found.append(q)
            queue += _children(q)
        return found

    def end(self, pid, known):
        """Kills every process of the run, a fork bomb's too; the orphans reaped."""
        if self.group is not None:
            try:
                (self.group / "cgroup.kill").write_text("1\n")
            except OSError:
                pass
        for _ in range(1000):
            left = [q for q in self.inside(pid, known) if q != pid and _alive(q)]
            if not left:
                break
            for q in left:
                with contextlib.suppress(OSError):
                    os.kill(q, signal.SIGKILL)
            time.sleep(0.001)
        self.reap(known)

    def reap(self, known):
        """The orphans that came here since known and have ended."""
        for q in _children(os.getpid()) - known:
            if not _alive(q):
                with contextlib.suppress(ChildProcessError):
                    os.waitpid(q, os.WNOHANG)

    def close(self):
        if self.group is not None:
            with contextlib.suppress(OSError):
                self.end(0, set())
                self.group.rmdir()
                # A pen used again makes its group again.
                self.group, self.made = None, False


def _sweep(parent):
    """Takes away the groups of earlier runs whose harness is gone: one killed
    outright (SIGKILL) leaves its group behind, empty. A group that still
    holds a process is not empty and stays."""
    for group in parent.glob("bench-run-*"):
        pid = group.name.split("-")[2]
        if pid.isascii() and pid.isdigit() and not _alive(int(pid)):
            with contextlib.suppress(OSError):
                group.rmdir()


def _alive(pid):
    """Whether pid runs, a zombie not counted."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def still_running(pids, grace=0.5):
    """Those of pids that still run after a moment: a process on its way out
    as the program ended (its command line already gone) is not one left
    behind."""
    def going(q):
        try:
            return not Path(f"/proc/{q}/cmdline").read_bytes()
        except OSError:
            return False
    left = [q for q in pids if _alive(q)]
    deadline = time.monotonic() + grace
    while any(going(q) for q in left) and time.monotonic() < deadline:
        time.sleep(0.01)
        left = [q for q in left if _alive(q)]
    return left


PEN = Pen()


def run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=None,
        stop=signal.SIGKILL, name=None, bound=None):
    """Runs cmd in its own process group; sends the group stop if stopped
    (SIGTERM where what runs must get to clean up after itself). name: the
    program cmd runs, which then runs in the pen, waited for at most bound
    seconds (Bounds), and may leave nothing behind."""
    if name is not None:
        return _run_program(cmd, stdout, stderr, env, name, bound)
    p = None
    try:
        p = _start(cmd, stdout, stderr, env)
        out, err = p.communicate()
        raise_pending()
    except BaseException:
        if p is not None:
            _stop_group(p, stop)
        raise
    return p.returncode, out, err


def _start(cmd, stdout, stderr, env, enter=None):
    """cmd started in a process group of its own (and, with enter, first
    into the pen). A signal now is taken once there is a group to stop; the
    child starts with the signals as this process had them, none held."""
    def child(before):
        if enter is not None:
            enter()
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
    with held() as before:
        try:
            return subprocess.Popen(
                [str(c) for c in cmd], stdin=subprocess.DEVNULL, stdout=stdout,
                stderr=stderr, process_group=0, env=env, preexec_fn=lambda: child(before))
        except OSError as e:
            raise Failure(f"{cmd[0]} could not be run: {e.strerror}") from None
        except subprocess.SubprocessError as e:
            raise Failure(f"{cmd[0]} could not be run: {e}") from None


class Unruly(Failure):
    """A program's run outlived its bound, or ended with processes of it
    still running: what, what of it (or None), and then what was done."""

    def __init__(self, what, line, then):
        super().__init__(f"{what}" + (f": {line}" if line else "") + f"; {then}")
        self.what, self.line, self.then = what, line, then


def not_ended(who, bound):
    return Unruly(f"{who} did not end within {bound:.0f} s, the bound on a wait for it", None,
                  "it was ended, with all it started")


def left_behind(who, left):
    said = ", ".join(command_of(q) for q in left[:3]) + (
        f" and {len(left) - 3} more" if len(left) > 3 else "")
    return Unruly(f"{who} left {'a process' if len(left) == 1 else 'processes'} running "
                  "after it ended", said, f"{'it was' if len(left) == 1 else 'they were'} ended")


def _run_program(cmd, stdout, stderr, env, name, bound):
    # Into files, not pipes: a process the program left behind holding a
    # pipe would keep a read of it waiting.
    p, known = None, PEN.before()
    with contextlib.ExitStack() as files:
        def sink(how):
            if how == subprocess.PIPE:
                return files.enter_context(tempfile.TemporaryFile())
            return how
        out_f, err_f = sink(stdout), sink(stderr)

        try:
            p = _start(cmd, out_f, err_f, env, PEN.enter)
            try:
                p.wait(timeout=bound)
            except subprocess.TimeoutExpired:
                running = [q for q in PEN.inside(p.pid, known) if q != p.pid and _alive(q)]
                hung = name(running) if callable(name) else name
                _stop_group(p, signal.SIGKILL)
                PEN.end(p.pid, known)
                raise not_ended(hung, bound) from None
            raise_pending()
            left = still_running([q for q in PEN.inside(p.pid, known) if q != p.pid])
            PEN.reap(known)
            if left:
                said = left_behind(name(left) if callable(name) else name, left)
                PEN.end(p.pid, known)  # named first, while /proc still shows it
                raise said
        except BaseException:
            if p is not None:
                _stop_group(p, signal.SIGKILL)
                PEN.end(p.pid, known)
            raise

        def read(f, how):
            if how != subprocess.PIPE:
                return None
            f.seek(0)
            return f.read()
        return p.returncode, read(out_f, stdout), read(err_f, stderr)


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


def check(command, name, count, cpus, unit=None, env=None, own=False, expect=0.0):
    """A run must succeed and print one line per unit before it is timed;
    unit, the program its units run, where they run one; own, a user's
    program, told its count in env; expect, as Bounds.of takes it."""
    status, out, err = bounded([*pinned(cpus), *command], command, name, stdout=subprocess.PIPE,
                               env=environment(env), expect=expect)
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


def bounded(cmd, command, name, when="nothing was timed as a result", expect=0.0, **kw):
    """A run of a program's command (in cmd, which may run it under taskset
    or GNU time) within its bound, its time kept for the bounds after it."""
    t0 = time.monotonic()
    try:
        got = run(cmd, name=name, bound=BOUNDS.of(command, expect=expect), **kw)
    except Unruly as e:
        raise Failure(f"{e}; {when}") from None
    BOUNDS.ran(command, time.monotonic() - t0)
    return got


def warm_up(commands, cpus, times, env=None):
    for _ in range(times):
        for name, command in commands.items():
            status, _, err = bounded([*pinned(cpus), *command], command, name,
                                     env=environment(env))
            if status:
                failed(name, status, err)


@dataclass
class Timing:
    """A program's runs in one round, as hyperfine measured them."""
    times: list     # seconds, each run's
    user: float     # seconds, mean of a run, the whole process tree
    system: float
    exit_codes: tuple = ()  # each run's status, as hyperfine gave it

    @property
    def cpu(self):
        return self.user + self.system


HYPERFINE_SAYS = "Warning: "  # how hyperfine's own lines on stderr begin


def timed_round(commands, order, runs, cpus, scratch, env=None):
    """One round under hyperfine: runs of each program, in this order.

    commands: each program's command line. Returns, for each program, its
    run times and the mean CPU time (user and system of the whole process
    tree) of a run, as a Timing. A program that fails, outlives the round's
    bound or leaves a process behind raises PartWay, naming it.

    hyperfine goes on past a failed run and keeps each run's status, and
    the programs write their stderr into its, a file: that round itself
    names the program, its status and its own error line. Their stdout is
    hyperfine's, /dev/null, as --output null would make it.
    """
    export, errors = scratch / "round.json", scratch / "round.err"
    cmd = [*pinned(cpus), "hyperfine", "-N", "--warmup", "0", "--runs", str(runs),
           "--style", "none", "--output", "inherit", "--ignore-failure", "--export-json", export]
    for name in order:
        # Without a shell hyperfine splits a command as a shell would: quoted.
        cmd += ["--command-name", name, shlex.join(map(str, commands[name]))]
    names = list(dict.fromkeys(n.split(":", 1)[-1] for n in order))  # a scan's 0:drassel

    def which(pids):
        """The program among pids, as hyperfine runs it, or the round's."""
        for q in pids:
            try:
                argv = Path(f"/proc/{q}/cmdline").read_bytes().decode(errors="replace")
            except OSError:
                continue
            for name in order:
                if str(commands[name][-1]) in argv.split("\0"):
                    return name.split(":", 1)[-1]
        return f"a program of the round ({', '.join(names)})"
    with open(errors, "w+b") as err_f:
        try:
            status, _, _ = run(cmd, stderr=err_f, env=environment(env), name=which,
                               bound=BOUNDS.of_round([commands[n] for n in order], runs))
        except Unruly as e:
            raise PartWay(e.what, e.line, e.then) from None
        err_f.seek(0)
        err = err_f.read().decode(errors="replace")
    if status:
        raise Failure(f"hyperfine failed: {err.strip()}")
    res = hyperfine_results(export, order, runs)
    for name in order:
        bad = [c for c in res[name].exit_codes if c != 0]
        if bad:
            own = [line.strip() for line in err.splitlines()
                   if line.strip() and not line.strip().startswith(HYPERFINE_SAYS)]
            raise PartWay(f"{name.split(':', 1)[-1]} {status_text(bad[0])}",
                          own[-1] if own else None)
    for name in order:
        BOUNDS.ran(commands[name], max(res[name].times))
    return res


def status_text(code):
    """A run's status as hyperfine gives it, 128 + N for a signal N."""
    if code is None:
        return "was killed by a signal"
    if 128 < code < 128 + signal.NSIG:
        with contextlib.suppress(ValueError):
            return f"was killed by {signal.Signals(code - 128).name} (status {code})"
    return f"failed with status {code}"


def hyperfine_results(export, order, runs):
    """What hyperfine exported, checked: anything else is its fault, in a line."""
    def broken(why):
        raise Failure(f"hyperfine gave results this harness cannot read ({why}); "
                      "nothing was timed as a result")

    try:
        results = json.loads(export.read_text())["results"]
        out = {r["command"]: Timing([float(t) for t in r["times"]], float(r["user"]),
                                    float(r["system"]),
                                    tuple(r.get("exit_codes") or [0] * len(r["times"])))
               for r in results}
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
