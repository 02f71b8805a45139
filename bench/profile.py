"""Where a thread's and a process's CPU goes, from the kernel's own view.

After the timing, and never mixed into it: a tracer (strace) counts every
system call of whole runs, and perf samples the CPU of further runs with
-e cpu-clock across the run's CPUs, beside as many runs it does not sample;
each sample is put under the kernel entry it came through. Tracers distort time, so counts come from the
tracer and times only from the sampler.
"""

import math
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

from . import flame
from .build import PROGRAMS
from .charts import gnuplot, quoted, terminal
from .runner import failed, pinned, run
from .tools import Failure

# One sample per ms of CPU: shorter periods cost the programs more than
# they tell (at 0.1 ms the samples add up to half as much again).
PERIOD_NS = 1_000_000
TARGET_SAMPLES = 2000
MIN_RUNS, MAX_RUNS = 5, 40
WITHIN = 0.15  # how close the samples must come to the measured CPU time
WHO = {"velmit": ("main thread", "threads"), "drassel": ("parent", "children")}
ONCE = {"velmit": ("clone3",), "drassel": ("clone", "wait4", "write")}
KERNEL_START = 0xFFFF800000000000
UNISTD = Path("/usr/include/x86_64-linux-gnu/asm/unistd_64.h")
# Kernel functions that do a system call's work under another name.
ALIASES = {"mmap_pgoff": "mmap", "vm_mmap_pgoff": "mmap", "vm_munmap": "munmap"}
SCRIPT_FIELDS = "comm,pid,tid,period,ip,sym,dso"
ALTERNATE = Path(__file__).with_name("alternate.py")


def syscall_names():
    try:
        return set(re.findall(r"#define __NR_(\w+)\s+\d+", UNISTD.read_text()))
    except OSError:
        return None


SYSCALLS = syscall_names()


# perf script -----------------------------------------------------------------

HEADER = re.compile(r"^(\S.*?)\s+(\d+)/(\d+)\s+(\d+)\s*$")
EXEC = re.compile(r"PERF_RECORD_COMM exec: (.+?):(\d+)/\d+")
FRAME = re.compile(r"^\s+([0-9a-f]+)\s+(.*?)\s+\((.*)\)\s*$")


def parse_script(lines, program):
    """Samples of one program from `perf script` with task events.

    Returns (samples, exec_pids): each sample a dict with pid, tid, period
    and frames, leaf first, as (symbol, dso, in_kernel); exec_pids are the
    processes that began as the program (the parents, for drassel).
    """
    samples, exec_pids, current = [], set(), None
    for line in lines:
        m = EXEC.search(line)
        if m:
            if m.group(1) == program:
                exec_pids.add(int(m.group(2)))
            continue
        m = HEADER.match(line)
        if m:
            current = None
            if m.group(1) == program:
                current = {"pid": int(m.group(2)), "tid": int(m.group(3)),
                           "period": int(m.group(4)), "frames": []}
                samples.append(current)
            continue
        m = FRAME.match(line)
        if m and current is not None:
            ip = int(m.group(1), 16)
            current["frames"].append((m.group(2), m.group(3), ip >= KERNEL_START))
        elif not line.strip():
            current = None
    return samples, exec_pids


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


def who(program, sample, exec_pids):
    first, rest = WHO[program]
    if program == "velmit":
        return first if sample["tid"] == sample["pid"] else rest
    return first if sample["pid"] in exec_pids else rest


def stack(program, sample, exec_pids):
    """The sample's frames, root first, for a flame graph: the kernel's part
    from its entry, or the user function. Without frame pointers user stacks
    are one frame deep anyway, and would split one kernel path into many."""
    head = (program, who(program, sample, exec_pids))
    kernel = [sym for sym, _, k in reversed(sample["frames"]) if k]
    if kernel:
        return (*head, *kernel)
    leaf = sample["frames"][0] if sample["frames"] else ("[unknown]", "", False)
    sym = leaf[0] if leaf[0] != "[unknown]" else f"[{os.path.basename(leaf[1]) or 'unknown'}]"
    return (*head, "user space", sym)


