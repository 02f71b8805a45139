"""How a run sits among the earlier ones, in words: beside the last, the
spread between runs, and whether this run falls where a next run should.

Runs whose intervals do not meet are never said to agree, and two whose
intervals meet are not told apart."""

from ..kit.text import bounds_text, estimate_text, figure_text, meet, ratio_text
from ..model.axes import AXES
from ..model.programs import FIGURES


def agree(p):
    if p.apart:
        return (f"they differ by ±{p.between_run_sd:.1%} beyond their own intervals, and the "
                "intervals of some of them do not meet")
    if p.between_run_sd < 0.0005:
        return "they agree within their own intervals"
    return f"they agree to ±{p.between_run_sd:.1%}"


def placed(value, p):
    """Where this run's figure falls against the interval for a next run."""
    inside = p.within
    return (f"{agree(p)}; this run, {ratio_text(value)}, is " + ("inside" if inside else "OUTSIDE")
            + f" the interval for a next run ({bounds_text(p.prediction_interval)})"
            + ("" if inside else ": the machine or the programs have changed since"))


def beside(now, then):
    """Whether two runs' figures are told apart: their intervals meet or not."""
    if now.ci95 is None or then is None or then.ci95 is None:
        return ""
    return ", not told apart" if meet(now.ci95, then.ci95) else ": the intervals do not meet"


def figures(res):
    """(label, this run's Ratio, its Pooled) of every ratio pooled, the program
    named where the run has more than one set against the baseline."""
    pooled = res.repeatability.pooled
    many = len(pooled) > 1
    out = []
    for name, figs in pooled.items():
        for fig in FIGURES:
            p = figs.get(fig.key)
            if p is not None:
                out.append((f"{name} {fig.label}" if many else fig.label,
                            res.ratios[name][fig.key], p))
    return out


def lines(res):
    """The lines that go under the headline."""
    rep = res.repeatability
    if rep is None or rep.earlier_runs == 0:
        return []
    k = rep.earlier_runs
    pooled = figures(res)
    if not pooled:
        return []
    if k == 1:
        return ["beside the one earlier run of these binaries here: " + "; ".join(
            f"{label} {estimate_text(mine)} now, {estimate_text(p.last)} then"
            + beside(mine, p.last) for label, mine, p in pooled)]
    out = [f"pooled over {pooled[0][2].runs} runs: " + ", ".join(
        f"{label} {figure_text(p.pooled, p.pooled_interval, 'x')}" for label, _, p in pooled)]
    if k == 2:
        return out + ["earlier runs of these binaries here: 2; " + "; ".join(
            f"{label}: {agree(p)}" for label, _, p in pooled)]
    said = [f"{label}: " + placed(mine.median, p) for label, mine, p in pooled]
    return out + [f"earlier runs of these binaries here: {k}; {said[0]}"] + said[1:]


def point_lines(res):
    """Scan points that fall outside their interval for a next run."""
    rep = res.repeatability
    out = []
    for points in ([*(rep.points(a) or [] for a in AXES), rep.like or []]
                   if rep else ()):
        for pp in points:
            for name, figs in pp.pooled.items():
                for fig in FIGURES:
                    p = figs.get(fig.key)
                    if p is not None and p.within is False:
                        out.append(f"{pp.point.label()}: this run's "
                                   f"{name} {fig.label} ratio is OUTSIDE the interval for a next "
                                   f"run ({bounds_text(p.prediction_interval)}), from "
                                   f"{pp.earlier_runs} earlier runs")
    return out


def verdict(res):
    """What --fail-outside makes of this run: "outside", "inside", or why it
    cannot judge (no earlier interval yet, or none of this run's own)."""
    rep = res.repeatability
    if rep is None:
        return "the earlier runs could not be read"
    every = [rep.pooled] + [pp.pooled for a in AXES for pp in rep.points(a) or []] \
        + [pp.pooled for pp in rep.like or []]
    judged = [p.within for pooled in every for figs in pooled.values()
              for p in figs.values() if p is not None and p.within is not None]
    if False in judged:
        return "outside"
    if judged:
        return "inside"
    if all(r.ci95 is None for figs in res.ratios.values() for r in figs.values()):
        return "this run has no interval to set beside the earlier runs (too few rounds)"
    if rep.earlier_runs < 3:
        return (f"{rep.earlier_runs} earlier run{'' if rep.earlier_runs == 1 else 's'} of "
                "these binaries here, and an interval for a next run takes 3")
    return "the earlier runs have no intervals to pool"
