"""perf recording the tracepoints of every start on the machine, from the
moment it says it is on to a stop, into a folder of the run's own.

Attached to one process (perf -p) it recorded nothing here, and a unit's
child is no process known in advance: it records every CPU (-a), and the
reading keeps the watched process's own. Its times are CLOCK_MONOTONIC's,
so that they can be set beside a process's own clock. Page faults are many
on a busy machine: the kernel keeps only those of the threads named.
"""

import ctypes
import os
import select
import signal
import subprocess
from pathlib import Path

from ..kit.stops import deferred
from ..kit.tools import Failure, Refusal

# Every start and what its child does next; faults are asked for apart.
STARTS = ("syscalls:sys_enter_clone", "syscalls:sys_exit_clone",
          "syscalls:sys_enter_clone3", "syscalls:sys_exit_clone3",
          "syscalls:sys_enter_fork", "syscalls:sys_exit_fork",
          "syscalls:sys_enter_vfork", "syscalls:sys_exit_vfork",
          "syscalls:sys_enter_execve", "syscalls:sys_exit_execve",
          "task:task_newtask", "sched:sched_process_exec", "sched:sched_process_exit")
FAULTS = "exceptions:page_fault_user"
# A tracepoint filter is a page of text at most: this many threads fit in one.
MOST_FILTERED = 128
TRACEFS = (Path("/sys/kernel/tracing"), Path("/sys/kernel/debug/tracing"))
CAP_SYS_ADMIN, CAP_PERFMON = 21, 38
DATA, LOG = "perf.data", "perf.log"
# What the reading asks perf script for, in this order (units.py reads it).
FIELDS = "pid,tid,time,event,trace"
PR_SET_PDEATHSIG = 1


def capabilities():
    try:
        for line in Path("/proc/self/status").read_text().splitlines():
            if line.startswith("CapEff:"):
                return int(line.split()[1], 16)
    except (OSError, ValueError, IndexError):
        pass
    return 0


def paranoid():
    try:
        return int(Path("/proc/sys/kernel/perf_event_paranoid").read_text())
    except (OSError, ValueError):
        return None


def may_record():
    """Why this user may not record tracepoints on every CPU, in one line, or
    None: the kernel lets root in, or CAP_PERFMON (CAP_SYS_ADMIN before it),
    or anyone where kernel.perf_event_paranoid is -1."""
    caps = capabilities()
    if os.geteuid() == 0 or caps >> CAP_PERFMON & 1 or caps >> CAP_SYS_ADMIN & 1:
        return None
    level = paranoid()
    if level is not None and level <= -1:
        return None
    said = "cannot be read" if level is None else f"is {level}"
    return (f"this user may not record tracepoints on every CPU: it is not root and has no "
            f"CAP_PERFMON, and kernel.perf_event_paranoid {said} (-1 lets every user): run "
            "this as root")


def events_folder():
    for root in TRACEFS:
        if (root / "events").is_dir():
            return root / "events"
    return None


def missing(events=None):
    """The tracepoints of STARTS this kernel does not offer (all of them where
    it offers none), and whether it offers page faults'."""
    events = events if events is not None else events_folder()
    if events is None:
        return list(STARTS), False

    def offered(name):
        return (events / name.replace(":", "/")).is_dir()
    return [e for e in STARTS if not offered(e)], offered(FAULTS)


def check(events=None):
    """Whether this user and kernel can record the starts: a Refusal of one
    line saying what is missing, else whether page faults can be counted."""
    why = may_record()
    if why:
        raise Refusal(why)
    events = events if events is not None else events_folder()
    if events is None:
        raise Refusal("the kernel offers no tracepoints here: no tracefs at "
                      f"{' or '.join(str(r) for r in TRACEFS)}")
    if not os.access(events, os.R_OK | os.X_OK):
        raise Refusal(f"the tracepoints in {events} cannot be read by this user: run this "
                      "as root")
    lacking, faults = missing(events)
    if lacking:
        raise Refusal(f"the kernel does not offer the tracepoint{'s' if len(lacking) > 1 else ''}"
                      f" {', '.join(lacking)}")
    return faults