def breakdown(program, samples, exec_pids, units):
    """µs of CPU per unit by category, in all and by who spent it."""
    total, by_who = {}, {w: {} for w in WHO[program]}
    for s in samples:
        us = s["period"] / 1e3 / units
        cat = category(s["frames"])
        total[cat] = total.get(cat, 0.0) + us
        w = by_who[who(program, s, exec_pids)]
        w[cat] = w.get(cat, 0.0) + us

    def ordered(d):
        return dict(sorted(d.items(), key=lambda kv: -kv[1]))

    return ordered(total), {w: ordered(d) for w, d in by_who.items()}


# strace ----------------------------------------------------------------------

STRACE = re.compile(r"^(\d+)\s+(?:<\.\.\. (\w+) resumed>(.*)|(\w+)\((.*))$")


def count_syscalls(lines):
    """System calls by thread id, as strace -f logged them: a call counts once,
    when it ends (or never returns); one the tracer restarted does not."""
    counts, pending = {}, {}
    main = None
    for line in lines:
        m = STRACE.match(line)
        if not m:
            continue
        tid = int(m.group(1))
        if main is None:
            main = tid
        if m.group(2):
            name, rest = m.group(2), m.group(3)
            pending.pop(tid, None)
        else:
            name, rest = m.group(4), m.group(5)
            if rest.endswith("<unfinished ...>"):
                pending[tid] = name
                continue
        if re.search(r"=\s*\?\s+ERESTART", rest):
            continue
        counts.setdefault(tid, {}).setdefault(name, 0)
        counts[tid][name] += 1
    for tid, name in pending.items():  # exit and exit_group never return
        counts.setdefault(tid, {}).setdefault(name, 0)
        counts[tid][name] += 1
    return main, counts


def syscalls(program, main, counts, units):
    """Calls per unit, in all and by who made them."""
    first, rest = WHO[program]
    total, by_who = {}, {first: {}, rest: {}}
    for tid, calls in counts.items():
        # drassel's parent is the traced process; velmit's main thread its first.
        w = by_who[first if tid == main else rest]
        for name, n in calls.items():
            total[name] = total.get(name, 0) + n / units
            w[name] = w.get(name, 0) + n / units

    def ordered(d):
        return {k: round(v, 4) for k, v in sorted(d.items(), key=lambda kv: -kv[1])}

    return ordered(total), {w: ordered(d) for w, d in by_who.items()}


# running the tools -------------------------------------------------------------

def check():
    """perf must be able to sample the kernel on every CPU; says what is missing."""
    if shutil.which("perf") is None:
        raise Failure("--profile needs perf: install the Debian package linux-perf")
    r = subprocess.run(["perf", "--version"], capture_output=True, text=True)
    if r.returncode:
        raise Failure("--profile needs perf for this kernel: "
                      f"{(r.stderr or r.stdout).strip().splitlines()[-1]}")
    paranoid = Path("/proc/sys/kernel/perf_event_paranoid")
    level = int(paranoid.read_text()) if paranoid.exists() else 0
    if os.geteuid() != 0 and level > 0:
        raise Failure(f"--profile cannot sample the kernel: kernel.perf_event_paranoid is "
                      f"{level}; run as root, or allow it with "
                      "'sysctl kernel.perf_event_paranoid=0'")
    r = subprocess.run(["perf", "record", "-q", "-a", "-e", "cpu-clock", "-c", str(PERIOD_NS),
                        "-o", "/dev/null", "--", "true"], capture_output=True, text=True)
    if r.returncode:
        why = (r.stderr.strip().splitlines() or ["no reason given"])[0]
        raise Failure(f"--profile: perf cannot sample here ({why}); a container needs "
                      "perf events allowed, and a user root or "
                      "'sysctl kernel.perf_event_paranoid=0'")


