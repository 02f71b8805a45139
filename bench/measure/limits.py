"""Whether this machine can run a count at all, from its own limits.

All of a program's units are alive at once before any is collected, so a
count must fit under every limit on tasks, PIDs and memory mappings.
"""

import os
import re
import resource
from dataclasses import dataclass
from pathlib import Path

from ..kit.text import listed

def _count_max():
    """The cap on units, as the programs' own header has it."""
    header = Path(__file__).resolve().parents[2] / "common" / "spawn_count.h"
    m = re.search(r"^#define SPAWN_COUNT_MAX (\d+)$", header.read_text(), re.M)
    return int(m.group(1))


MAX_COUNT = _count_max()  # the thread handles live on velmit's stack
# What a process has mapped and running before its units: the binary,
# libraries, stacks, and the harness's own tasks beside it.
MAPS_BASE = 200
TASKS_MARGIN = 64


def read_int(path):
    """The first number of a file, or None."""
    try:
        return int(Path(path).read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def machine_tasks():
    """Every task on the machine, as kernel.pid_max and threads-max count them."""
    try:
        return int(Path("/proc/loadavg").read_text().split()[3].split("/")[1])
    except (OSError, IndexError, ValueError):
        return 0


def user_tasks(uid=None):
    """The tasks (threads included) of a real user ID, as RLIMIT_NPROC counts
    them: another user's tasks take none of this user's room."""
    uid = os.getuid() if uid is None else uid
    n = 0
    for pid in (n for n in os.listdir("/proc") if n.isdigit()):
        try:
            fields = dict(line.split(":", 1) for line in
                          Path(f"/proc/{pid}/status").read_text().splitlines() if ":" in line)
            if int(fields["Uid"].split()[0]) == uid:
                n += int(fields["Threads"])
        except (OSError, KeyError, ValueError, IndexError):
            continue  # gone, or not ours to read
    return n


def cgroup_folders(controller, cgroup_text=None, root=Path("/sys/fs/cgroup")):
    """This process's cgroup folders for a controller, its own first and then
    each above it (v2's one hierarchy, or v1's tree of that controller)."""
    try:
        text = Path("/proc/self/cgroup").read_text() if cgroup_text is None else cgroup_text
    except OSError:
        return []
    for line in text.splitlines():
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        _, controllers, rel = parts
        if controllers == "":
            base = root / "unified" if (root / "unified" / "cgroup.controllers").exists() \
                else root
        elif controller in controllers.split(","):
            base = root / controllers
        else:
            continue
        own = base / rel.lstrip("/")
        if not (own / f"{controller}.max" if controllers == "" else own).exists():
            continue
        return [own, *[p for p in own.parents if base in (p, *p.parents)]]
    return []


def cgroup_pids(cgroup_text=None, root=Path("/sys/fs/cgroup")):
    """Each pids.max that binds this process, its own group's and every one
    above it, v2 or v1, as (folder, limit, tasks in it now); unlimited ones
    are left out."""
    out = []
    for folder in cgroup_folders("pids", cgroup_text, root):
        value = read_text(folder / "pids.max")
        if value and value.isdigit():
            out.append((folder, int(value), read_int(folder / "pids.current") or 0))
    return out


V1_UNLIMITED = 1 << 62  # v1 says "no limit" with a number near 2**63


def cgroup_memory_room(cgroup_text=None, root=Path("/sys/fs/cgroup")):
    """Bytes this process's cgroups let it use beyond what they use now, and the
    limit that binds, as (bytes, 'memory.max 400 MiB'); None when unlimited."""
    tightest = None
    for folder in cgroup_folders("memory", cgroup_text, root):
        for limit, usage in (("memory.max", "memory.current"),
                             ("memory.limit_in_bytes", "memory.usage_in_bytes")):
            cap, used = read_int(folder / limit), read_int(folder / usage)
            if cap is None or cap >= V1_UNLIMITED:
                continue
            room = max(cap - (used or 0), 0)
            if tightest is None or room < tightest[0]:
                tightest = (room, f"the cgroup's {limit} of {cap >> 20} MiB, {(used or 0) >> 20} "
                                  "MiB in use")
    return tightest


def oom_kills(cgroup_text=None, root=Path("/sys/fs/cgroup")):
    """The OOM kills this process's own memory cgroup has counted, as
    (the file that counts them, how many), or None where none counts them:
    v2's memory.events, v1's memory.oom_control."""
    folders = cgroup_folders("memory", cgroup_text, root)
    if not folders:
        return None
    for name in ("memory.events", "memory.oom_control"):
        text = read_text(folders[0] / name)
        for line in (text or "").splitlines():
            key, _, value = line.partition(" ")
            if key == "oom_kill" and value.strip().isdigit():
                return folders[0] / name, int(value)
    return None


def read_text(path):
    try:
        return Path(path).read_text().strip()
    except OSError:
        return None


@dataclass(frozen=True)
class Tasks:
    """A limit on tasks alive at once, and the tasks it already counts."""
    name: str
    value: int
    in_use: int


def task_limits():
    """Every limit on tasks that binds a run here, each with the tasks it counts:
    the machine's for kernel.pid_max and threads-max, this user's for
    RLIMIT_NPROC, each group's own for its pids.max."""
    found = []
    everyone = machine_tasks()
    for name in ("kernel.pid_max", "kernel.threads-max"):
        value = read_int(f"/proc/sys/{name.replace('.', '/')}")
        if value is not None:
            found.append(Tasks(name, value, everyone))
    nproc = resource.getrlimit(resource.RLIMIT_NPROC)[0]
    # root is not held to RLIMIT_NPROC
    if os.geteuid() != 0 and nproc != resource.RLIM_INFINITY:
        found.append(Tasks("RLIMIT_NPROC", nproc, user_tasks()))
    for folder, value, current in cgroup_pids():
        found.append(Tasks(f"pids.max of {folder}", value, current))
    return found


def map_limit():
    return read_int("/proc/sys/vm/max_map_count")


@dataclass(frozen=True)
class Machine:
    """What bounds a count here: vm.max_map_count (None where unknown) and
    every limit on tasks."""
    maps: int | None
    tasks: list


def read():
    return Machine(map_limit(), task_limits())


def problem(count, programs, machine=None):
    """Why this machine cannot run count units of these programs (their
    names, the baseline first), in one line, or None."""
    machine = read() if machine is None else machine
    maps = machine.maps
    # velmit: each live thread stack is two mappings, the stack and its guard.
    if maps is not None and MAPS_BASE + 2 * count > maps:
        return (f"{count} units: {programs[0]} keeps every thread's stack mapped until it "
                f"is joined, two mappings each, and vm.max_map_count is {maps} "
                f"(room for about {max(0, (maps - MAPS_BASE) // 2)} threads)")
    # Every program keeps all its units alive until the last has started.
    for limit in machine.tasks:
        room = limit.value - limit.in_use - TASKS_MARGIN
        if count + 1 > room:
            return (f"{count} units: {listed(programs)} each keep every unit alive until "
                    f"all have started, so they need {count + 1} tasks at once; "
                    f"{limit.name} is {limit.value} with {limit.in_use} in use "
                    f"(room for about {max(0, room - 1)})")
    return None
