"""Runs of one machine, configuration and binaries, three or more, read as a
series for each program: the figure pooled over them, how much they differ,
and a step where the figure changed beyond its noise, worded by what the
results record changed between the runs on either side of it."""

import math

from ..kit.text import commit_text, cpus_text, figure_text, ratio_text, started_text
from ..model.programs import FIGURES
from . import pooling
from . import store

# What may differ between two runs of the same binaries and machine, and be
# named beside a step: the results' own record of each.
RECORDED = (
    ("the commit", lambda r: commit_text(r.provenance)),
    ("the host name", lambda r: r.provenance.hostname),
    ("the precision asked", lambda r: f"±{r.settings.precision:.0%}"),
    ("the tools", lambda r: "; ".join(f"{k} {v}" for k, v in r.provenance.tools.items())),
    ("how busy the machine was", lambda r: r.provenance.busy or "quiet"),
)


def groups(rs):
    """Results of one machine, configuration and binaries, three or more: a
    series of runs, oldest first, by their key."""
    by_key = {}
    for r in sorted(rs, key=lambda r: r.provenance.started):
        by_key.setdefault(store.run_key(r), []).append(r)
    return {k: g for k, g in by_key.items() if len(g) >= 3}


def label(runs):
    r = runs[0]
    return f"{r.provenance.hostname}, {cpus_text(r.cpus)}, {r.count} units ({len(runs)} runs)"


def what_changed(before, after):
    """What the results record changed between two runs of one series, in words."""
    changed = [f"{what} ({of(before)} to {of(after)})" for what, of in RECORDED
               if of(before) != of(after)]
    if not changed:
        return ("nothing the results record changed between them (the same binaries, "
                "machine and settings): the machine itself moved")
    return ("the binaries and machine are the same; between them changed "
            + ", ".join(changed))


def step_text(runs, found):
    before, after = runs[found.at - 1], runs[found.at]
    return (f"; it changed between the runs of {started_text(before.provenance)} and "
            f"{started_text(after.provenance)}: {ratio_text(found.before)} before, "
            f"{ratio_text(found.after)} after (p = {found.p_value:.3f}; on a machine that does "
            f"not change, such a step is named in {pooling.FALSE_ALARMS:.0%} of series); "
            + what_changed(before, after))


def series_of(runs):
    """(Program, Figure) pairs the runs of a series share."""
    shared = set.intersection(*({(n, k) for n, figs in r.ratios.items() for k in figs}
                                for r in runs))
    return [(p, fig) for p in runs[-1].lineup().others for fig in FIGURES
            if (p.name, fig.key) in shared]


def lines(found, named):
    """Each series in words: the pooled figure, the spread between runs, and a
    step where the figure changed beyond its noise."""
    out, steps = [], {}
    for key, runs in found.items():
        name = named(label(runs))
        steps[key] = {}
        pairs = series_of(runs)
        many = len({p for p, _ in pairs}) > 1
        for prog, fig in pairs:
            kept = [(r, x) for r, x in ((r, pooling.run_of(r.ratios[prog.name][fig.key]))
                                         for r in runs) if x]
            rs = [x for _, x in kept]
            if len(rs) < 2:
                continue
            p = pooling.pool(rs)
            what = f"{prog.name} {fig.label}" if many else fig.label
            text = (f"{name}: {what} "
                    f"{figure_text(math.exp(p.mean), pooling.pooled_interval(p), 'x')} "
                    "over the runs, which differ by "
                    f"±{math.sqrt(p.tau2):.1%} beyond their own intervals")
            step = pooling.step([x.log for x in rs])
            steps[key][(prog, fig.key)] = step
            if step:
                text += step_text([r for r, _ in kept], step)
            elif len(rs) >= pooling.MIN_RUNS_FOR_STEP:
                text += "; no step beyond its noise"
            out.append(text)
    return out, steps
