"""The shape file: what bench/shape writes and a replica is made from.

Every field is declared once here, with its unit and meaning (the table in
docs/shape.md is made from them). The groups and the digest follow from the
mappings: `make` works them out, and `load` works them out again and
refuses a file whose digest is not that of what it holds.
"""

from __future__ import annotations

import hashlib
import json
import re
from dataclasses import dataclass

from ..model import files
from ..model.results import f, not_negative, one_of, positive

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


GROUP_PAGES = {"private_anonymous_4k": ("anonymous", ("4k",)),
               "private_anonymous_huge": ("anonymous", ("huge",)),
               "private_file_clean": ("file", ("read",)),
               "private_file_written": ("file", ("written",)),
               "shared": (("shared-file", "shared-memory"), ("read", "written")),
               "hugetlb": (HUGETLB, ("hugetlb",)),
               "other": (("device", "kernel"), ("other",))}
RESIDENT_GROUPS = tuple(GROUP_PAGES)


def group_of(mappings, holds):
    """A group: holds(mapping) is the bytes of it each such mapping holds, or
    None where a mapping is not in the group."""
    g = Group(0, 0, 0)
    for m in mappings:
        b = holds(m)
        if b is not None:
            g.mappings += m.count
            g.bytes += b * m.count
            g.size += m.size * m.count
    return g


def groups_of(mappings):
    def pages_in(kinds, keys):
        kinds = (kinds,) if isinstance(kinds, str) else kinds

        def holds(m):
            b = sum(m.pages.get(k, 0) for k in keys)
            return b if m.kind in kinds and b else None
        return holds

    made = {name: group_of(mappings, pages_in(*how)) for name, how in GROUP_PAGES.items()}
    made["swapped"] = group_of(mappings, lambda m: m.pages.get("swapped") or None)
    made["do_not_copy"] = group_of(mappings, lambda m: m.resident() if "dc" in (m.flags or ())
                                   else None)
    made["wipe_on_fork"] = group_of(mappings, lambda m: m.resident() if "wf" in (m.flags or ())
                                    else None)
    made["empty"] = group_of(mappings, lambda m: None if any(m.pages.values()) else 0)
    return Groups(**made)


def totals_of(mappings, groups):
    return Totals(mappings=sum(m.count for m in mappings),
                  size=sum(m.size * m.count for m in mappings),
                  resident=sum(getattr(groups, name).bytes for name in RESIDENT_GROUPS))


def digest_of(shape):
    data = files.encode(shape)
    for key in ("note", "digest", "read"):
        data.pop(key, None)
    text = json.dumps(data, sort_keys=True, separators=(",", ":"))
    return hashlib.sha256(text.encode()).hexdigest()


def make(mappings, threads, descriptors, read):
    """A whole shape from its mappings (alike ones merged), threads and
    descriptors: its groups, totals and digest worked out."""
    alike = {}
    for m in mappings:
        key = (m.kind, m.perms, m.size, tuple(sorted(m.pages.items())),
               tuple(m.flags or ()), m.page_size)
        if key in alike:
            alike[key].count += m.count
        else:
            alike[key] = Mapping(m.count, m.kind, m.perms, m.size, dict(sorted(m.pages.items())),
                                 m.flags, m.page_size)
    merged = sorted(alike.values(), key=lambda m: (KINDS.index(m.kind), -m.size * m.count,
                                                   m.perms, sorted(m.pages.items())))
    groups = groups_of(merged)
    shape = Shape(schema=SCHEMA, note=NOTE, digest="", read=read, threads=threads,
                  descriptors=descriptors, totals=totals_of(merged, groups), groups=groups,
                  mappings=merged)
    shape.digest = digest_of(shape)
    return shape


def text(shape):
    """The file: a line for each field, each group and each mapping, so that
    a shape of thousands of mappings stays a file one can read and diff."""
    def one(value):
        return json.dumps(value, ensure_ascii=False, separators=(", ", ": "))

    def block(value, indent):
        pad = " " * indent
        if isinstance(value, list) and value:
            return "[\n" + ",\n".join(pad + " " + one(v) for v in value) + f"\n{pad}]"
        if isinstance(value, dict) and any(isinstance(v, (dict, list)) for v in value.values()):
            return "{\n" + ",\n".join(f"{pad} {json.dumps(k)}: {block(v, indent + 1)}"
                                      for k, v in value.items()) + f"\n{pad}}}"
        return one(value)
    return block(files.encode(shape), 0) + "\n"