def sample(path, runs, cpus, scratch):
    """Runs of a program with perf's events on, each after one with them off.

    Run by run, so that the unprofiled runs, the measure the samples are set
    against, see the same machine: it moves between seconds by more than
    perf adds. Returns the CPU seconds of the unprofiled and of the
    profiled runs, and what perf script makes of the samples.
    """
    data, cpu = scratch / f"{path.name}.perf.data", scratch / "alternate-cpu"
    ctl, ack = scratch / "perf-ctl", scratch / "perf-ack"
    for fifo in (ctl, ack):
        os.mkfifo(fifo)
    status, _, err = run(["perf", "record", "-q", "-a", "-C", ",".join(map(str, cpus)),
                          "-e", "cpu-clock", "-c", str(PERIOD_NS), "-g", "-D", "-1",
                          "--control", f"fifo:{ctl},{ack}", "-o", data, "--", *pinned(cpus),
                          sys.executable, ALTERNATE, ctl, ack, path, runs, cpu])
    for fifo in (ctl, ack):
        fifo.unlink()
    if status:
        failed(path, status, err)
    plain, profiled = map(float, cpu.read_text().split())
    status, out, err = run(["perf", "script", "-i", data, "--comms", path.name,
                            "--show-task-events", "--max-stack", "48", "-F", SCRIPT_FIELDS],
                           stdout=subprocess.PIPE)
    if status:
        raise Failure(f"perf script failed: {err.decode(errors='replace').strip()}")
    data.unlink()
    return plain, profiled, out.decode(errors="replace").splitlines()


def trace(path, cpus, scratch):
    log = scratch / f"{path.name}.strace"
    status, _, err = run([*pinned(cpus), "strace", "-f", "-qq", "-o", log, "--", path])
    if status:
        failed(path, status, err)
    lines = log.read_text(errors="replace").splitlines()
    log.unlink()
    return lines


def profile(cfg, folder, scratch, status):
    """Counts and samples both programs of one configuration."""
    units, cpus = cfg["count"], cfg["cpu_list"]
    out = {"count": units, "cpus": len(cpus), "period_ns": PERIOD_NS,
           "sample_rate_hz": 1e9 / PERIOD_NS, "programs": {}}
    folded = {}
    began = time.monotonic()
    for name in PROGRAMS:
        path = folder / name
        status.update(f"profile: counting {name}'s system calls with strace")
        main, counts = count_syscalls(trace(path, cpus, scratch))
        per_unit, calls_by_who = syscalls(name, main, counts, units)
        expected = cfg["programs"][name]["cpu_s"] * 1e9 / PERIOD_NS
        runs = min(MAX_RUNS, max(MIN_RUNS, math.ceil(TARGET_SAMPLES / max(expected, 1))))
        status.update(f"profile: sampling {runs} runs of {name} with perf, beside {runs} "
                      "without")
        plain, profiled, lines = sample(path, runs, cpus, scratch)
        measured = plain * 1e6 / (runs * units)
        samples, exec_pids = parse_script(lines, name)
        total, by_who = breakdown(name, samples, exec_pids, units * runs)
        folded[name] = flame.fold((stack(name, s, exec_pids), 1) for s in samples)
        sampled = sum(total.values())
        out["programs"][name] = {
            "syscalls_per_unit": per_unit,
            "syscalls_per_unit_by_who": calls_by_who,
            "cpu_us_per_unit": total,
            "cpu_us_per_unit_by_who": by_who,
            "sampled_cpu_us_per_unit": sampled,
            "measured_cpu_us_per_unit": measured,
            "timed_cpu_us_per_unit": cfg["programs"][name]["cpu_per_unit_us"],
            "sampled_share_of_measured": sampled / measured,
            "runs": runs,
            "samples": len(samples),
            "profiler_cost": profiled / plain - 1,
        }
    status.done()
    out["elapsed_s"] = time.monotonic() - began
    return out, folded


