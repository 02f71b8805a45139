"""What a scan is asked for: process sizes, page kinds, mappings, open
files and a parent's writes, read from the command line and checked
against this machine before any timing.

A point is one size on one page kind (a sizes scan, at no extra mappings),
one count of mappings (a mappings scan, at 0 bytes on 4 KiB pages) or one
count of open descriptors (an open files scan, at 0 bytes, no extra
mappings). The descriptors are opened from the lowest free one up, so a
count sets the highest descriptor as well, and with it the size of the
table a unit's start copies. A writing parent's point is at the largest
size asked, on each page kind, the bytes it writes after each start its
value (a writes scan).
"""

import argparse
import re
import resource
from pathlib import Path

from ..kit.text import KIB, MIB, about_size, listed
from ..like import at, replica
from ..measure import limits
from ..model import axes
from ..model.results import Point

PAGES = axes.PAGE_KINDS
# The unit counts a point may use, largest first: the same series every
# run, so that later runs of a point are comparable.
COUNTS = (1000, 500, 200, 100, 50, 20, 10)
PILOT_COUNT = 100
UNITS_S = 1.0       # about how long a program's units at a point may take
MEMORY_SHARE = 0.8  # of MemAvailable a point may take, page tables included
# The descriptors a program inherits and opens before the library's: its
# standard three, and those the harness or a caller leaves open.
DESCRIPTORS_BASE = 16
THP = Path("/sys/kernel/mm/transparent_hugepage/enabled")
HUGETLB_SIZES = Path("/sys/kernel/mm/hugepages")  # a folder hugepages-2048kB for each size
TIB = 1 << 40
# The span a replica may reserve: half of the 128 TiB a process has, the
# kernel putting the program itself at about two thirds of it.
ADDRESS_SPACE = 64 * TIB
NR_OPEN = Path("/proc/sys/fs/nr_open")


def shape_fits(shape, available):
    """Whether a shape's replica and the fewest children's page tables fit in
    what a point may take of the memory available."""
    if available is None:
        return True
    return (available * MEMORY_SHARE - at.memory(shape)
            >= COUNTS[-1] * at.tables_per_child(shape))


class Along:
    """A point along the axes, the one kind of point besides a shape's
    (like/at.py's Held): what the library holds there is its value on each
    axis, its memory on its page kind."""
    replica = False

    def __init__(self, point):
        self.point = point

    def environment(self):
        held = {a.variable: str(a.value(self.point)) for a in axes.AXES}
        return {**held, "BALLAST_PAGES": self.point.pages}

    def memory(self):
        # A writing parent's copies besides: its latest unit's, and the one
        # before it, which may not have ended yet.
        return self.point.bytes + 2 * sum(a.value(self.point) for a in axes.AXES if a.at_size)

    def tables_per_child(self):
        """An entry of 8 bytes for each 4 KiB page, or each 2 MiB huge page,
        and each other axis's share."""
        pt = self.point
        others = sum(a.child_bytes * a.value(pt) for a in axes.AXES)
        return pt.bytes // (4096 if pt.pages == "4k" else 2 * MIB) * 8 + int(others)

    def set_up_s(self):
        """Besides the memory's, which goes by its page kind."""
        return sum(a.run_s * a.value(self.point) for a in axes.AXES)

    def grows(self):
        return any(a.value(self.point) for a in axes.AXES)


def holding(point):
    """What a program holds at a point, by its kind: a shape's replica, or
    its values along the axes."""
    return point.held or Along(point)


def environment(point):
    """What the preloaded library is set to hold at a point."""
    return holding(point).environment()


def page_list(text):
    kinds = []
    for item in text.split(","):
        item = item.strip().lower()
        if item not in PAGES:
            raise argparse.ArgumentTypeError(f"not a page kind: '{item}' (4k or huge)")
        kinds.append(item)
    return list(dict.fromkeys(kinds))


def points_of(axis, values, pages=None, held=0):
    """An axis's points: each value (on each page kind, for a size), at 0
    on every other axis; an axis at a size's at the size held, on each of
    its page kinds."""
    kinds = (pages or ["4k"]) if axis is axes.SIZES or axis.at_size else ["4k"]
    at = {axes.SIZES.field: held} if axis.at_size else {}
    return [Point(pages=k, **{**at, axis.field: v}) for k in kinds for v in values or []]


def descriptor_limit():
    """The most descriptors a program may hold, as (highest number + 1, what
    sets it): RLIMIT_NOFILE's hard limit, which the library raises the soft
    one to, or fs.nr_open where that is lower; None where neither is known."""
    found = []
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY:
        found.append((hard, "RLIMIT_NOFILE's hard limit"))
    nr_open = limits.read_int(NR_OPEN)
    if nr_open is not None:
        found.append((nr_open, "fs.nr_open"))
    return min(found) if found else None


def room(map_limit=None):
    """What this machine lets a program hold, for the axes' refusals."""
    return axes.Room(maps=map_limit if map_limit is not None else limits.map_limit(),
                     own_maps=limits.MAPS_BASE + 2 * COUNTS[0], threads=COUNTS[0],
                     descriptors=descriptor_limit(), own_descriptors=DESCRIPTORS_BASE)


def memory_available():
    """What a point may use: the machine's MemAvailable, or less where a
    cgroup's limit leaves less, as (bytes, where that figure comes from)."""
    machine = None
    try:
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemAvailable:"):
                machine = int(line.split()[1]) * KIB
    except (OSError, ValueError, IndexError):
        pass
    group = limits.cgroup_memory_room()
    if group and (machine is None or group[0] < machine):
        return group
    return (machine, "MemAvailable") if machine is not None else None


