"""The shape file's layout: what bench/shape writes and a replica is made from.

Every field is declared once here, with its unit and meaning (the table in
docs/shape.md is made from them); like.shapefile makes, reads and checks
the files.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

from .fields import f, not_negative, one_of, positive

SCHEMA = 1
KINDS = ("anonymous", "file", "shared-file", "shared-memory", "hugetlb", "shared-hugetlb",
         "device", "kernel")
HUGETLB = ("hugetlb", "shared-hugetlb")
# The pages each kind of mapping may hold, by how they came to be resident.
PAGES = {"anonymous": ("4k", "huge", "swapped"),
         "file": ("read", "written", "swapped"),
         "shared-file": ("read", "written", "swapped"),
         "shared-memory": ("read", "written", "swapped"),
         "hugetlb": ("hugetlb",),
         "shared-hugetlb": ("hugetlb",),
         "device": ("other",),
         "kernel": ("other",)}
FLAGS = ("dc", "wf")
PERMS = re.compile(r"[r-][w-][x-]")

NOTE = ("The shape of a process, read by bench/shape from /proc: its mappings by kind, "
        "size and resident pages, summed into groups, its threads and its open "
        "descriptors. No path, name, command line or environment of the process is in "
        "it, nor any address, so that it can be carried to another machine. Every "
        "resident byte is in one of the groups private_anonymous_4k, "
        "private_anonymous_huge, private_file_clean, private_file_written, shared, "
        "hugetlb and other, which sum to totals.resident; swapped pages are outside it; "
        "do_not_copy and wipe_on_fork count again pages of those groups. A mapping counts "
        "in every group it holds pages of, and in empty if it holds none.")


def page_size_check(x):
    return None if x >= 4096 and x & (x - 1) == 0 else f"{x!r} is not a page size"


def perms_check(x):
    return None if PERMS.fullmatch(x) else f"{x!r} is not permissions like rw- or r-x"


def flags_check(x):
    bad = [v for v in x if v not in FLAGS]
    return f"{bad[0]!r} is not one of {', '.join(FLAGS)}" if bad else None


def digest_check(x):
    return None if re.fullmatch(r"[0-9a-f]{64}", x) else f"{x!r} is not a SHA-256 in hex"


@dataclass
class Mapping:
    count: int = f("mappings", "how many mappings are alike in all of the below", positive)
    kind: str = f("", "anonymous (private), file (private), shared-file, shared-memory "
                  "(shared anonymous, SysV, memfd or tmpfs), hugetlb (private), "
                  "shared-hugetlb, device (PFN or I/O mapped), kernel (vdso, vvar)", one_of(*KINDS))
    perms: str = f("", "readable, writable, executable: rw-, r-x", perms_check)
    size: int = f("bytes", "each mapping's size", positive)
    pages: dict[str, int] = f(
        "bytes", "each mapping's pages by how they came to be: 4k and huge (an "
        "anonymous mapping's, written, on 4 KiB or huge pages), read and written (a file's "
        "or shared mapping's: read and clean, or written: in a private file mapping its "
        "own anonymous copies), hugetlb, other, swapped; those it has none of are left out")
    flags: list[str] | None = f("", "dc: not copied into a child (MADV_DONTFORK); wf: "
                                "wiped in a child (MADV_WIPEONFORK)", flags_check, default=None)
    page_size: int | None = f("bytes", "a hugetlb mapping's page size (of either kind)",
                              page_size_check, default=None)

    def resident(self):
        return sum(v for k, v in self.pages.items() if k != "swapped")


@dataclass
class Group:
    mappings: int = f("mappings", "mappings that hold pages of the group", not_negative)
    bytes: int = f("bytes", "its pages", not_negative)
    size: int = f("bytes", "the size of those mappings", not_negative)


@dataclass
class Groups:
    private_anonymous_4k: Group = f("", "private anonymous memory resident on 4 KiB pages: "
                                    "a fork copies an entry for each page")
    private_anonymous_huge: Group = f("", "private anonymous memory on transparent huge "
                                      "pages: an entry for each 2 MiB")
    private_file_clean: Group = f("", "pages of private file mappings read and not written")
    private_file_written: Group = f("", "the anonymous copies of the pages of private file "
                                    "mappings that were written")
    shared: Group = f("", "pages of shared mappings, of files or of shared memory: a fork "
                      "copies none of their entries")
    hugetlb: Group = f("", "hugetlb pages")
    other: Group = f("", "pages of the kernel's own mappings and of device mappings")
    swapped: Group = f("", "pages swapped out, of any mapping")
    do_not_copy: Group = f("", "the mappings a child does not get (VM_DONTCOPY), and "
                           "their resident pages")
    wipe_on_fork: Group = f("", "the mappings a child gets empty (wipe-on-fork), and their "
                            "resident pages")
    empty: Group = f("", "mappings that hold no page: guard pages, reserved address space")


@dataclass
class Descriptors:
    open: int = f("descriptors", "open descriptors", not_negative)
    highest: int | None = f("", "the highest open descriptor (the table a unit copies "
                            "reaches it); null with none open", not_negative)
    close_on_exec: int = f("descriptors", "of them, those closed at an exec", not_negative)


@dataclass
class Totals:
    mappings: int = f("mappings", "every mapping", not_negative)
    size: int = f("bytes", "their size", not_negative)
    resident: int = f("bytes", "their resident pages, hugetlb pages included", not_negative)


@dataclass
class Read:
    pid: int = f("", "the process read", positive)
    at: str = f("", "when the reading began, UTC, ISO 8601")
    smaps_s: float = f("s", "how long reading smaps took: it walks the process's whole page "
                       "table", not_negative)
    took_s: float = f("s", "how long the whole reading took", not_negative)


@dataclass
class Shape:
    schema: int = f("", "the version of this layout", one_of(SCHEMA))
    note: str = f("", "what the file is, in words")
    digest: str = f("", "SHA-256 of the shape itself: every field but note, digest and "
                    "read, as compact JSON with sorted keys", digest_check)
    read: Read = f("", "when and how the process was read; not part of the shape")
    threads: int = f("threads", "the process's threads, the main one included", positive)
    descriptors: Descriptors = f("", "its open descriptors")
    totals: Totals = f("", "all its mappings")
    groups: Groups = f("", "its pages summed by kind")
    mappings: list[Mapping] = f("", "its mappings, those alike counted once")
