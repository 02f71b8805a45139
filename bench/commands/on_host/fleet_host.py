"""bench/fleet on a host: the work folder checked and the shipped commit
unpacked in one step, bench/compare run there on its own, and the run
stopped when the fleet stops it or is no longer heard from.

Usage: fleet_host.py start BOX ROOT NAME ALIVE PREFIX [compare options]
       fleet_host.py wait BOX SECONDS
       fleet_host.py stop ROOT NAME PREFIX

BOX is the private folder the fleet shipped source.tar.gz into; the run's
files to fetch are put in BOX/back. ROOT is the work root ("" for
~/.velmit-fleet), NAME the host's folder in it. A run that hears no `wait`
for ALIVE seconds, before its files are fetched, takes its fleet for lost,
stops, and removes every folder here whose name begins with PREFIX. `wait` ends 0 when
the run ended well, 3 while it runs, and 1 with why on stderr. `stop`
stops the run in NAME of the fleet whose folders here are named from
PREFIX, and says what it had come to.

Standard library only, as a host has nothing else.
"""

import fcntl
import json
import os
import signal
import stat
import subprocess
import sys
import tempfile
import time

# Beside this script in the private folder the fleet copied both into.
from work_folder import DIR, Refused, open_path, remove, unpack, work_folder, write_in

BACK = ("results.json", "profile.json")  # and the *.folded stacks
RUNNING, STILL = 0, 3


def alive(box):
    """The fleet is heard from: BOX/alive touched."""
    path = os.path.join(box, "alive")
    try:
        os.utime(path)
    except FileNotFoundError:
        open(path, "w").close()


def last_line(path):
    try:
        with open(path, errors="replace") as f:
            lines = [line.strip() for line in f if line.strip()]
    except OSError:
        return ""
    return lines[-1] if lines else ""


def heard(box):
    """When the fleet was last heard from; 0 if its box is gone."""
    try:
        return os.stat(os.path.join(box, "alive")).st_mtime
    except OSError:
        return 0


def supervise(box, work, options, alive_s, prefix):
    """The daemon: runs bench/compare, stops it when asked or when the
    fleet has not been heard from for alive_s seconds, and leaves its files
    and its outcome in BOX; then waits for them to be fetched. A fleet lost
    has everything it shipped here removed, whatever became of the run."""
    compare = os.path.join(work, "src", "bench", "compare")
    err = os.path.join(work, "run.err")
    stopped = []
    signal.signal(signal.SIGTERM, lambda *_: stopped.append("stopped by the fleet"))
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    # A session of its own, so that whatever it leaves behind can be ended with it.
    with open(os.path.join(work, "run.log"), "w") as log, open(err, "w") as errf:
        child = subprocess.Popen(
            [sys.executable, compare, *options, "--build", os.path.join(work, "build"),
             "--history", os.path.join(work, "history"), "--out", os.path.join(work, "out")],
            stdin=subprocess.DEVNULL, stdout=log, stderr=errf, start_new_session=True,
            # In the shipped source: the user's own programs shipped with it are
            # named from there, and so is --like's shape.
            cwd=os.path.join(work, "src"))
    while child.poll() is None:
        if time.time() - heard(box) > alive_s and not stopped:
            stopped.append(f"lost: no word from the fleet for {alive_s} s")
        if stopped:
            break
        time.sleep(0.5)
    # A run the fleet stopped just as it ended keeps its files, for the stop
    # to fetch; one whose fleet is lost has no one left to fetch them.
    if stopped and (child.poll() is None or stopped[0].startswith("lost")):
        end(child)
        sweep(prefix)
        return 1
    status = ended(box, work, child, err)
    # Its files wait for the fleet, which removes the box once it has them;
    # a fleet that stops answering meanwhile is lost, and they go.
    while os.path.isdir(box) and not stopped:
        if time.time() - heard(box) > alive_s:
            sweep(prefix)
            break
        time.sleep(0.5)
    return status


def ended(box, work, child, err):
    """The run's outcome, and its files to fetch, in BOX."""
    if child.returncode == 0:
        back = os.path.join(box, "back")
        os.makedirs(back, exist_ok=True)
        out = os.path.join(work, "out")
        for name in sorted(os.listdir(out)):
            if name in BACK or name.endswith(".folded"):
                with open(os.path.join(out, name), "rb") as f, \
                        open(os.path.join(back, name), "wb") as g:
                    g.write(f.read())
        if not os.path.exists(os.path.join(back, "results.json")):
            write_in(box, "outcome", json.dumps({"status": 1, "why": "no results.json"}))
            return 1
        write_in(box, "outcome", json.dumps({"status": 0}))
        return 0
    why = last_line(err) or f"bench/compare ended with status {child.returncode}"
    write_in(box, "outcome", json.dumps({"status": 1, "why": why}))
    return 1


def end(child):
    """bench/compare stopped as SIGTERM stops it (it ends the runs it
    started); then whatever is left of its session, or all of it after a
    minute, killed."""
    def group(sig):
        try:
            os.killpg(child.pid, sig)
        except ProcessLookupError:
            pass
    group(signal.SIGTERM)
    try:
        child.wait(60)
    except subprocess.TimeoutExpired:
        pass
    group(signal.SIGKILL)
    child.wait()


def sweep(prefix):
    """Every folder the fleet made here under names that begin with prefix
    removed, through descriptors, never through a link."""
    for box in boxes(prefix):
        parent, name = os.path.split(box)
        fd = os.open(parent, DIR)
        try:
            remove(fd, name)
        except OSError:
            pass
        finally:
            os.close(fd)


