"""A shape as the preloaded library holds it: the text of the file that
BALLAST_SHAPE names, a line for threads, one for descriptors and one for
each entry of alike mappings, and what a replica leaves out.

    threads N
    descriptors OPEN HIGHEST CLOSE_ON_EXEC
    map KIND COUNT SIZE PERMS READ WRITTEN HUGE PAGE_SIZE FLAGS

KIND is a (private anonymous), f (private file), s (shared file), m
(shared memory), h (private hugetlb) or H (shared hugetlb); READ and
WRITTEN the bytes of each mapping made resident by reading and by writing
on 4 KiB pages, HUGE the bytes written on transparent huge pages (a hugetlb
mapping's pages are WRITTEN, of PAGE_SIZE); FLAGS dc, wf, both as dc,wf,
or -. The kernel's own mappings and a driver's are not made: the program
has its own, and no driver is there to map.
"""

CODES = {"anonymous": "a", "file": "f", "shared-file": "s", "shared-memory": "m",
         "hugetlb": "h", "shared-hugetlb": "H"}
FILE_KINDS = ("file", "shared-file")
HUGETLB = ("hugetlb", "shared-hugetlb")
PAGE, HUGE = 4096, 2 << 20


def form(shape):
    """The library's text for a shape."""
    d = shape.descriptors
    lines = [f"threads {shape.threads}",
             f"descriptors {d.open} {d.highest if d.highest is not None else 0} "
             f"{d.close_on_exec}"]
    for m in shape.mappings:
        code = CODES.get(m.kind)
        if code is None:
            continue
        p = m.pages
        if m.kind == "anonymous":
            read, written, huge = 0, p.get("4k", 0), p.get("huge", 0)
        elif code in "hH":
            read, written, huge = 0, p.get("hugetlb", 0), 0
        else:
            read, written, huge = p.get("read", 0), p.get("written", 0), 0
        lines.append(f"map {code} {m.count} {m.size} {m.perms} {read} {written} {huge} "
                     f"{m.page_size or 4096} {','.join(m.flags or ()) or '-'}")
    return "\n".join(lines) + "\n"


def file_bytes(shape):
    """What the replica's files take on the disk: every file mapping's size."""
    return sum(m.count * m.size for m in shape.mappings if m.kind in FILE_KINDS)


def address_space(shape):
    """The span the library reserves for the replica: every mapping, from a
    boundary of its pages, and a page apart from the next."""
    def align(m):
        return m.page_size if m.kind in HUGETLB else \
            HUGE if m.kind == "anonymous" and m.pages.get("huge") else PAGE
    return sum(m.count * (m.size + align(m) + PAGE) for m in shape.mappings
               if m.kind in CODES)


def left_out(shape):
    """What a replica of the shape does not hold, in words, or []."""
    g = shape.groups
    out = []
    if g.swapped.bytes:
        out.append(f"{g.swapped.bytes} bytes swapped out, which it does not hold")
    if g.other.mappings:
        out.append(f"{g.other.mappings} mappings of the kernel's own or a driver's")
    return out


def environment(shape_file, files_folder):
    """The library's settings for a replica: its form's file, and the folder on
    a disk where it makes the files of its file mappings."""
    return {"BALLAST_SHAPE": str(shape_file), "BALLAST_FILES": str(files_folder)}
