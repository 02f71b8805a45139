"""The shape file: made, written, read back and checked; its layout is
model.shape's. The groups and the digest follow from the mappings: `make`
works them out, and `load` works them out again and refuses a file whose
digest is not that of what it holds.
"""

from __future__ import annotations

import hashlib
import json

from ..model import files
# The layout's records too, for what makes a shape from its parts.
from ..model.shape import (HUGETLB, KINDS, NOTE, PAGES, SCHEMA, Descriptors, Group, Groups,
                           Mapping, Read, Shape, Totals)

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
