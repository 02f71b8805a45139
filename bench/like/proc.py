"""What /proc says of a process: its status, its smaps (timed: reading it
walks the process's whole page table), its descriptors and the file
systems its mappings live on. A process that cannot be read is a Refusal
of one line saying why; nothing of its paths or names leaves this module.
"""

import os
import time
from dataclasses import dataclass
from pathlib import Path

from ..kit.tools import Refusal

CAP_SYS_PTRACE = 19
# /proc/PID/stat's flags: a kernel thread has no memory of its own; an
# exiting process has let go of its memory, or is letting go of it.
PF_EXITING = 0x4
PF_KTHREAD = 0x200000
O_CLOEXEC = 0o2000000
# File systems whose files are memory: a shared mapping of one is shared
# memory, as MAP_SHARED|MAP_ANONYMOUS, SysV and memfd memory are.
MEMORY_FS = {"tmpfs", "ramfs", "shm", "devtmpfs"}


@dataclass
class Raw:
    """A process as read: status fields, smaps text, its descriptors' flags."""
    pid: int
    status: dict
    smaps: str
    smaps_s: float
    fds: dict        # descriptor -> its open flags
    memory_devs: set  # (major, minor) of file systems whose files are memory
    mounted: set      # (major, minor) of every file system mounted in its view


def status_of(pid):
    """/proc/PID/status as {field: text}, or a Refusal if there is no such process."""
    try:
        text = Path(f"/proc/{pid}/status").read_text()
    except (FileNotFoundError, ProcessLookupError):
        raise Refusal(f"no process {pid}") from None
    except OSError as e:
        raise Refusal(f"process {pid}: its status cannot be read: {e.strerror}") from None
    fields = {}
    for line in text.splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields


def has_ptrace_cap():
    try:
        caps = int(status_of("self").get("CapEff", "0"), 16)
    except (Refusal, ValueError):
        return False
    return bool(caps >> CAP_SYS_PTRACE & 1)


def ids_text(ids, word):
    """'uid 1000', or 'uids 1000/0/0 (real, effective, saved)' where they differ."""
    if len(set(ids)) == 1:
        return f"{word} {ids[0]}"
    return f"{word}s {'/'.join(map(str, ids))} (real, effective, saved)"


def why_refused(pid, status):
    """The one line that says what reading the process lacks. The kernel lets
    a reader in with CAP_SYS_PTRACE, or as the process's own user and group
    (real, effective and saved alike) while the process is dumpable."""
    theirs_u = [int(x) for x in status.get("Uid", "").split()[:3]]
    theirs_g = [int(x) for x in status.get("Gid", "").split()[:3]]
    mine_u, mine_g = os.geteuid(), os.getegid()
    if has_ptrace_cap():
        return (f"cannot read process {pid}: refused although this has CAP_SYS_PTRACE "
                "(a security module forbids it)")
    if any(u != mine_u for u in theirs_u) or any(g != mine_g for g in theirs_g):
        who = (ids_text(theirs_u, "uid") if any(u != mine_u for u in theirs_u)
               else ids_text(theirs_g, "gid"))
        me = f"uid {mine_u}" if "uid" in who else f"gid {mine_g}"
        return (f"cannot read process {pid}: it runs as {who} and this as {me}, without "
                "CAP_SYS_PTRACE: run this as its user or as root")
    return (f"cannot read process {pid}: it is not dumpable (it changed its user or set "
            "PR_SET_DUMPABLE to 0), so even its own user needs CAP_SYS_PTRACE: run this "
            "as root")


def gone(pid):
    return Refusal(f"process {pid} ended while it was being read")


def read_smaps(pid, status):
    path = f"/proc/{pid}/smaps"
    try:
        f = open(path, "rb")
    except PermissionError:
        raise Refusal(why_refused(pid, status)) from None
    except (FileNotFoundError, ProcessLookupError):
        raise gone(pid) from None
    with f:
        began = time.perf_counter()
        try:
            data = f.read()
        except ProcessLookupError:
            raise gone(pid) from None
        took = time.perf_counter() - began
    if not data:
        raise gone(pid)
    return data.decode("utf-8", "replace"), took


def read_fds(pid, status):
    """Each open descriptor and its flags. One closed between the listing and
    its fdinfo is not counted: it was not open when looked at."""
    folder = f"/proc/{pid}/fd"
    try:
        names = os.listdir(folder)
    except PermissionError:
        raise Refusal(why_refused(pid, status)) from None
    except (FileNotFoundError, ProcessLookupError):
        raise gone(pid) from None
    fds = {}
    for name in names:
        try:
            with open(f"/proc/{pid}/fdinfo/{name}") as f:
                for line in f:
                    if line.startswith("flags:"):
                        fds[int(name)] = int(line.split()[1], 8)
                        break
        except (FileNotFoundError, ProcessLookupError):
            continue
        except PermissionError:
            raise Refusal(why_refused(pid, status)) from None
    return fds


def devices(pid):
    """The file systems in the process's view: (major, minor) of every one, and
    of those whose files are memory."""
    memory, mounted = set(), set()
    try:
        text = Path(f"/proc/{pid}/mountinfo").read_text()
    except OSError:
        return memory, mounted
    for line in text.splitlines():
        parts = line.split()
        try:
            major, minor = map(int, parts[2].split(":"))
            fstype = parts[parts.index("-") + 1]
        except (IndexError, ValueError):
            continue
        mounted.add((major, minor))
        if fstype in MEMORY_FS:
            memory.add((major, minor))
    return memory, mounted


def flags_of(pid):
    """The task's flags from /proc/PID/stat (the ninth field, counted after
    the command name, which may hold spaces and parentheses), or None."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
        return int(text[text.rindex(")") + 2:].split()[6])
    except (OSError, ValueError, IndexError):
        return None


def read(pid):
    """Everything the shape is made of, read from /proc, or a Refusal."""
    status = status_of(pid)
    flags = flags_of(pid)
    if status.get("State", "").startswith(("Z", "X")):
        raise Refusal(f"process {pid} has ended and not yet been reaped: it has no memory "
                      "left to read")
    # A process tearing down its memory at its exit has no VmSize either:
    # the flags tell the two apart, not the missing field.
    if status.get("Kthread") == "1" or (flags is not None and flags & PF_KTHREAD):
        raise Refusal(f"process {pid} is a kernel thread: it has no memory of its own")
    if flags is not None and flags & PF_EXITING or "VmSize" not in status:
        raise Refusal(f"process {pid} is exiting: its memory is going or gone")
    smaps, took = read_smaps(pid, status)
    fds = read_fds(pid, status)
    memory, mounted = devices(pid)
    try:
        after = status_of(pid)
    except Refusal:
        raise gone(pid) from None
    if after.get("State", "").startswith(("Z", "X")):
        raise gone(pid)
    return Raw(pid=int(pid), status=after, smaps=smaps, smaps_s=took, fds=fds,
               memory_devs=memory, mounted=mounted)