def start(box, root, name, alive_s, prefix, options):
    """Checks and unpacks in one step, then leaves the run to a daemon."""
    try:
        alive_s = float(alive_s)
    except ValueError:
        sys.exit(__doc__)
    boxfd = open_path(box, make=False)
    os.close(boxfd)
    work, path = work_folder(root, name)
    try:
        lock = os.open("lock", os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                       dir_fd=work)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise Refused(f"another fleet's run is under way in {path}") from None
        unpack(os.path.join(box, "source.tar.gz"), work)
    finally:
        os.close(work)
    alive(box)
    ready_r, ready_w = os.pipe()
    if os.fork():
        os.close(ready_w)
        os.read(ready_r, 1)  # the daemon has its pid kept
        return 0
    # The daemon: a session of its own, so that the fleet's connection
    # ending ends nothing; the lock held for as long as it runs.
    os.close(ready_r)
    os.setsid()
    if os.fork():
        os._exit(0)
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    os.chdir("/")
    write_in(path, "run.pid", f"{os.getpid()}\n")
    write_in(box, "pid", f"{os.getpid()}\n")
    os.write(ready_w, b"x")
    os.close(ready_w)
    try:
        status = supervise(box, path, options, alive_s, prefix)
    except BaseException as e:
        status = 1
        try:
            write_in(box, "outcome", json.dumps({"status": 1, "why": f"the run on the host "
                                                 f"failed: {type(e).__name__}: {e}"}))
        except OSError:
            pass
    os._exit(status)


def ours(pid, path, prefix=None):
    """Whether pid is the daemon of that work folder, not a pid used again;
    with prefix, one whose box is of the fleet that named its boxes so."""
    try:
        cmdline = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
    except OSError:
        return False
    if not (b"start" in cmdline and any(a.endswith(b"fleet_host.py") for a in cmdline)
            and os.path.basename(path).encode() in cmdline):
        return False
    box = cmdline[cmdline.index(b"start") + 1:][:1]
    return prefix is None or bool(box) and box[0].startswith(
        os.path.join(tempfile.gettempdir(), prefix).encode())


def boxes(prefix):
    """The folders a fleet made here under names that begin with prefix."""
    top = tempfile.gettempdir()
    found = []
    for name in os.listdir(top):
        path = os.path.join(top, name)
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            continue
        if name.startswith(prefix) and stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid():
            found.append(path)
    return found


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


def wait(box, seconds):
    """Waits for the run, telling it the fleet is still there."""
    deadline = time.monotonic() + float(seconds)
    pid = read_pid(os.path.join(box, "pid"))
    while True:
        alive(box)
        try:
            with open(os.path.join(box, "outcome")) as f:
                outcome = json.load(f)
        except FileNotFoundError:
            outcome = None
        if outcome is not None:
            if outcome["status"]:
                sys.stderr.write(outcome["why"] + "\n")
                return 1
            return RUNNING
        if pid is None or not os.path.exists(f"/proc/{pid}"):
            if os.path.exists(os.path.join(box, "outcome")):
                continue
            sys.stderr.write("the run on this host ended without a word\n")
            return 1
        if time.monotonic() >= deadline:
            return STILL
        time.sleep(0.5)


def stop(root, name, prefix):
    """The fleet's run on this host stopped, if it is under way; then, as
    one line of JSON, what the host had come to: "stopped", "ended" (its
    files to fetch put in this script's own folder's back/), "failed" with
    why, "shipped" (no run started) or "none"."""
    own = os.path.dirname(os.path.abspath(__file__))
    found = [b for b in boxes(prefix) if b != own]
    daemon = None
    try:
        fd, path = work_folder(root, name, make=False)
        os.close(fd)
        pid = read_pid(os.path.join(path, "run.pid"))
        if pid is not None and ours(pid, path, prefix):
            daemon = pid, path
    except (Refused, OSError):
        pass
    if daemon:
        pid, path = daemon
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and ours(pid, path):
            time.sleep(0.2)
    word = {"state": "stopped" if daemon else "shipped" if found else "none"}
    for box in found:
        try:
            with open(os.path.join(box, "outcome")) as f:
                outcome = json.load(f)
        except (OSError, ValueError):
            continue
        if not isinstance(outcome, dict):
            continue
        if outcome.get("status"):
            word = {"state": "failed", "why": str(outcome.get("why") or "failed")}
        else:
            # Its run ended before the stop: its files are kept.
            back = os.path.join(own, "back")
            os.makedirs(back, exist_ok=True)
            for f in os.listdir(os.path.join(box, "back")):
                with open(os.path.join(box, "back", f), "rb") as src, \
                        open(os.path.join(back, f), "wb") as dst:
                    dst.write(src.read())
            word = {"state": "ended"}
        break
    print(json.dumps(word))
    return 0


def main(argv):
    try:
        if argv[:1] == ["start"] and len(argv) >= 6:
            return start(argv[1], argv[2], argv[3], argv[4], argv[5], argv[6:])
        if argv[:1] == ["wait"] and len(argv) == 3:
            return wait(argv[1], argv[2])
        if argv[:1] == ["stop"] and len(argv) == 4:
            return stop(argv[1], argv[2], argv[3])
    except Refused as e:
        sys.stderr.write(f"{e}\n")
        return 1
    except OSError as e:
        sys.stderr.write(f"{e.filename or ''}: {e.strerror}\n".lstrip(": "))
        return 1
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
