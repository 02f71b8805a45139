"""A process's mappings as the shape holds them: each smaps entry's kind,
permissions, size and pages by how they came to be resident, and its
do-not-copy and wipe-on-fork flags. Paths decide a kind and go no further.
"""

from . import proc
from .shapefile import HUGETLB, Descriptors, Mapping

KIB = 1024
# smaps fields read, in kB.
WANTED = {"Rss:", "Anonymous:", "AnonHugePages:", "Shared_Dirty:", "Private_Dirty:",
          "Shared_Hugetlb:", "Private_Hugetlb:", "Swap:", "KernelPageSize:"}
# The kernel's own mappings, which every process has and a replica need not make.
KERNEL = ("[vdso]", "[vvar]", "[vvar_vclock]", "[vsyscall]", "[uprobes]", "[sigpage]")
DEVICE_FLAGS = {"pf", "io", "mm"}  # PFN, I/O and mixed maps: a driver's, not memory


def entries(smaps):
    """Each smaps entry as (header fields, {field: kB}, VmFlags)."""
    current = None
    for line in smaps.splitlines():
        key, _, rest = line.partition(" ")
        if key.endswith(":"):
            if current is None:
                continue
            if key == "VmFlags:":
                current[2].update(rest.split())
            elif key in WANTED:
                try:
                    current[1][key[:-1]] = int(rest.split()[0])
                except (IndexError, ValueError):
                    pass
        else:
            if current is not None:
                yield current
            current = (line.split(None, 5), {}, set())
    if current is not None:
        yield current


def kind_of(head, flags, memory_devs, mounted):
    perms = head[1]
    path = head[5] if len(head) > 5 else ""
    inode = int(head[4]) if len(head) > 4 and head[4].isdigit() else 0
    if "ht" in flags:
        return "shared-hugetlb" if perms[3:4] == "s" else "hugetlb"
    if path.startswith(KERNEL) or path.startswith("[vvar"):
        return "kernel"
    if flags & DEVICE_FLAGS:
        return "device"
    if perms[3:4] == "s":
        major, _, minor = head[3].partition(":") if len(head) > 3 else ("0", "", "0")
        try:
            dev = (int(major, 16), int(minor, 16))
        except ValueError:
            dev = (0, 0)
        # Shared anonymous, SysV and memfd memory live on the kernel's own
        # mount, in no process's view; a tmpfs file is memory too.
        if inode == 0 or dev in memory_devs or dev not in mounted:
            return "shared-memory"
        return "shared-file"
    return "file" if inode else "anonymous"


def mapping(head, kb, flags, memory_devs, mounted):
    start, _, end = head[0].partition("-")
    size = int(end, 16) - int(start, 16)
    kind = kind_of(head, flags, memory_devs, mounted)
    rss = kb.get("Rss", 0) * KIB
    anon = kb.get("Anonymous", 0) * KIB
    if kind == "anonymous":
        huge = kb.get("AnonHugePages", 0) * KIB
        pages = {"4k": rss - huge, "huge": huge}
    elif kind == "file":
        pages = {"read": rss - anon, "written": anon}
    elif kind in ("shared-file", "shared-memory"):
        dirty = min((kb.get("Shared_Dirty", 0) + kb.get("Private_Dirty", 0)) * KIB, rss)
        pages = {"read": rss - dirty, "written": dirty}
    elif kind in HUGETLB:
        pages = {"hugetlb": (kb.get("Shared_Hugetlb", 0) + kb.get("Private_Hugetlb", 0)) * KIB}
    else:
        pages = {"other": rss}
    if kind not in HUGETLB and kb.get("Swap"):
        pages["swapped"] = kb["Swap"] * KIB
    marks = sorted(flags & {"dc", "wf"})
    return Mapping(count=1, kind=kind, perms=head[1][:3], size=size,
                   pages={k: v for k, v in pages.items() if v},
                   flags=marks or None,
                   page_size=kb.get("KernelPageSize", 4) * KIB if kind in HUGETLB else None)


def mappings(raw):
    """Every mapping of a process read from /proc, as the shape holds it."""
    return [mapping(head, kb, flags, raw.memory_devs, raw.mounted)
            for head, kb, flags in entries(raw.smaps) if len(head) >= 5]


def descriptors(raw):
    """A process's open descriptors read from /proc, as the shape holds them."""
    held = raw.fds
    return Descriptors(open=len(held), highest=max(held) if held else None,
                       close_on_exec=sum(1 for flags in held.values() if flags & proc.O_CLOEXEC))