# charts and words ------------------------------------------------------------

# Not the programs' own blue and red; grey is for everything else.
PALETTE = ["#4e79a7", "#f28e2b", "#59a14f", "#b07aa1", "#edc948", "#76b7b2",
           "#ff9da7", "#9c755f", "#8cd17d", "#d4a6c8", "#86bcb6", "#f1ce63"]
REST = "#bab0ac"


def top_categories(prof, n=6, least=0.03):
    """Each program's n largest categories of at least a small share of it."""
    sums, keep = {}, set()
    for p in prof["programs"].values():
        total = p["sampled_cpu_us_per_unit"] or 1
        ranked = sorted(p["cpu_us_per_unit"].items(), key=lambda kv: -kv[1])
        keep |= {c for c, us in ranked[:n] if us / total >= least}
        for cat, us in ranked:
            sums[cat] = sums.get(cat, 0.0) + us
    return sorted(keep, key=lambda c: -sums[c])


def breakdown_chart(prof, path):
    cats = top_categories(prof)
    rows = []
    for i, name in enumerate(PROGRAMS):
        p = prof["programs"][name]
        values = [p["cpu_us_per_unit"].get(c, 0.0) for c in cats]
        rest = p["sampled_cpu_us_per_unit"] - sum(values)
        label = f"{name}\\n(a {'thread' if name == 'velmit' else 'process'})"
        rows.append((label, values + [max(rest, 0.0)], p["measured_cpu_us_per_unit"]))
    names = cats + ["everything else"]
    data = "$d << EOD\n" + "".join(
        f'"{label}" ' + " ".join(f"{v:.3f}" for v in values) + f" {measured:.3f}\n"
        for label, values, measured in rows) + "EOD\n"
    top = max(max(sum(v), m) for _, v, m in rows)
    # Name the larger pieces on the bars themselves.
    labels = ""
    for x, (_, values, _) in enumerate(rows):
        y = 0.0
        for c, v in zip(names, values):
            if v >= top * 0.025:
                labels += (f"set label {quoted(f'{c} {v:.0f}')} at {x + 0.3},{y + v / 2} "
                           "left front font ',10'\n")
            y += v
    colours = [PALETTE[i % len(PALETTE)] for i in range(len(cats))] + [REST]
    plots = [f"$d using {i + 2}{':xtic(1)' if i == 0 else ''} title {quoted(c)} "
             f"lc rgb '{colours[i]}'" for i, c in enumerate(names)]
    plots.append(f"$d using ($0):{len(names) + 2} with points pt 7 ps 1.4 lc rgb '#000000' "
                 "title 'measured, unprofiled'")
    gnuplot(terminal(820, 520) + data + f"""set output '{path}'
set title 'Where the CPU time of one unit goes, as perf sampled it'
set ylabel 'CPU time per unit (µs)'
set style data histograms
set style histogram rowstacked
set style fill solid 0.9 border rgb '#ffffff'
set boxwidth 0.55
set yrange [0:{top * 1.12:.3f}]
set xrange [-0.6:1.6]
set grid noxtics ytics
set key outside right top vertical invert
set bmargin 4
set termoption noenhanced
{labels}plot {', '.join(plots)}
""", "breakdown chart")


def kind_of(path):
    """A frame's kind from its stack, as stack() builds them: the program and
    who spent it, then the kernel's frames or user space and its function."""
    if len(path) <= 2:
        return "who"
    return "user" if path[2] == "user space" else "kernel"


CAPTIONS = {
    "breakdown.svg": "CPU time per unit by the kernel entry it went through, as perf "
                     "sampled it; the dots are the CPU time measured without a profiler.",
    "flame-velmit.svg": "velmit's sampled stacks: width is CPU time, callers below callees.",
    "flame-drassel.svg": "drassel's sampled stacks: width is CPU time, callers below callees.",
}


