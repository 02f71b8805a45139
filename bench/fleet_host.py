"""bench/fleet on a host: the work folder checked and the shipped commit
unpacked in one step, bench/compare run there on its own, and the run
stopped when the fleet stops it or is no longer heard from.

Usage: fleet_host.py start BOX ROOT NAME ALIVE [compare options]
       fleet_host.py wait BOX SECONDS
       fleet_host.py stop ROOT NAME

BOX is the private folder the fleet shipped source.tar.gz into; the run's
files to fetch are put in BOX/back. ROOT is the work root ("" for
~/.velmit-fleet), NAME the host's folder in it. A run that hears no `wait`
for ALIVE seconds takes its fleet for lost and stops. `wait` ends 0 when
the run ended well, 3 while it runs, and 1 with why on stderr.

Standard library only, as a host has nothing else.
"""

import fcntl
import grp
import json
import os
import pwd
import signal
import stat
import subprocess
import sys
import tarfile
import time

DEFAULT_ROOT = ".velmit-fleet"
BACK = ("results.json", "profile.json")  # and the *.folded stacks
RUNNING, STILL = 0, 3
DIR = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


class Refused(Exception):
    """What keeps the run from this host: said in one line."""


def user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"user {uid}"


def others_in_group(gid, me):
    """Whether anyone but root and me is in the group."""
    try:
        members = set(grp.getgrgid(gid).gr_mem)
    except KeyError:
        return True
    members |= {p.pw_name for p in pwd.getpwall() if p.pw_gid == gid}
    return bool(members - {"root", user_name(me)})


def check(fd, path, me):
    """A folder no one but root and me can change."""
    st = os.fstat(fd)
    if st.st_uid not in (0, me):
        mine = "root" if me == 0 else f"{user_name(me)} or root"
        raise Refused(f"{path} is owned by {user_name(st.st_uid)}, not by {mine}: "
                      "another user could change what runs there")
    if st.st_mode & stat.S_ISVTX:
        return
    if st.st_mode & stat.S_IWOTH or (st.st_mode & stat.S_IWGRP
                                     and others_in_group(st.st_gid, me)):
        raise Refused(f"{path} is writable by other users, without the sticky bit: "
                      f"another user could change what runs there")


def enter(parent, name, path, me, make=True):
    """The folder name in parent, opened without following a link, made
    (mode 0700) if it is not there, and checked."""
    for _ in range(2):
        try:
            fd = os.open(name, DIR, dir_fd=parent)
            break
        except FileNotFoundError:
            if not make:
                raise
            try:
                os.mkdir(name, 0o700, dir_fd=parent)
            except FileExistsError:
                pass
        except OSError:
            try:
                st = os.stat(name, dir_fd=parent, follow_symlinks=False)
            except OSError as e:
                raise Refused(f"{path}: {e.strerror}") from None
            if stat.S_ISLNK(st.st_mode):
                raise Refused(f"{path} is a symbolic link: give the folder itself") from None
            raise Refused(f"{path} is not a folder") from None
    else:
        raise Refused(f"{path} could not be made")
    try:
        check(fd, path, me)
    except BaseException:
        os.close(fd)
        raise
    return fd


def open_path(path, make=True):
    """Each folder of an absolute path opened in turn from /, checked, and
    the last one's descriptor returned."""
    if not os.path.isabs(path):
        raise Refused(f"{path or 'an empty path'}: the work root must be an absolute path")
    me = os.geteuid()
    fd = os.open("/", DIR)
    check(fd, "/", me)
    at = ""
    for name in os.path.normpath(path).split("/"):
        if not name:
            continue
        at += "/" + name
        try:
            fd2 = enter(fd, name, at, me, make)
        finally:
            os.close(fd)
        fd = fd2
    return fd


def work_folder(root, name, make=True):
    """The host's work folder as a descriptor and a path; refused with why.
    By default under the home folder, as Ansible's own remote temporary
    folder is, so that no other user can have taken its name first."""
    if not name or "/" in name or name in (".", ".."):
        raise Refused(f"{name!r} is not a folder name")
    me = os.geteuid()
    if root:
        top = open_path(root, make)
    else:
        home = os.path.expanduser("~")
        if home == "~" or not os.path.isabs(home):
            raise Refused("no home folder for the default work root: give --remote-dir")
        try:
            fd = open_path(home, make=False)
        except FileNotFoundError:
            raise Refused(f"the home folder {home} is missing: give --remote-dir") from None
        root = os.path.join(home, DEFAULT_ROOT)
        try:
            top = enter(fd, DEFAULT_ROOT, os.path.normpath(root), me, make)
        finally:
            os.close(fd)
    try:
        path = os.path.join(os.path.normpath(root), name)
        return enter(top, name, path, me, make), path
    finally:
        os.close(top)


