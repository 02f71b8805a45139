"""Runs of one machine, configuration and binaries, three or more, read as a
series: the figure pooled over them, how much they differ, and a step
where the figure changed beyond its noise."""

import math

from . import store as history
from . import pooling as repeatability
from ..model.programs import FIGURES, bounds_text, cpus_text, ratio_text
from ..answer.words import commit_text, started_text


def groups(rs):
    """Results of one machine, configuration and binaries, three or more: a
    series of runs, oldest first, by their key."""
    by_key = {}
    for r in sorted(rs, key=lambda r: r.provenance.started):
        by_key.setdefault(history.run_key(r), []).append(r)
    return {k: g for k, g in by_key.items() if len(g) >= 3}


def label(runs):
    r = runs[0]
    return f"{r.provenance.hostname}, {cpus_text(r.cpus)}, {r.count} units ({len(runs)} runs)"


def lines(found, named):
    """Each series in words: the pooled figure, the spread between runs, and a
    step where the figure changed beyond its noise."""
    lines, steps = [], {}
    for key, runs in found.items():
        name = named(label(runs))
        steps[key] = {}
        for fig in FIGURES:
            rs = [repeatability.run_of(getattr(r, fig.key)) for r in runs]
            rs = [x for x in rs if x]
            if len(rs) < 2:
                continue
            p = repeatability.pool(rs)
            text = (f"{name}: {fig.label} {ratio_text(math.exp(p.mean))} "
                    f"({bounds_text(repeatability.pooled_interval(p))}) over the runs, which "
                    "differ by "
                    f"±{math.sqrt(p.tau2):.1%} beyond their own intervals")
            found = repeatability.step([x.log for x in rs])
            steps[key][fig.key] = found
            if found:
                after = runs[found.at]
                text += (f"; it changed at commit {commit_text(after.provenance, short=True)} "
                         f"({started_text(after.provenance)}): {ratio_text(found.before)} "
                         f"before, {ratio_text(found.after)} after (p = {found.p_value:.3f}; "
                         f"on a machine that does not change, such a step is named in "
                         f"{repeatability.FALSE_ALARMS:.0%} of series)")
            elif len(rs) >= repeatability.MIN_RUNS_FOR_STEP:
                text += "; no step beyond its noise"
            lines.append(text)
    return lines, steps
