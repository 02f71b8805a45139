"""The axes a scan runs along, each one entry, as a program and a figure are
(model/programs.py): what each program holds besides its own at a point,
through the preloaded library.

An entry is its option, the point's field a value sets, what the library
is told (and any library preloaded besides, in its runs alone), the step
and unit of the line fitted through its points, its words, its chart's
panel and its place in the history's series key. Every output reads the
axes from AXES; a point has a value on each of them, 0 on those it was
not scanned over.
"""

import argparse
import re
from dataclasses import dataclass

from ..kit.text import GIB, KIB, MIB, PAGE_NAMES, size_text
from ..kit.tools import whole_number


def short_size(n):
    return "0" if n == 0 else size_text(n).replace(" GiB", "G").replace(" MiB", "M").replace(
        " KiB", "K").replace(" bytes", "")


def long_size(n):
    """A size as the text writes it; 0 alone, at its tick left of the break."""
    return "0" if n == 0 else size_text(n)


SUFFIX = {"": 1, "k": KIB, "m": MIB, "g": GIB}


def size(text):
    m = re.fullmatch(r"\s*([0-9]+)\s*([kKmMgG]?)\s*", text)
    if not m:
        raise argparse.ArgumentTypeError(
            f"not a size: '{text}' (a whole number of bytes, or with K, M or G)")
    return int(m.group(1)) * SUFFIX[m.group(2).lower()]


def size_list(text):
    return list(dict.fromkeys(size(item) for item in text.split(",")))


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


@dataclass(frozen=True)
class Room:
    """What this machine lets a program hold, for an axis's refusal: the most
    mappings (vm.max_map_count) and descriptors ((highest + 1, what sets
    it)), each None where unknown, and what a program has of its own: a
    scan's largest count of threads, two mappings each, besides the base."""
    maps: int | None
    own_maps: int
    threads: int
    descriptors: tuple | None
    own_descriptors: int


def past_mappings(n, room):
    if room.maps is None or n + room.own_maps <= room.maps:
        return None
    return (f"{n} mappings: with velmit's own (two a live thread, {room.threads} threads) "
            f"they pass vm.max_map_count, {room.maps} "
            f"(room for about {max(0, room.maps - room.own_maps)})")


def past_descriptors(n, room):
    if room.descriptors is None or n + room.own_descriptors <= room.descriptors[0]:
        return None
    value, name = room.descriptors
    return (f"{n} open descriptors: with the {room.own_descriptors} or so a program has of "
            f"its own they pass {name}, {value} "
            f"(room for about {max(0, value - room.own_descriptors)})")


@dataclass(frozen=True)
class Axis:
    key: str           # its option (--KEY), and its key in the settings and the results
    field: str         # the point's field a value sets
    variable: str      # what the preloaded library is told the value in
    help: str          # the option's help
    read: object       # read(text): the option's list of values, or an ArgumentTypeError
    step: float        # the fit's step, in values: what a slope is of
    per: str           # a slope's step in the words: "a GiB", "per 1000 mappings"
    unit: str          # and in a file's: "a GiB", "1000 mappings"
    name: str          # what the words and the settings call the axis: "open files"
    title: str         # its table's title
    said: object       # said(value): a value in the words: "256 MiB", "1000 open files"
    xlabel: str        # its chart panel's axis
    ticks: tuple       # a value at its tick: (long, short)
    tag: str           # its panel's data blocks' prefix
    run_s: float       # about what each value adds to a run's set-up, in s
    child_bytes: float  # and to a live child's copy of the parent, in bytes
    # Its key in the history's series: before the machine's, always, or
    # after it only where scanned, so that earlier runs' keys stay.
    in_key: str = "after"
    adds: str = ""     # the side-by-side heading of what a step adds; "" for a size's
    # limit(value, room): why no program can hold the value on this machine
    # (a Room), in one line, or None; a size's memory is the scan's own check.
    limit: object = None
    # What the library's report line calls the count a process held of it as
    # its window began, which each program's figures at a point keep under
    # the same name; "" where it reports none.
    reported: str = ""
    # A point's field, in the results: its unit, its meaning and whether a
    # file may lack it (one from before the axis); and the settings' list.
    unit_of: str = ""
    doc: str = ""
    required: bool = False
    asked: str = ""
    # Whether its points are at a held size, the largest of the sizes asked,
    # on each of their page kinds, rather than at 0 bytes on 4 KiB pages;
    # and the library preloaded besides ballast in a run that scans it
    # alone, so that what it interposes is in no other run's units.
    at_size: bool = False
    library: str = ""

    def value(self, point):
        return getattr(point, self.field)

    def value_of(self, scan_point):
        """Its value at a scan's point, as its results hold it."""
        return getattr(scan_point.point, self.field)