def mapping_problem(m):
    """What is wrong with one mapping as a file holds it, or None."""
    allowed = PAGES[m.kind]
    for k, v in m.pages.items():
        if k not in allowed:
            return f"{k!r} pages in a mapping of kind {m.kind} (it may hold {', '.join(allowed)})"
        if v < 0 or v % 4096:
            return f"{v!r} bytes of {k} pages is not a whole number of 4 KiB pages"
    if m.size % 4096:
        return f"size {m.size} is not a whole number of 4 KiB pages"
    if m.resident() + m.pages.get("swapped", 0) > m.size:
        return f"its pages, {m.resident() + m.pages.get('swapped', 0)} bytes, pass its size"
    if (m.page_size is not None) != (m.kind in HUGETLB):
        return "a page_size belongs to a hugetlb mapping alone"
    if m.kind in HUGETLB and m.size % m.page_size:
        return f"size {m.size} is not a whole number of its {m.page_size}-byte pages"
    if "wf" in (m.flags or ()) and m.kind != "anonymous":
        return "wipe-on-fork belongs to a private anonymous mapping alone"
    return None


def counted(most, path):
    """What makes each object of a shape file as it is read, refusing the
    file once its mappings pass most: a file of a million mappings is
    refused before it is built, not after it took a gigabyte."""
    seen = 0

    def each(pairs):
        nonlocal seen
        made = dict(pairs)
        if "kind" in made and "size" in made:
            n = made.get("count")
            seen += n if isinstance(n, int) and n > 0 else 1
            if seen > most:
                raise files.Invalid(path, "mappings", f"more than {most}, past "
                                    f"vm.max_map_count, {most}: no replica could hold them "
                                    "(read no further)")
        return made
    return each


def parse(text, path, most=None):
    """A shape file's text as a Shape, or files.Invalid; most, where given,
    the most mappings it may hold (they are counted as it is read)."""
    data = files.json_bounded(text, path, counted(most, path) if most is not None else None)
    if not isinstance(data, dict) or "schema" not in data or "mappings" not in data:
        raise files.Invalid(path, "", "not a shape of bench/shape: it has no schema")
    if data["schema"] != SCHEMA:
        raise files.Invalid(path, "schema", f"version {data['schema']!r}; this harness reads "
                            f"version {SCHEMA}")
    shape = files.record(Shape, data, path)
    for i, m in enumerate(shape.mappings):
        why = mapping_problem(m)
        if why:
            raise files.Invalid(path, f"mappings[{i}]", why)
    d = shape.descriptors
    if d.close_on_exec > d.open or (d.highest is None) != (d.open == 0) or \
            (d.highest is not None and d.highest + 1 < d.open):
        raise files.Invalid(path, "descriptors", f"{d.open} open, {d.close_on_exec} of them "
                            f"close-on-exec, the highest {d.highest}: they do not fit")
    groups = groups_of(shape.mappings)
    if shape.groups != groups or shape.totals != totals_of(shape.mappings, groups):
        raise files.Invalid(path, "groups", "not the sums of the file's own mappings")
    if shape.digest != digest_of(shape):
        raise files.Invalid(path, "digest", "not that of the shape the file holds: it was "
                            "changed after bench/shape wrote it")
    return shape


def load(path, most=None):
    """A shape file read back, every field checked, or files.Invalid."""
    return parse(files.read_bounded(path, "bench/shape"), path, most)


BEGIN, END = "<!-- fields: begin -->\n", "<!-- fields: end -->\n"


def describe(page):
    """docs/shape.md with its table of fields made anew from the classes above."""
    head, rest = page.split(BEGIN, 1)
    tail = rest.split(END, 1)[1]
    table = "\n" + "\n".join(files.tables("Shape", Shape)[2:]).rstrip("\n") + "\n\n"
    return f"{head}{BEGIN}{table}{END}{tail}"


if __name__ == "__main__":
    # python3 -m bench.like.shapefile docs/shape.md: its table of fields made anew.
    import sys
    from pathlib import Path
    doc = Path(sys.argv[1])
    doc.write_text(describe(doc.read_text()))
