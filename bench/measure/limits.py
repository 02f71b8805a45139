"""Whether this machine can run a count at all, from its own limits.

All of a program's units are alive at once before any is collected, so a
count must fit under every limit on tasks, PIDs and memory mappings.
"""

import os
import re
import resource
from pathlib import Path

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


def _count_tasks():
    try:
        return int(Path("/proc/loadavg").read_text().split()[3].split("/")[1])
    except (OSError, IndexError, ValueError):
        return 0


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


def cgroup_pids_max(cgroup_text=None, root=Path("/sys/fs/cgroup")):
    """The pids.max of this process's cgroup, v2 or v1, or None when unlimited
    or unknown."""
    for folder in cgroup_folders("pids", cgroup_text, root)[:1]:
        value = read_text(folder / "pids.max")
        if value and value.isdigit():
            return int(value)
    return None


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


def read_text(path):
    try:
        return Path(path).read_text().strip()
    except OSError:
        return None


def machine():
    """The limits that bound a count, as (name, value) where known."""
    nproc = resource.getrlimit(resource.RLIMIT_NPROC)[0]
    return {
        "vm.max_map_count": read_int("/proc/sys/vm/max_map_count"),
        "kernel.pid_max": read_int("/proc/sys/kernel/pid_max"),
        "kernel.threads-max": read_int("/proc/sys/kernel/threads-max"),
        # root is not held to RLIMIT_NPROC
        "RLIMIT_NPROC": None if os.geteuid() == 0 or nproc == resource.RLIM_INFINITY else nproc,
        "pids.max": cgroup_pids_max(),
    }


def problem(count, limits=None, in_use=None):
    """Why this machine cannot run count units, in one line, or None."""
    limits = machine() if limits is None else limits
    in_use = _count_tasks() if in_use is None else in_use
    # velmit: each live thread stack is two mappings, the stack and its guard.
    maps = limits.get("vm.max_map_count")
    if maps is not None and MAPS_BASE + 2 * count > maps:
        return (f"{count} units: velmit keeps every thread's stack mapped until it "
                f"is joined, two mappings each, and vm.max_map_count is {maps} "
                f"(room for about {max(0, (maps - MAPS_BASE) // 2)} threads)")
    # Both: every unit is a task alive at once, beside those already running.
    for name in ("kernel.pid_max", "kernel.threads-max", "pids.max", "RLIMIT_NPROC"):
        value = limits.get(name)
        if value is None:
            continue
        room = value - in_use - TASKS_MARGIN
        if count + 1 > room:
            return (f"{count} units: drassel keeps every child unreaped until all are "
                    f"forked, and velmit every thread unjoined, so they need {count + 1} "
                    f"tasks at once; {name} is {value} with {in_use} in use "
                    f"(room for about {max(0, room - 1)})")
    return None
