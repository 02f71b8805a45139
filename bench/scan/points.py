"""What a scan is asked for: process sizes, page kinds, mappings and open
files, read from the command line and checked against this machine before
any timing.

A point is one size on one page kind (a sizes scan, at no extra mappings),
one count of mappings (a mappings scan, at 0 bytes on 4 KiB pages) or one
count of open descriptors (an open files scan, at 0 bytes, no extra
mappings). The descriptors are opened from the lowest free one up, so a
count sets the highest descriptor as well, and with it the size of the
table a unit's start copies.
"""

import argparse
import re
import resource
from pathlib import Path

from ..kit.text import GIB, KIB, MIB
from ..kit.tools import whole_number
from ..like import at
from ..measure import limits
from ..model.results import Point

SUFFIX = {"": 1, "k": KIB, "m": MIB, "g": GIB}
PAGES = ("4k", "huge")
# The unit counts a point may use, largest first: the same series every
# run, so that later runs of a point are comparable.
COUNTS = (1000, 500, 200, 100, 50, 20, 10)
PILOT_COUNT = 100
UNITS_S = 1.0       # about how long a program's units at a point may take
MEMORY_SHARE = 0.8  # of MemAvailable a point may take, page tables included
MAPPING_BYTES = 256  # a child's copy of one one-page mapping: its VMA and entries
FD_BYTES = 8  # and of one slot of the descriptor table (the files are shared)
# The descriptors a program inherits and opens before the library's: its
# standard three, and those the harness or a caller leaves open.
FDS_BASE = 16
THP = Path("/sys/kernel/mm/transparent_hugepage/enabled")
NR_OPEN = Path("/proc/sys/fs/nr_open")
# The shapes a run holds (--like), by the points that name them (a shape's
# digest and the part of it held): a point names its shape alone, and what
# it takes of the machine is the shape's.
SHAPES = {}


def held(point):
    return SHAPES[(point.shape, point.part)]


def shape_fits(shape, available):
    """Whether a shape's replica and the fewest children's page tables fit in
    what a point may take of the memory available."""
    if available is None:
        return True
    return (available * MEMORY_SHARE - at.memory(shape)
            >= COUNTS[-1] * at.tables_per_child(shape))


def environment(point):
    """What the preloaded library is set to hold at a point."""
    if point.shape:
        return {"BALLAST_BYTES": "0", **held(point).environment()}
    return {"BALLAST_BYTES": str(point.bytes), "BALLAST_PAGES": point.pages,
            "BALLAST_MAPPINGS": str(point.mappings), "BALLAST_FDS": str(point.fds)}


def size(text):
    m = re.fullmatch(r"\s*([0-9]+)\s*([kKmMgG]?)\s*", text)
    if not m:
        raise argparse.ArgumentTypeError(
            f"not a size: '{text}' (a whole number of bytes, or with K, M or G)")
    return int(m.group(1)) * SUFFIX[m.group(2).lower()]


def size_list(text):
    return list(dict.fromkeys(size(item) for item in text.split(",")))


def page_list(text):
    kinds = []
    for item in text.split(","):
        item = item.strip().lower()
        if item not in PAGES:
            raise argparse.ArgumentTypeError(f"not a page kind: '{item}' (4k or huge)")
        kinds.append(item)
    return list(dict.fromkeys(kinds))


def number_list(what):
    def read(text):
        counts = []
        for item in text.split(","):
            n = whole_number(item.strip())
            if n is None:
                raise argparse.ArgumentTypeError(f"not a number of {what}: '{item.strip()}'")
            counts.append(n)
        return list(dict.fromkeys(counts))
    return read


mapping_list = number_list("mappings")
fd_list = number_list("open descriptors")


def size_points(sizes, pages):
    """A sizes scan's points: each size on each page kind, at no extra mappings."""
    return [Point(b, p) for p in pages or [] for b in sizes or []]