def tables_per_child(point):
    """What a live child's copy of the parent's page tables and mappings takes."""
    return holding(point).tables_per_child()


def held_bytes(point):
    """The memory a program holds at a point besides its own."""
    return holding(point).memory()


def count_cap(point, available):
    """The largest count of the series that fits in memory, or None if none does."""
    if available is None:
        return COUNTS[0]
    room = available * MEMORY_SHARE - held_bytes(point)
    return next((c for c in COUNTS if c * tables_per_child(point) <= room), None)


def hugetlb_sizes(folder=HUGETLB_SIZES):
    """The hugetlb page sizes this kernel offers, in bytes."""
    try:
        names = [p.name for p in folder.iterdir()]
    except OSError:
        return set()
    return {int(m.group(1)) * KIB for n in names
            if (m := re.fullmatch(r"hugepages-([0-9]+)kB", n))}


def span_text(n):
    """A span of address space, which may pass any size of memory."""
    for shift, unit in ((60, "EiB"), (50, "PiB"), (40, "TiB")):
        if n >= 1 << shift:
            return f"{n / (1 << shift):.3g} {unit}"
    return about_size(n)


def address_limit():
    """The span a replica may reserve, and what sets it."""
    soft = resource.getrlimit(resource.RLIMIT_AS)[0]
    if soft != resource.RLIM_INFINITY and soft < ADDRESS_SPACE:
        return soft, f"RLIMIT_AS, {span_text(soft)}"
    return ADDRESS_SPACE, (f"{span_text(ADDRESS_SPACE)}, half of the 128 TiB a process has, "
                           "the program itself lying at about two thirds of it")


def shape_problem(shape, available=None, machine=None):
    """Why this machine cannot hold a replica of the shape at all, in one
    line, or None: what it asks is checked before any of it is built. Its
    memory alone is left to the parts (in_parts), which scale it; these do
    not scale."""
    offered = hugetlb_sizes()
    for size in sorted({m.page_size for m in shape.mappings if m.page_size}):
        if size not in offered:
            has = (f"it offers {listed([about_size(x) for x in sorted(offered)])}" if offered
                   else "it offers none")
            return (f"the shape's hugetlb mappings on pages of {about_size(size)}: this kernel "
                    f"does not offer that page size ({has})")
    space, (most, why) = replica.address_space(shape), address_limit()
    if space > most:
        return (f"the shape's mappings take {span_text(space)} of address space "
                f"({about_size(shape.totals.resident)} of it resident), and a replica may "
                f"reserve {why}")
    machine = limits.read() if machine is None else machine
    need = shape.threads + COUNTS[0]
    for limit in machine.tasks:
        room = limit.value - limit.in_use - limits.TASKS_MARGIN
        if need > room:
            return (f"the shape's {shape.threads} threads: with the {COUNTS[0]} units a program "
                    f"may start beside them they take {need} tasks at once; {limit.name} is "
                    f"{limit.value} with {limit.in_use} in use (room for about "
                    f"{max(0, room - COUNTS[0])} threads)")
    highest, most = shape.descriptors.highest, descriptor_limit()
    if highest is not None and most is not None and highest >= most[0]:
        return f"the shape's highest descriptor, {highest}: past {most[1]}, {most[0]}"
    own = limits.MAPS_BASE + 2 * COUNTS[0]
    theirs = shape.totals.mappings
    if machine.maps is not None and theirs + own > machine.maps:
        return (f"the shape's {theirs} mappings: with velmit's own (two a live thread, "
                f"{COUNTS[0]} threads) they pass vm.max_map_count, {machine.maps}")
    available, source = (memory_available() or (None, "")) if available is None \
        else (available, "MemAvailable")
    fixed = at.kernel(shape) + COUNTS[-1] * at.fixed_per_child(shape)
    if available is not None and fixed > available * MEMORY_SHARE:
        d = shape.descriptors
        return (f"the shape's {shape.threads} threads, {theirs} mappings and {d.open} open "
                f"descriptors (the highest {d.highest}) take about {fixed // MIB} MiB of the "
                f"kernel's memory with {COUNTS[-1]} children's copies of its mappings and "
                f"descriptor table, whatever part of its memory is held: more than "
                f"{MEMORY_SHARE:.0%} of the {available // MIB} MiB available ({source})")
    return None


def problem(point, available=None, thp=None, map_limit=None):
    """Why this machine cannot run a point, in one line, or None."""
    if point.pages == "huge":
        thp = thp if thp is not None else limits.read_text(THP)
        if thp and "[never]" in thp:
            return f"--pages huge, but transparent huge pages are 'never' in {THP}"
    # The limits first: a count past one says so, whatever memory it would take.
    # A shape's limits are shape_problem's, checked as it is read.
    here = room(map_limit)
    for a in axes.AXES:
        why = a.limit(a.value(point), here) if a.limit else None
        if why:
            return why
    available, source = (memory_available() or (None, "")) if available is None \
        else (available, "MemAvailable")
    if count_cap(point, available) is None:
        need = held_bytes(point) + COUNTS[-1] * tables_per_child(point)
        return (f"{point.label()}: the memory and {COUNTS[-1]} children's page tables take "
                f"about {need // MIB} MiB, more than {MEMORY_SHARE:.0%} of the "
                f"{available // MIB} MiB available ({source})")
    return None


def count_for(point, unit_s, available=None):
    """A program's count at a point: the largest of the series whose units take
    at most about UNITS_S, judged from a pilot's seconds a unit, and that fits."""
    cap = count_cap(point, (memory_available() or (None,))[0] if available is None
                    else available)
    fitting = [c for c in COUNTS if c <= (cap or COUNTS[-1])]
    return next((c for c in fitting if c * unit_s <= UNITS_S), fitting[-1])
