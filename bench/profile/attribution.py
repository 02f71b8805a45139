"""Who spent a sample and under which kernel entry; what the counts come to
per unit."""

import os
import re
from pathlib import Path

UNISTD = Path("/usr/include/x86_64-linux-gnu/asm/unistd_64.h")
# Kernel functions that do a system call's work under another name.
ALIASES = {"mmap_pgoff": "mmap", "vm_mmap_pgoff": "mmap", "vm_munmap": "munmap"}


def syscall_names():
    try:
        return set(re.findall(r"#define __NR_(\w+)\s+\d+", UNISTD.read_text()))
    except OSError:
        return None


SYSCALLS = syscall_names()


def syscall_of(symbol):
    """The system call a kernel function serves, or None."""
    name = re.sub(r"\.(isra|constprop|part|cold)\.\d+$", "", symbol)
    for prefix in ("__x64_sys_", "__ia32_sys_", "__se_sys_", "__do_sys_", "__sys_",
                   "ksys_", "__"):
        if name.startswith(prefix):
            name = name[len(prefix):]
            break
    name = ALIASES.get(name, name)
    if SYSCALLS is None:
        return name if symbol.startswith(("__x64_sys_", "__do_sys_", "__se_sys_")) else None
    return name if name in SYSCALLS else None


def category(frames):
    """The kernel entry a sample came through: a system call by name, page
    faults, the start of a new task, user space, or other."""
    if not frames or not frames[0][2]:
        return "user space"
    outer = next(sym for sym, _, kernel in reversed(frames) if kernel)
    if outer.startswith("entry_SYSCALL"):
        syms = [sym for sym, _, _ in frames]
        if "do_syscall_64" in syms:
            i = syms.index("do_syscall_64") - 1
            if i >= 0 and syms[i] == "x64_sys_call":
                i -= 1
            if i >= 0:
                return syscall_of(syms[i]) or "other"
        return "other"
    if outer in ("asm_exc_page_fault", "exc_page_fault"):
        return "page faults"
    if outer.startswith("ret_from_fork"):
        return "new task start"
    return "other"


def role(names, maker, server):
    """Who a task is, in the program's words: the run's first task is the
    maker; where the program names a server (maker, server, units), the
    maker's child that forks the units is the server; every other task of
    the run (threads, children and theirs) is a unit."""
    if maker:
        return names[0]
    if server and len(names) == 3:
        return names[1]
    return names[-1]


def who(prog, sample):
    """The program's word for who spent a sample."""
    return role(prog.who, sample["maker"], sample.get("server", False))


def stack(prog, sample):
    """The sample's frames, root first, for a flame graph: the kernel's part
    from its entry, or the user function. Without frame pointers user stacks
    are one frame deep anyway, and would split one kernel path into many."""
    head = (prog.name, who(prog, sample))
    kernel = [sym for sym, _, k in reversed(sample["frames"]) if k]
    if kernel:
        return (*head, *kernel)
    leaf = sample["frames"][0] if sample["frames"] else ("[unknown]", "", False)
    sym = leaf[0] if leaf[0] != "[unknown]" else f"[{os.path.basename(leaf[1]) or 'unknown'}]"
    return (*head, "user space", sym)


def kind_of(path):
    """A frame's kind from its stack, as stack() builds them: the program and
    who spent it, then the kernel's frames or user space and its function."""
    if len(path) <= 2:
        return "who"
    return "user" if path[2] == "user space" else "kernel"


def ordered(d, digits=None):
    items = sorted(d.items(), key=lambda kv: -kv[1])
    return {k: (round(v, digits) if digits else v) for k, v in items}


def breakdown(prog, samples, units):
    """µs of CPU per unit by category, in all and by who spent it."""
    total, by_who = {}, {w: {} for w in prog.who}
    for s in samples:
        us = s["period"] / 1e3 / units
        cat = category(s["frames"])
        total[cat] = total.get(cat, 0.0) + us
        w = by_who[who(prog, s)]
        w[cat] = w.get(cat, 0.0) + us
    return ordered(total), {w: ordered(d) for w, d in by_who.items()}


def syscalls(prog, main, counts, units, server=None):
    """Calls per unit, in all and by who made them: the traced process's
    first thread, main, is the maker, the task server its fork server
    (tracelogs.server), every other thread and process a unit."""
    names = prog.who
    total, by_who = {}, {w: {} for w in names}
    for tid, calls in counts.items():
        w = by_who[role(names, tid == main, tid == server)]
        for call, n in calls.items():
            total[call] = total.get(call, 0) + n / units
            w[call] = w.get(call, 0) + n / units
    return ordered(total, 4), {w: ordered(d, 4) for w, d in by_who.items()}
