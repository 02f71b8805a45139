"""The profile in plain words, from profile.json's figures."""

from .model.programs import PROCESS, PROGRAMS, THREAD
from .scan.points import Point

# How close the samples must come to the CPU time of the runs they sampled.
WITHIN = 0.10

# What a process's own categories are spent on.
WHY = {"clone": "copying the address space and its page tables",
       "exit_group": "tearing the copied address space down at exit",
       "page faults": "copy-on-write after the fork, page by page",
       "new task start": "a child's first steps",
       "wait4": "collecting the children"}


def top(d, n):
    return ", ".join(f"{k} {v:.0f} µs" for k, v in list(d.items())[:n])


def signed(share):
    return f"{share:+.0%}".replace("-0%", "+0%")


def listed(parts):
    return ", ".join(parts[:-1]) + (" and " if len(parts) > 1 else "") + parts[-1]


def difference(t, p):
    """What makes a process's CPU time differ from a thread's, in words."""
    pc, tc = p.measured_cpu_us_per_unit, t.measured_cpu_us_per_unit
    diff = {c: p.cpu_us_per_unit.get(c, 0.0) - t.cpu_us_per_unit.get(c, 0.0)
            for c in set(p.cpu_us_per_unit) | set(t.cpu_us_per_unit)}
    more = [f"{c} (+{d:.0f} µs{': ' + WHY[c] if c in WHY else ''})"
            for c, d in sorted(diff.items(), key=lambda kv: -kv[1])[:3] if d > 0]
    head = (f"profile: a {PROCESS.unit} takes {pc / tc:.1f}x a {THREAD.unit}'s CPU time, "
            f"{abs(pc - tc):.0f} µs {'more' if pc >= tc else 'less'} a unit "
            f"({pc:.0f} µs to {tc:.0f} µs)")
    if not more:
        return head + f"; no category costs a {PROCESS.unit} more than a {THREAD.unit}"
    return head + "; most of the difference is " + listed(more)


def words(prof):
    """A few lines of plain words, from the figures."""
    t, p = prof.programs[THREAD.name], prof.programs[PROCESS.name]
    lines = [difference(t, p),
             f"a {THREAD.unit}'s CPU time: {top(t.cpu_us_per_unit, 4)}; "
             f"a {PROCESS.unit}'s: {top(p.cpu_us_per_unit, 4)}"]
    for prog in PROGRAMS:
        calls = prof.programs[prog.name].syscalls_per_unit
        once = [f"{c} {calls.get(c, 0):.2f}" for c in prog.once]
        more = [f"{c} {v:.2f}" for c, v in calls.items() if c not in prog.once and v >= 0.5]
        lines.append(f"system calls a {prog.unit}: {sum(calls.values()):.1f} "
                     f"({', '.join(once)}; {', '.join(more)})")
    shares = [prof.programs[prog.name].sampled_share_of_profiled for prog in PROGRAMS]
    verdict = "within" if all(abs(s - 1) <= WITHIN for s in shares) else "NOT within"
    costs = " and ".join(signed(prof.programs[prog.name].profiler_cost) for prog in PROGRAMS)
    counts = " and ".join(str(prof.programs[prog.name].samples) for prog in PROGRAMS)
    lines.append(
        f"the samples add up to {shares[0]:.0%} of the CPU time of the sampled runs of "
        f"{THREAD.name} and {shares[1]:.0%} of {PROCESS.name}'s ({verdict} ±{WITHIN:.0%}); "
        f"perf made the runs' CPU time {costs} against as many unsampled runs; {counts} "
        f"samples of {prof.period_ns / 1e6:g} ms; the profile took {prof.elapsed_s:.0f} s")
    return lines


def where(sized):
    return "at " + Point(sized.bytes, sized.pages, sized.mappings).label()


def sized_words(sized):
    """The profile at the scan's largest size: where a big process's fork goes."""
    t, p = sized.programs[THREAD.name], sized.programs[PROCESS.name]
    shares = [sized.programs[prog.name].sampled_share_of_profiled for prog in PROGRAMS]
    verdict = "within" if all(abs(s - 1) <= WITHIN for s in shares) else "NOT within"
    parts = [f"{c} {v:.0f} µs" + (f" ({WHY[c]})" if c in WHY else "")
             for c, v in list(p.cpu_us_per_unit.items())[:4]]
    return [f"profile {where(sized)}, in the units' window: a {PROCESS.unit} takes "
            f"{p.profiled_cpu_us_per_unit:.0f} µs of CPU a unit, most of it " + listed(parts),
            f"a {THREAD.unit} there: {top(t.cpu_us_per_unit, 4)}; the samples add up to "
            f"{shares[0]:.0%} and {shares[1]:.0%} of the window's CPU time ({verdict} "
            f"±{WITHIN:.0%})"]