def write(prof, folded, folder):
    """profile.json's charts and stacks; returns the file names."""
    files = ["breakdown.svg"]
    breakdown_chart(prof, folder / "breakdown.svg")
    for name in PROGRAMS:
        p = prof["programs"][name]
        (folder / f"{name}.folded").write_text(flame.folded_text(folded[name]))
        units = "threads" if name == "velmit" else "processes"
        (folder / f"flame-{name}.svg").write_text(flame.svg(
            folded[name], f"{name}: where the CPU time of its {units} goes",
            f"{p['samples']} samples of {PERIOD_NS / 1e6:g} ms over {p['runs']} runs, "
            f"{prof['count']} {units} each; "
            "width is CPU time, callers below callees", kind_of))
        files += [f"flame-{name}.svg", f"{name}.folded"]
    return files


def top(d, n):
    return ", ".join(f"{k} {v:.0f} µs" for k, v in list(d.items())[:n])


# What a process's own categories are spent on.
WHY = {"clone": "copying the address space and its page tables",
       "exit_group": "tearing the copied address space down at exit",
       "page faults": "copy-on-write after the fork, page by page",
       "new task start": "a child's first steps",
       "wait4": "collecting the children"}


def signed(share):
    return f"{share:+.0%}".replace("-0%", "+0%")


def words(prof):
    """A few lines of plain words, from the figures."""
    t, p = prof["programs"]["velmit"], prof["programs"]["drassel"]
    tc, pc = t["measured_cpu_us_per_unit"], p["measured_cpu_us_per_unit"]
    diff = {c: p["cpu_us_per_unit"].get(c, 0.0) - t["cpu_us_per_unit"].get(c, 0.0)
            for c in set(p["cpu_us_per_unit"]) | set(t["cpu_us_per_unit"])}
    diff = dict(sorted(diff.items(), key=lambda kv: -kv[1]))
    parts = [f"{c} (+{d:.0f} µs{': ' + WHY[c] if c in WHY else ''})"
             for c, d in list(diff.items())[:3] if d > 0]
    lines = [
        f"profile: a process takes {pc / tc:.1f}x a thread's CPU time, {pc - tc:.0f} µs "
        f"more a unit ({pc:.0f} µs to {tc:.0f} µs); most of the difference is "
        + ", ".join(parts[:-1]) + (" and " if len(parts) > 1 else "") + parts[-1],
        f"a thread's CPU time: {top(t['cpu_us_per_unit'], 4)}; "
        f"a process's: {top(p['cpu_us_per_unit'], 4)}",
    ]
    for unit, program in (("thread", "velmit"), ("process", "drassel")):
        calls = prof["programs"][program]["syscalls_per_unit"]
        once = [f"{c} {calls.get(c, 0):.2f}" for c in ONCE[program]]
        more = [f"{c} {v:.2f}" for c, v in calls.items() if c not in ONCE[program] and v >= 0.5]
        lines.append(f"system calls a {unit}: {sum(calls.values()):.1f} "
                     f"({', '.join(once)}; {', '.join(more)})")
    shares = [prog["sampled_share_of_measured"] for prog in (t, p)]
    verdict = ("within" if all(abs(s - 1) <= WITHIN for s in shares)
               else "NOT within")
    lines.append(
        f"the samples add up to {shares[0]:.0%} of the measured CPU time of velmit and "
        f"{shares[1]:.0%} of drassel's ({verdict} ±{WITHIN:.0%}); perf made the runs' CPU "
        f"time {signed(t['profiler_cost'])} and {signed(p['profiler_cost'])}; {t['samples']} and "
        f"{p['samples']} samples of {prof['period_ns'] / 1e6:g} ms; the profile took "
        f"{prof['elapsed_s']:.0f} s")
    return lines