def remove(parent, name):
    """A tree of ours removed through descriptors, never through a link."""
    try:
        fd = os.open(name, DIR, dir_fd=parent)
    except FileNotFoundError:
        return
    except OSError:
        os.unlink(name, dir_fd=parent)
        return
    try:
        with os.scandir(fd) as entries:
            for e in list(entries):
                if e.is_dir(follow_symlinks=False):
                    remove(fd, e.name)
                else:
                    os.unlink(e.name, dir_fd=fd)
    finally:
        os.close(fd)
    os.rmdir(name, dir_fd=parent)


def members(archive):
    """The archive's members, refused whole if any is not a plain file or
    folder below where it is unpacked."""
    out = []
    for m in archive.getmembers():
        parts = m.name.split("/")
        if m.name.startswith("/") or ".." in parts:
            raise Refused(f"the shipped source holds {m.name!r}, outside its folder: "
                          "nothing unpacked")
        if not (m.isfile() or m.isdir()):
            raise Refused(f"the shipped source holds {m.name!r}, which is not a plain file "
                          "or folder: nothing unpacked")
        parts = [p for p in parts if p not in ("", ".")]
        if parts:
            out.append((m, parts))
    return out


def unpack(archive_path, work):
    """The shipped commit into work/src, made anew; each folder opened
    without following links, each file made where none was."""
    with tarfile.open(archive_path) as archive:
        wanted = members(archive)
        # Nothing of an earlier run may pass for this one's.
        remove(work, "src")
        remove(work, "out")
        os.mkdir("src", 0o755, dir_fd=work)
        src = os.open("src", DIR, dir_fd=work)
        try:
            for m, parts in wanted:
                fd = src
                try:
                    for part in parts[:-1] + ([parts[-1]] if m.isdir() else []):
                        try:
                            os.mkdir(part, 0o755, dir_fd=fd)
                        except FileExistsError:
                            pass
                        nxt = os.open(part, DIR, dir_fd=fd)
                        if fd != src:
                            os.close(fd)
                        fd = nxt
                    if m.isfile():
                        mode = 0o755 if m.mode & 0o111 else 0o644
                        out = os.open(parts[-1], os.O_WRONLY | os.O_CREAT | os.O_EXCL
                                      | os.O_NOFOLLOW | os.O_CLOEXEC, mode, dir_fd=fd)
                        with os.fdopen(out, "wb") as f, archive.extractfile(m) as data:
                            while chunk := data.read(1 << 16):
                                f.write(chunk)
                finally:
                    if fd != src:
                        os.close(fd)
        finally:
            os.close(src)


def write_in(folder, name, text):
    """A file of BOX written whole, then renamed into place."""
    tmp = os.path.join(folder, f".{name}.tmp")
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, os.path.join(folder, name))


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


def supervise(box, work, options, alive_s):
    """The daemon: runs bench/compare, stops it when asked or when the
    fleet has not been heard from for alive_s seconds, and leaves its files
    and its outcome in BOX."""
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
            stdin=subprocess.DEVNULL, stdout=log, stderr=errf, start_new_session=True)
    while child.poll() is None:
        try:
            heard = os.stat(os.path.join(box, "alive")).st_mtime
        except OSError:
            heard = 0
        if time.time() - heard > alive_s and not stopped:
            stopped.append(f"lost: no word from the fleet for {alive_s} s")
        if stopped:
            break
        time.sleep(0.5)
    if stopped:
        end(child)
        # No one is left to fetch its files.
        remove_box(box)
        return 1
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


def remove_box(box):
    parent, name = os.path.split(box)
    fd = os.open(parent, DIR)
    try:
        remove(fd, name)
    finally:
        os.close(fd)


def start(box, root, name, alive_s, options):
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
        status = supervise(box, path, options, alive_s)
    except BaseException as e:
        status = 1
        try:
            write_in(box, "outcome", json.dumps({"status": 1, "why": f"the run on the host "
                                                 f"failed: {type(e).__name__}: {e}"}))
        except OSError:
            pass
    os._exit(status)


def ours(pid, path):
    """Whether pid is the daemon of that work folder, not a pid used again."""
    try:
        cmdline = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
    except OSError:
        return False
    return b"start" in cmdline and any(a.endswith(b"fleet_host.py") for a in cmdline) and \
        os.path.basename(path).encode() in cmdline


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


def stop(root, name):
    try:
        fd, path = work_folder(root, name, make=False)
    except (Refused, FileNotFoundError):
        return 0
    os.close(fd)
    pid = read_pid(os.path.join(path, "run.pid"))
    if pid is None or not ours(pid, path):
        return 0
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return 0
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline and ours(pid, path):
        time.sleep(0.2)
    return 0


def main(argv):
    try:
        if argv[:1] == ["start"] and len(argv) >= 5:
            return start(argv[1], argv[2], argv[3], argv[4], argv[5:])
        if argv[:1] == ["wait"] and len(argv) == 3:
            return wait(argv[1], argv[2])
        if argv[:1] == ["stop"] and len(argv) == 3:
            return stop(argv[1], argv[2])
    except Refused as e:
        sys.stderr.write(f"{e}\n")
        return 1
    except OSError as e:
        sys.stderr.write(f"{e.filename or ''}: {e.strerror}\n".lstrip(": "))
        return 1
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