AXES = [
    Axis("sizes", "bytes", "BALLAST_BYTES",
         "scan process sizes: each program holds this much touched memory, e.g. "
         "0,16M,256M,1G (K, M, G are binary)", size_list, GIB, "a GiB", "a GiB", "sizes",
         "sizes scan", size_text, "memory the parent holds (log scale)",
         # A size's set-up and page tables go by its page kind: the scan's own.
         (long_size, short_size), "s", 0.0, 0.0, in_key="before",
         unit_of="bytes", doc="memory each program held, touched, private and anonymous",
         required=True, asked="the sizes scanned, or null"),
    Axis("mappings", "mappings", "BALLAST_MAPPINGS",
         "scan mappings: each program holds this many one-page mappings besides, e.g. "
         "0,1000,10000, within vm.max_map_count", number_list("mappings"), 1000,
         "per 1000 mappings", "1000 mappings", "mappings", "mappings scan",
         lambda n: f"{n} mappings", "one-page mappings the parent holds (log scale)",
         (str, str), "m", 2e-6, 256, in_key="before",
         adds="CPU 1000 mappings add", limit=past_mappings, reported="maps",
         unit_of="mappings", doc="one-page mappings each program held besides", required=True,
         asked="the mapping counts scanned, or null"),
    Axis("fds", "fds", "BALLAST_FDS",
         "scan open files: each program holds this many open descriptors besides its own, "
         "from the lowest free one up (their count and so the highest), e.g. "
         "0,1000,10000, within RLIMIT_NOFILE's hard limit", number_list("open descriptors"),
         1000, "per 1000 open files", "1000 descriptors", "open files", "open files scan",
         lambda n: f"{n} open files", "open descriptors the parent holds (log scale)",
         (str, str), "f", 1.5e-6, 8, adds="CPU 1000 open files add",
         limit=past_descriptors, reported="fds", unit_of="descriptors",
         doc="open descriptors each program held besides those it inherited, from the lowest "
         "free one up: their count, and so the highest",
         asked="the open descriptor counts scanned, or null"),
    Axis("writes", "writes", "BALLAST_WRITES",
         "scan a writing parent: after each unit's start each program writes this much of "
         "the memory it holds (the largest of --sizes), page by page, while the unit lives, "
         "and the unit ends only once it has, e.g. 0,16M,128M (K, M, G are binary)",
         size_list, MIB, "per MiB written", "a MiB written", "writes", "writes scan",
         lambda n: f"{long_size(n)} written",
         "memory the parent writes after each start (log scale)", (long_size, short_size),
         "w", 0.0, 0.0, adds="CPU a MiB written adds", unit_of="bytes",
         doc="memory each program wrote of what it held after each unit's start, page by "
         "page, while the unit lived", asked="the amounts written scanned, or null",
         at_size=True, library="libballast-writes.so"),
]
# The axis whose points are also on a page kind, 4 KiB or huge (--pages).
SIZES = AXES[0]
PAGE_KINDS = tuple(PAGE_NAMES)


def axis(key):
    return next(a for a in AXES if a.key == key)


def scanned(holder):
    """The axes a request, its settings or its results were scanned over."""
    return [a for a in AXES if getattr(holder, a.key, None) is not None]


def with_points(results):
    """The axes a run's results, or a history's summary of one, hold points of."""
    return [a for a in AXES if results.points(a)]