def mapping_points(mappings):
    """A mappings scan's points: each count, at 0 bytes on 4 KiB pages."""
    return [Point(0, "4k", m) for m in mappings or []]


def fd_points(fds):
    """An open files scan's points: each count, at 0 bytes, no extra mappings."""
    return [Point(0, "4k", 0, n) for n in fds or []]


def fd_limit():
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


def fd_problem(fds, limit=None):
    """Why a count of open descriptors cannot be held here, in one line, or None."""
    limit = fd_limit() if limit is None else limit
    if limit is None or fds + FDS_BASE <= limit[0]:
        return None
    value, name = limit
    return (f"{fds} open descriptors: with the {FDS_BASE} or so a program has of its own "
            f"they pass {name}, {value} (room for about {max(0, value - FDS_BASE)})")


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
    """What a live child's copy of the parent's page tables and mappings takes:
    an entry of 8 bytes for each 4 KiB page, or for each 2 MiB huge page."""
    if point.shape:
        return at.tables_per_child(held(point).shape)
    per = 4096 if point.pages == "4k" else 2 * MIB
    return point.bytes // per * 8 + point.mappings * MAPPING_BYTES + point.fds * FD_BYTES


def held_bytes(point):
    """The memory a program holds at a point besides its own."""
    return at.memory(held(point).shape) if point.shape else point.bytes


def count_cap(point, available):
    """The largest count of the series that fits in memory, or None if none does."""
    if available is None:
        return COUNTS[0]
    room = available * MEMORY_SHARE - held_bytes(point)
    return next((c for c in COUNTS if c * tables_per_child(point) <= room), None)


def problem(point, available=None, thp=None, map_limit=None):
    """Why this machine cannot run a point, in one line, or None."""
    if point.pages == "huge":
        thp = thp if thp is not None else limits.read_text(THP)
        if thp and "[never]" in thp:
            return f"--pages huge, but transparent huge pages are 'never' in {THP}"
    # The limit first: a count past it says so, whatever memory it would take.
    if point.shape:
        highest, limit = held(point).shape.descriptors.highest, fd_limit()
        why = None if highest is None or limit is None or highest < limit[0] else (
            f"the shape's highest descriptor, {highest}: past {limit[1]}, {limit[0]}")
    else:
        why = fd_problem(point.fds) if point.fds else None
    if why:
        return why
    available, source = (memory_available() or (None, "")) if available is None \
        else (available, "MemAvailable")
    if count_cap(point, available) is None:
        need = held_bytes(point) + COUNTS[-1] * tables_per_child(point)
        return (f"{point.label()}: the memory and {COUNTS[-1]} children's page tables take "
                f"about {need // MIB} MiB, more than {MEMORY_SHARE:.0%} of the "
                f"{available // MIB} MiB available ({source})")
    maps = map_limit if map_limit is not None else limits.map_limit()
    own = limits.MAPS_BASE + 2 * COUNTS[0]
    if point.shape and maps is not None:
        theirs = held(point).shape.totals.mappings
        if theirs + own > maps:
            return (f"the shape's {theirs} mappings: with velmit's own (two a live thread, "
                    f"{COUNTS[0]} threads) they pass vm.max_map_count, {maps}")
    if maps is not None and point.mappings + own > maps:
        return (f"{point.mappings} mappings: with velmit's own (two a live thread, "
                f"{COUNTS[0]} threads) they pass vm.max_map_count, {maps} "
                f"(room for about {max(0, maps - own)})")
    return None


def count_for(point, unit_s, available=None):
    """A program's count at a point: the largest of the series whose units take
    at most about UNITS_S, judged from a pilot's seconds a unit, and that fits."""
    cap = count_cap(point, (memory_available() or (None,))[0] if available is None
                    else available)
    fitting = [c for c in COUNTS if c <= (cap or COUNTS[-1])]
    return next((c for c in fitting if c * unit_s <= UNITS_S), fitting[-1])
