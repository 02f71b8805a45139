"""A run at a real process's shape (bench/compare --like PID|SHAPE.json):
the shape read from a running process or from a file bench/shape wrote,
what its replica takes of this machine, where the replica's files go, and
the shape in words.

The replica is what the preloaded library holds (like/replica.py writes
its form): every mapping of the shape, as many and as large, made resident
as the original's were, its idle threads and its descriptors. Its figures
carry the whole shape, the process's own libraries and stacks among them,
which a program at the 0-byte point does not hold: what the shape adds is
the shape's point less the 0-byte point, in the same rounds.
"""

import os
from dataclasses import dataclass, replace
from pathlib import Path

from ..kit.text import MIB, about_size
from ..kit.tools import Refusal, whole_number
from ..measure import limits, stats
from ..model import files
from ..model.axes import SIZES
from ..model.programs import FIGURES
from ..model.results import Like
from ..model.shape import Shape
from . import parts, proc, replica, shapefile

ROOM_MARGIN = 64 * MIB  # left free on the files' disk besides the replica's files
MAPPING_BYTES = 256     # a child's copy of one mapping: its VMA and entries
FD_BYTES = 8            # and of one slot of the descriptor table
# What the kernel holds for the replica itself besides its pages: a thread's
# kernel stack, task and the touched pages of its own stack; an open file.
THREAD_BYTES = 32 * 1024
FILE_BYTES = 256
MAPPING_S = 2e-6  # what setting up and tearing down a mapping adds to a run
FD_S = 1.5e-6     # and a descriptor


@dataclass(frozen=True)
class Held:
    """A shape a run holds, or a part of it: the shape, the share of the
    memory it holds (None: the whole), and the library's form of it and the
    folder of its files, made in the run's replica folder as the run begins."""
    shape: Shape
    part: float | None = None
    form: Path | None = None
    files: Path | None = None

    # A kind of point (scan/points.py): what the run holds at the shape's.
    replica = True

    def environment(self):
        return {SIZES.variable: "0", **replica.environment(self.form, self.files)}

    def memory(self):
        return memory(self.shape)

    def tables_per_child(self):
        return tables_per_child(self.shape)

    def set_up_s(self):
        return set_up_s(self.shape)

    def grows(self):
        return True


@dataclass(frozen=True)
class Holding:
    """The shape of --like as a run holds it, made once from the command
    line: what was given, the shape, what is held of it (the whole, or its
    parts where the whole does not fit) and the replica's folder, on a disk
    with room, made as the run begins and gone after it."""
    given: str
    shape: Shape
    held: tuple      # each a Held: the whole alone, or the parts
    folder: Path

    @property
    def in_parts(self):
        return self.held[0].part is not None


def holding(given, shape, shares, disk):
    """A Holding of the shape, in parts at shares (None: whole), its replica
    in a folder of this process's own in disk."""
    folder = disk / f"replica-{os.getpid()}"
    held = [Held(shape if f is None else parts.scaled(shape, f), None if f is None else float(f))
            for f in shares or [None]]
    return Holding(given, shape, tuple(
        replace(h, form=folder / f"shape-{i}.form", files=folder / f"files-{i}")
        for i, h in enumerate(held)), folder)


def read(text, take, option="--like"):
    """The shape named on the command line (by option): a process id (read
    now, by take(pid)) or a shape file; a Refusal of one line where it
    cannot be had."""
    if whole_number(text) is not None and len(text) <= 10:
        try:
            return take(int(text))
        except Refusal as e:
            raise Refusal(f"{option} {text}: {e}") from None
    path = Path(text)
    if not path.exists():
        raise Refusal(f"{option} {text}: neither a process id nor a file")
    try:
        return shapefile.load(path, limits.map_limit())
    except files.Invalid as e:
        raise Refusal(f"{option} {e}") from None
    except OSError as e:
        raise Refusal(f"{option} {text}: {e.strerror}") from None


@dataclass(frozen=True)
class Serving:
    """The shape of --server-like as a run holds it: what was given, the
    shape, held whole by a fork server's server (never in parts: a server
    that does not fit is refused), and the folder of its replica's form and
    files, on a disk with room, made as the run begins and gone after it."""
    given: str
    shape: Shape
    folder: Path

    @property
    def form(self):
        return self.folder / "server.form"

    @property
    def files(self):
        return self.folder / "server-files"

    def environment(self):
        """What a server program's runs are given, besides the library
        itself: the library passes it on to the server it execs."""
        return {"BALLAST_SERVER_SHAPE": str(self.form), "BALLAST_SERVER_FILES": str(self.files)}


def serving(given, shape, disk):
    return Serving(given, shape, disk / f"server-replica-{os.getpid()}")


def served(server, program):
    """What a program's runs add to their environment with --server-like
    (server, an at.Serving, or None), where it is a program with a server of
    its own: the preloaded library must be in it as well."""
    return server.environment() if server is not None and program.server else {}


def served_settings(server, program, library):
    """The same as NAME=VALUE settings for a command's wrapper, the library
    first, or [] where the program has none."""
    given = served(server, program)
    return [f"LD_PRELOAD={library}", *(f"{k}={v}" for k, v in given.items())] if given else []


def private(shape):
    g = shape.groups
    return g.private_anonymous_4k.bytes + g.private_anonymous_huge.bytes


def memory(shape):
    """What the replica holds in memory: every resident page of the shape
    (its files' pages too: they are in the page cache while it runs), and
    what the kernel holds for it (kernel)."""
    return shape.totals.resident + kernel(shape)


