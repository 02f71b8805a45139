"""Whether a figure holds from one run to the next: runs pooled with two
levels of variation, and a step in a series of runs.

Each run reports a log ratio and its standard error (its 95% interval's
width on the log scale over 3.92). Runs also differ by more than that,
with the machine's state between them, so the runs are pooled by a
random-effects model: the between-run variance by REML, which with a
handful of runs does not fall short as DerSimonian-Laird's does; the
pooled figure's variance by Hartung-Knapp, with Student's t on runs - 1
degrees of freedom. The interval for the figure a next run will report
adds that run's own within-run error, with its normal quantile, since a
run reports it rather than estimates it. bench/tests/test_repeatability.py
checks that it holds a next run's figure 90-98% of the time.

A step is looked for by a permutation test: the largest difference
between the runs before and after any split, against the same for the runs
in random order, so that on a machine that does not change it raises a
false alarm in 5% of series.
"""

import math
import random
from dataclasses import dataclass

from ..measure import stats
from ..measure.stats import Z
from ..model.axes import with_points
from ..model.programs import BASELINE
from ..model.results import PointPooled, Pooled, Repeatability

FALSE_ALARMS = 0.05  # of series with no step, that the detector names one in
PERMUTATIONS = 499
MIN_RUNS_FOR_STEP = 6
MIN_SIDE = 2


@dataclass
class Run:
    """One run's figure: its log ratio and standard error."""
    log: float
    se: float


def run_of(ratio):
    """A Ratio as a Run, or None where it has no interval."""
    if ratio.ci95 is None:
        return None
    lo, hi = ratio.ci95
    return Run(math.log(ratio.median), max((math.log(hi) - math.log(lo)) / (2 * Z), 1e-9))


def between_variance(runs):
    """REML's between-run variance (tau squared), by its fixed-point iteration."""
    k = len(runs)
    if k < 2:
        return 0.0
    mean = sum(r.log for r in runs) / k
    tau2 = max(0.0, sum((r.log - mean) ** 2 for r in runs) / (k - 1)
               - sum(r.se ** 2 for r in runs) / k)
    for _ in range(500):
        w = [1 / (r.se ** 2 + tau2) for r in runs]
        mu = sum(wi * r.log for wi, r in zip(w, runs)) / sum(w)
        new = max(0.0, sum(wi * wi * ((r.log - mu) ** 2 - r.se ** 2) for wi, r in zip(w, runs))
                  / sum(wi * wi for wi in w) + 1 / sum(w))
        if abs(new - tau2) < 1e-15:
            return new
        tau2 = new
    return tau2


@dataclass
class Pool:
    mean: float       # log
    variance: float   # of the mean, Hartung-Knapp's
    tau2: float
    runs: int


def pool(runs):
    """The runs pooled: their mean log ratio and its variance, and tau squared."""
    k = len(runs)
    tau2 = between_variance(runs)
    w = [1 / (r.se ** 2 + tau2) for r in runs]
    mu = sum(wi * r.log for wi, r in zip(w, runs)) / sum(w)
    if k > 1:
        q = sum(wi * (r.log - mu) ** 2 for wi, r in zip(w, runs)) / (k - 1)
        variance = q / sum(w)
    else:
        variance = 1 / sum(w)
    return Pool(mu, variance, tau2, k)


def pooled_interval(p):
    """The pooled figure's 95% interval, as ratios; None for one run."""
    if p.runs < 2:
        return None
    h = stats.t_quantile(0.975, p.runs - 1) * math.sqrt(p.variance)
    return math.exp(p.mean - h), math.exp(p.mean + h)


def prediction_interval(earlier):
    """The 95% interval for the figure a next run will report, from earlier
    runs alone (at least three), as ratios."""
    if len(earlier) < 3:
        return None
    p = pool(earlier)
    own = sum(r.se ** 2 for r in earlier) / len(earlier)  # a next run's within-run error
    t = stats.t_quantile(0.975, p.runs - 1)
    h = math.sqrt(t * t * (p.tau2 + p.variance) + Z * Z * own)
    return math.exp(p.mean - h), math.exp(p.mean + h)


@dataclass
class Step:
    at: int           # the first run after the step
    before: float     # the ratios on either side, pooled plainly
    after: float
    p_value: float