def faults_filter(tids):
    """The kernel's filter that keeps the faults of these threads, or None
    where they are more than a filter holds."""
    tids = sorted(tids)
    if not tids or len(tids) > MOST_FILTERED:
        return None
    return " || ".join(f"common_pid == {t}" for t in tids)


def _orphaned():
    # perf ends when the command does, however it ends: nothing left recording.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGINT, 0, 0, 0)


class Recorder:
    """perf record -a of STARTS (and of the faults of tids) into folder, on
    from the moment start() returns until stop(); gone() removes its files,
    which every way out of a run does."""

    def __init__(self, folder, tids=(), faults=True):
        self.folder = Path(folder)
        self.data, self.log = self.folder / DATA, self.folder / LOG
        self.filter = faults_filter(tids) if faults else None
        self.perf = None
        self.pipes = []

    def command(self, ctl, ack):
        cmd = ["perf", "record", "-a", "-q", "-k", "mono", "-D", "-1", "--control",
               f"fd:{ctl},{ack}", "-m", "4M", "-o", str(self.data), "-e", ",".join(STARTS)]
        if self.filter:
            cmd += ["-e", FAULTS, "--filter", self.filter]
        return cmd

    def start(self, patience=60):
        """Starts perf with its events off, then turns them on and returns once
        it says they are: from then on every start is recorded."""
        self.gone()
        ctl_r, ctl_w = os.pipe()
        ack_r, ack_w = os.pipe()
        # perf reads its control pipe until it ends: closed early, it stops
        # recording and leaves its file unfinished. Ours close at stop().
        self.pipes = [ctl_w, ack_r]
        try:
            with open(self.log, "wb") as log, deferred() as before:
                try:
                    self.perf = subprocess.Popen(
                        self.command(ctl_r, ack_w), stdin=subprocess.DEVNULL,
                        stdout=log, stderr=log, pass_fds=(ctl_r, ack_w), process_group=0,
                        preexec_fn=lambda: (_orphaned(), signal.pthread_sigmask(
                            signal.SIG_SETMASK, before)))
                except OSError as e:
                    raise Failure(f"perf could not be started: {e.strerror}") from None
        finally:
            os.close(ctl_r)
            os.close(ack_w)
        os.write(ctl_w, b"enable\n")
        ready, _, _ = select.select([ack_r], [], [], patience)
        said = os.read(ack_r, 64) if ready else b""
        if not said.startswith(b"ack"):
            self.stop()
            raise Failure(f"perf record did not start: {self.said() or 'it said nothing'}")

    def said(self):
        try:
            lines = [x.strip() for x in self.log.read_text(errors="replace").splitlines()
                     if x.strip()]
        except OSError:
            return ""
        return lines[-1] if lines else ""

    def stop(self, patience=120):
        """Ends the recording; perf writes out what it holds as it ends."""
        p, self.perf = self.perf, None
        if p is None:
            return
        pipes, self.pipes = self.pipes, []
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
        try:
            p.wait(patience)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        finally:
            for fd in pipes:
                os.close(fd)

    def lines(self):
        """perf script's lines of what was recorded, one record a line, as
        they come; a Failure where perf cannot read its own file."""
        if not self.data.exists():
            raise Failure(f"perf record wrote nothing: {self.said() or 'it said nothing'}")
        with deferred() as before:
            p = subprocess.Popen(["perf", "script", "-i", str(self.data), "-F", FIELDS, "--ns"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True, errors="replace",
                                 process_group=0, preexec_fn=lambda: (
                                     _orphaned(), signal.pthread_sigmask(signal.SIG_SETMASK,
                                                                         before)))
        try:
            yield from p.stdout
        finally:
            p.stdout.close()
            if p.poll() is None:
                p.kill()
            status = p.wait()
        if status:
            raise Failure(f"perf script could not read what perf record wrote (status {status})")

    def gone(self):
        """Its files removed, and perf ended if it still runs."""
        self.stop()
        for path in (self.data, self.folder / (DATA + ".old"), self.log):
            try:
                path.unlink()
            except FileNotFoundError:
                pass

