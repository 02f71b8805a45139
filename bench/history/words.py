"""How a run sits among the earlier ones, in words: beside the last, the
spread between runs, and whether this run falls where a next run should."""

from ..model.programs import FIGURES, bounds_text, estimate_text, ratio_text
from ..scan.points import Point


def agree(p):
    if p.between_run_sd < 0.0005:
        return "they agree within their own intervals"
    return f"they agree to ±{p.between_run_sd:.1%}"


def placed(value, p):
    """Where this run's figure falls against the interval for a next run."""
    inside = p.within
    return (f"{agree(p)}; this run, {value:.2f}, is " + ("inside" if inside else "OUTSIDE")
            + f" the interval for a next run ({bounds_text(p.prediction_interval)})"
            + ("" if inside else ": the machine or the programs have changed since"))


def lines(res):
    """The lines that go under the headline."""
    rep = res.repeatability
    if rep is None or rep.earlier_runs == 0:
        return []
    k = rep.earlier_runs
    pooled = [(fig, getattr(rep, fig.key)) for fig in FIGURES if getattr(rep, fig.key)]
    if not pooled:
        return []
    if k == 1:
        return ["beside the one earlier run of these binaries here: " + "; ".join(
            f"{fig.label} {estimate_text(getattr(res, fig.key))} now, "
            f"{estimate_text(p.last)} then" for fig, p in pooled)]
    out = [f"pooled over {pooled[0][1].runs} runs: " + ", ".join(
        f"{fig.label} {ratio_text(p.pooled)}" + (
            f" ({bounds_text(p.pooled_interval)})" if p.pooled_interval else "")
        for fig, p in pooled)]
    if k == 2:
        return out + ["earlier runs of these binaries here: 2; " + "; ".join(
            f"{fig.label}: {agree(p)}" for fig, p in pooled)]
    (first, p), rest = pooled[0], pooled[1:]
    return out + [f"earlier runs of these binaries here: {k}; "
                  + placed(getattr(res, first.key).median, p)] + [
        f"{fig.label}: " + placed(getattr(res, fig.key).median, q) for fig, q in rest]


def point_lines(res):
    """Scan points that fall outside their interval for a next run."""
    rep = res.repeatability
    out = []
    for points in (rep.sizes or [], rep.mappings or []) if rep else ():
        for pp in points:
            for fig in FIGURES:
                p = getattr(pp, fig.key)
                if p is not None and p.within is False:
                    label = Point(pp.bytes, pp.pages, pp.mappings).label()
                    out.append(f"{label}: this run's {fig.label} ratio is OUTSIDE the interval "
                               f"for a next run ({bounds_text(p.prediction_interval)}), from "
                               f"{pp.earlier_runs} earlier runs")
    return out


def verdict(res):
    """What --fail-outside makes of this run: "outside", "inside", or why it
    cannot judge (no earlier interval yet, or none of this run's own)."""
    rep = res.repeatability
    if rep is None:
        return "the earlier runs could not be read"
    pooled = [getattr(rep, fig.key) for fig in FIGURES] + [
        getattr(pp, fig.key) for pp in (rep.sizes or []) + (rep.mappings or [])
        for fig in FIGURES]
    judged = [p.within for p in pooled if p is not None and p.within is not None]
    if False in judged:
        return "outside"
    if judged:
        return "inside"
    if all(getattr(res, fig.key).ci95 is None for fig in FIGURES):
        return "this run has no interval to set beside the earlier runs (too few rounds)"
    if rep.earlier_runs < 3:
        return (f"{rep.earlier_runs} earlier run{'' if rep.earlier_runs == 1 else 's'} of "
                "these binaries here, and an interval for a next run takes 3")
    return "the earlier runs have no intervals to pool"