def kernel(shape):
    """What the kernel holds for a replica besides its pages, which no part
    of the shape scales: its threads, mappings, open files and the table of
    descriptors up to its highest."""
    d = shape.descriptors
    return (shape.threads * THREAD_BYTES + shape.totals.mappings * MAPPING_BYTES
            + d.open * FILE_BYTES + ((d.highest or 0) + 1) * FD_BYTES)


def fixed_per_child(shape):
    """What a live child's copy of the replica takes whatever its memory:
    its mappings and its descriptor table."""
    highest = shape.descriptors.highest or 0
    return shape.totals.mappings * MAPPING_BYTES + (highest + 1) * FD_BYTES


def tables_per_child(shape):
    """What a live child's copy of the replica's page tables, mappings and
    descriptor table takes: an entry of 8 bytes for each 4 KiB page of the
    private mappings a fork copies, or for each 2 MiB huge page."""
    g = shape.groups
    pages = (g.private_anonymous_4k.bytes + g.private_file_written.bytes) // 4096
    huge = g.private_anonymous_huge.bytes // (2 * MIB)
    return (pages + huge) * 8 + fixed_per_child(shape)


def set_up_s(shape):
    """About what a replica's mappings and descriptors add to a run's set-up,
    besides its memory."""
    return shape.totals.mappings * MAPPING_S + shape.descriptors.open * FD_S


def on_memory(folder):
    """Whether a folder's files are memory (tmpfs): a file mapping there is
    shared memory, not a file on a disk."""
    memory, _ = proc.devices("self")
    st = os.stat(folder)
    return (os.major(st.st_dev), os.minor(st.st_dev)) in memory


def files_folder(candidates, need, option="--like"):
    """The first of candidates (folders, made only when the run begins) that
    is on a disk with room for need bytes of the replica's files, or a
    Refusal of one line (of option's) saying why none is."""
    said = []
    for folder in candidates:
        there = next((p for p in (folder, *folder.parents) if p.exists()), Path("/"))
        try:
            if not os.access(there, os.W_OK):
                said.append(f"{there} cannot be written")
                continue
            if on_memory(there):
                said.append(f"{folder} is in memory (tmpfs)")
                continue
            st = os.statvfs(there)
        except OSError as e:
            said.append(f"{folder}: {e.strerror}")
            continue
        free = st.f_bavail * st.f_frsize
        if free >= need + ROOM_MARGIN:
            return folder
        said.append(f"{folder} has {about_size(free)} free")
    raise Refusal(f"{option}: the replica's file mappings need {about_size(need)} on a disk, "
                  f"besides {about_size(ROOM_MARGIN)} left free, and {'; '.join(said)}")


def need_on_disk(shapes):
    """The room the replica's files take on the disk: a run at a time holds
    them, the largest part's where the shape is held in parts."""
    return max(replica.file_bytes(s) for s in shapes)


def summary(shape):
    """The shape in a few words: '3.1 GiB private, 42% of it on huge pages,
    2 GiB shared, 1800 mappings, 12 threads, 9000 open files'."""
    g = shape.groups
    own = private(shape)
    parts = [f"{about_size(own)} private"]
    if g.private_anonymous_huge.bytes:
        parts.append(f"{g.private_anonymous_huge.bytes / own:.0%} of it on huge pages")
    if g.private_file_clean.bytes or g.private_file_written.bytes:
        parts.append(f"{about_size(g.private_file_clean.bytes)} of files read, "
                     f"{about_size(g.private_file_written.bytes)} written")
    for name, what in (("shared", "shared"), ("hugetlb", "hugetlb")):
        if getattr(g, name).bytes:
            parts.append(f"{about_size(getattr(g, name).bytes)} {what}")
    parts.append(f"{shape.totals.mappings} mappings")
    parts.append(f"{shape.threads} thread{'s' if shape.threads != 1 else ''}")
    parts.append(f"{shape.descriptors.open} open files")
    return ", ".join(parts)


def liked(shape, zero, point=None, in_parts=None):
    """The results' like: the shape's point (or its parts) beside the 0-byte
    point, and what the shape adds to a unit of each program, round by round:
    every point is in every round, so what a round's machine did falls on
    all. In parts, each round's figure at the whole shape is that round's
    line through the parts at 1 (like/parts.py)."""
    measured = [point] if point else in_parts
    adds, ci, whole, whole_ci = {}, {}, {}, {}
    for name, here in zero.programs.items():
        adds[name], ci[name], whole[name], whole_ci[name] = {}, {}, {}, {}
        for fig in FIGURES:
            mine = [parts.per_round(pt, name, fig) for pt in measured]
            base = parts.per_round(zero, name, fig)
            n = min(map(len, mine + [base]))
            if not n:
                continue
            if point:
                there = mine[0][:n]
            else:
                there = parts.at_whole([pt.point.part for pt in measured],
                                       [[ys[k] for ys in mine] for k in range(n)])
                whole[name][fig.key], whole_ci[name][fig.key] = stats.location(there)
            adds[name][fig.key], ci[name][fig.key] = stats.location(
                [a - b for a, b in zip(there, base)])
    return Like(shape=shape, zero=zero, adds=adds, adds_ci95=ci, point=point,
                parts=in_parts if not point else None, whole=None if point else whole,
                whole_ci95=None if point else whole_ci)
