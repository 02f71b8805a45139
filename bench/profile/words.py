"""The profile in plain words, from profile.json's figures: each program
beside the baseline, each category said as what it is spent on, for that
program and where it was measured."""

from ..kit.text import cost_text, listed, ratio_text
from ..model.programs import BASELINE

# How close the samples must come to the CPU time of the runs they sampled.
WITHIN = 0.10
# A category a big parent makes mostly something else has grown at least
# this much over its cost in a small parent; below, the small one's words hold.
GROWN = 2.0


def why(prog, category, sized=None, plain=None, served=False):
    """What a program's category is spent on: its words for a small parent,
    or, measured at size (sized, beside the plain profile), its words there
    where the figures show the category grew with the parent; served, where
    --server-like gave its server a shape, its words for that."""
    if served and category in dict(prog.served_spent):
        return dict(prog.served_spent)[category]
    if sized is not None and category in dict(prog.at_size):
        big = sized.cpu_us_per_unit.get(category, 0.0)
        small = plain.cpu_us_per_unit.get(category, 0.0) if plain else 0.0
        if plain is not None and big >= GROWN * small and big > 0:
            return dict(prog.at_size)[category]
    return dict(prog.spent).get(category)


def top(d, n):
    return ", ".join(f"{k} {cost_text(v)}" for k, v in list(d.items())[:n])


def signed(share):
    return f"{share:+.0%}".replace("-0%", "+0%")


def difference(t, p, prog, served=False):
    """What makes a unit of a program differ in CPU time from the baseline's."""
    pc, tc = p.measured_cpu_us_per_unit, t.measured_cpu_us_per_unit
    diff = {c: p.cpu_us_per_unit.get(c, 0.0) - t.cpu_us_per_unit.get(c, 0.0)
            for c in set(p.cpu_us_per_unit) | set(t.cpu_us_per_unit)}
    said = {c: why(prog, c, served=served) for c in diff}
    more = [f"{c} (+{cost_text(d)}{': ' + said[c] if said[c] else ''})"
            for c, d in sorted(diff.items(), key=lambda kv: -kv[1])[:3] if d > 0]
    head = (f"profile: {prog.a} takes {ratio_text(pc / tc)} {BASELINE.a}'s CPU time, "
            f"{cost_text(abs(pc - tc))} {'more' if pc >= tc else 'less'} a unit "
            f"({cost_text(pc)} against {cost_text(tc)})")
    if not more:
        return head + f"; no category costs {prog.a} more than {BASELINE.a}"
    return head + "; most of the difference is " + listed(more)


def samples_line(prof, elapsed=True, of="sampled runs' CPU time"):
    """How close the samples came, what perf cost, and how long it took."""
    names = list(prof.programs)
    shares = [prof.programs[n].sampled_share_of_profiled for n in names]
    verdict = "within" if all(abs(s - 1) <= WITHIN for s in shares) else "NOT within"
    seen = listed([f"{s:.0%} of {n}'s" for n, s in zip(names, shares)])
    costs = " and ".join(signed(prof.programs[n].profiler_cost) for n in names)
    counts = " and ".join(str(prof.programs[n].samples) for n in names)
    return (f"the samples add up to {seen} {of} ({verdict} ±{WITHIN:.0%}); "
            f"perf made the runs' CPU time {costs} against as many unsampled runs; {counts} "
            f"samples of {prof.period_ns / 1e6:g} ms"
            + (f"; the profile took {prof.elapsed_s:.0f} s" if elapsed else ""))


def words(prof, served=False):
    """A few lines of plain words, from the figures; served, with --server-like."""
    t = prof.programs[BASELINE.name]
    progs = prof.lineup()
    lines = [difference(t, prof.programs[p.name], p, served) for p in progs.others]
    lines.append("; ".join(f"{p.a}'s CPU time: {top(prof.programs[p.name].cpu_us_per_unit, 4)}"
                           for p in progs))
    for prog in progs:
        calls = prof.programs[prog.name].syscalls_per_unit
        once = [f"{c} {calls.get(c, 0):.2f}" for c in prog.once]
        more = [f"{c} {v:.2f}" for c, v in calls.items() if c not in prog.once and v >= 0.5]
        # Those made once a unit first, where its entry says which they are.
        parts = "; ".join(", ".join(group) for group in (once, more) if group)
        lines.append(f"system calls {prog.a}: {sum(calls.values()):.1f} ({parts})")
    return lines + [samples_line(prof)]


def where(sized):
    return "at " + sized.point.label()


def sized_words(sized, plain=None, served=False):
    """The profile at the scan's largest size: where a big process's units go,
    each category in the words true of it there (plain: the profile of the
    small parent, which tells what grew)."""
    lines = []
    for p in sized.lineup().others:
        x = sized.programs[p.name]
        small = plain.programs.get(p.name) if plain else None
        parts = []
        for c, v in list(x.cpu_us_per_unit.items())[:4]:
            said = why(p, c, x, small, served)
            parts.append(f"{c} {cost_text(v)}" + (f" ({said})" if said else ""))
        lines.append(f"profile {where(sized)}, in the units' window: {p.a} takes "
                     f"{cost_text(x.profiled_cpu_us_per_unit)} of CPU a unit, most of it "
                     + listed(parts))
    t = sized.programs[BASELINE.name]
    lines.append(f"{BASELINE.a} there: {top(t.cpu_us_per_unit, 4)}; "
                 + samples_line(sized, elapsed=False, of="CPU time in the units' window"))
    return lines