def split_statistic(logs):
    """The largest standardised difference of means before and after a split,
    and where, over splits that leave MIN_SIDE runs on each side."""
    n = len(logs)
    total, total_sq = sum(logs), sum(x * x for x in logs)
    best, where = 0.0, None
    left = left_sq = 0.0
    for k in range(1, n):
        left += logs[k - 1]
        left_sq += logs[k - 1] ** 2
        if k < MIN_SIDE or n - k < MIN_SIDE:
            continue
        a, b = left / k, (total - left) / (n - k)
        within = (left_sq - k * a * a) + (total_sq - left_sq - (n - k) * b * b)
        s2 = max(within / (n - 2), 1e-18)
        t = abs(a - b) / math.sqrt(s2 * (1 / k + 1 / (n - k)))
        if t > best:
            best, where = t, k
    return best, where


def step(logs, seed=0):
    """A step in a series of log ratios, in time order, or None: named only
    where fewer than FALSE_ALARMS of the orders the runs might have come in
    show as large a one."""
    if len(logs) < MIN_RUNS_FOR_STEP:
        return None
    seen, at = split_statistic(logs)
    rng = random.Random(seed)
    shuffled, as_large = list(logs), 0
    for _ in range(PERMUTATIONS):
        rng.shuffle(shuffled)
        as_large += split_statistic(shuffled)[0] >= seen
    p = (as_large + 1) / (PERMUTATIONS + 1)
    if p >= FALSE_ALARMS or at is None:
        return None
    return Step(at, math.exp(sum(logs[:at]) / at), math.exp(sum(logs[at:]) / (len(logs) - at)),
                p)


def pooled(this, earlier):
    """A figure (a Ratio) of this run set among the same figure of earlier runs."""
    mine, theirs = run_of(this), [r for r in map(run_of, earlier) if r]
    if mine is None or not theirs:
        return None
    p = pool(theirs + [mine])
    spread = math.sqrt(between_variance(theirs)) if len(theirs) >= 2 else None
    pi = prediction_interval(theirs)
    return Pooled(runs=p.runs, pooled=math.exp(p.mean), pooled_interval=pooled_interval(p),
                  between_run_sd=spread, prediction_interval=pi,
                  within=None if pi is None else pi[0] <= this.median <= pi[1],
                  last=earlier[-1], apart=apart([this, *earlier]))


def apart(ratios):
    """Whether the intervals of some two of these figures do not meet."""
    spans = [r.ci95 for r in ratios if r.ci95 is not None]
    return bool(spans) and max(lo for lo, _ in spans) > min(hi for _, hi in spans)


def each_ratio(this, earlier):
    """{program: {figure: Pooled}} of this run's ratios (a Ratios dict) set
    among the same ratios of earlier runs (Ratios dicts)."""
    return {name: {key: pooled(r, [e[name][key] for e in earlier
                                   if key in e.get(name, {})])
                   for key, r in figs.items()}
            for name, figs in this.items()}


def point_key(pt, name):
    """A scan point of one program is comparable where the point, its count
    and the baseline's count are the same."""
    return (pt.point, pt.programs[name].count, pt.programs[BASELINE.name].count)


def points_pooled(mine, theirs):
    """Each scan point pooled, program by program, with the same point (and
    counts) of earlier runs."""
    out = []
    for pt in mine:
        pooled_here, seen = {}, set()
        for name, figs in pt.ratios.items():
            same = [q for run in theirs for q in run
                    if name in q.programs and point_key(q, name) == point_key(pt, name)]
            seen.add(len(same))
            pooled_here[name] = {key: pooled(r, [q.ratios[name][key] for q in same
                                                 if key in q.ratios.get(name, {})])
                                 for key, r in figs.items()}
        out.append(PointPooled(point=pt.point, earlier_runs=max(seen, default=0),
                               pooled=pooled_here))
    return out


def machine_text(prov):
    return (f"{prov.cpu_model}, {prov.cpus_online} CPUs, Linux {prov.kernel}, "
            f"machine-id {prov.machine_id or 'unknown'}")


def like_points(run):
    """An earlier run's point at its shape: a Results', or a Summary's."""
    like = getattr(run, "like", None)
    if isinstance(like, list):
        return like
    return like.at_shape() if like else []


def assess(res, earlier):
    """How this run sits among the earlier runs of it (oldest first): each has
    ratios, and its points along each axis, as a Results or a store.Summary."""
    rep = Repeatability(earlier_runs=len(earlier), machine=machine_text(res.provenance),
                        pooled=each_ratio(res.ratios, [r.ratios for r in earlier]))
    scans = {a.key: points_pooled(res.points(a), [r.points(a) or [] for r in earlier])
             for a in with_points(res)}
    rep.scans = scans or None
    if res.like:
        rep.like = points_pooled(res.like.at_shape(), [like_points(r) for r in earlier])
    return rep
