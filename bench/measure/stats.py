"""The ratio of a program's cost over the baseline's, with a 95% interval
that holds.

Each round times every program back to back, and each program beside the
baseline gives one log ratio a round, so that whatever the machine does
between rounds falls on both sides. The
rounds' log ratios are summarised by their Hodges-Lehmann estimate (the
median of all pairwise means) with the Wilcoxon signed-rank interval.

Why that interval: when the two programs' run times carry noise of the same
shape, a round's log ratio is symmetric about the true one, and the
signed-rank interval is then exact for any number of rounds, from 6 on,
without assuming normal noise; it shrugs off outliers that a t interval
would not, and loses little to it when the noise is normal.
"""

import math
import statistics
from functools import lru_cache

from ..model.results import Ratio

LEVEL = 0.95
Z = statistics.NormalDist().inv_cdf(1 - (1 - LEVEL) / 2)  # 1.96: the normal quantile of LEVEL
# Below this many rounds even the widest signed-rank interval (the smallest
# and largest round) holds the true ratio less often than LEVEL.
MIN_ROUNDS_FOR_INTERVAL = 6
# The first look at the precision: fewer rounds tell too little of the spread.
MIN_ROUNDS_TO_STOP = 10
EXACT_UP_TO = 200  # rounds; beyond, the normal approximation is exact enough


@lru_cache(maxsize=None)
def _signed_rank_counts(n):
    """How many of the 2**n sign patterns give each signed-rank sum."""
    if n == 0:
        return (1,)
    prev = _signed_rank_counts(n - 1)
    counts = [0] * (n * (n + 1) // 2 + 1)
    for t, c in enumerate(prev):
        counts[t] += c
        counts[t + n] += c
    return tuple(counts)


@lru_cache(maxsize=None)
def _cutoff(n):
    """c, the largest signed-rank sum with P(T <= c) <= (1 - LEVEL) / 2.

    The interval is then [W(c), W(M - 1 - c)] of the M sorted pairwise
    means, counted from 0; None when even c = 0 is too likely.
    """
    alpha = (1 - LEVEL) / 2
    if n > EXACT_UP_TO:
        m = n * (n + 1) / 2
        sd = math.sqrt(n * (n + 1) * (2 * n + 1) / 24)
        z = statistics.NormalDist().inv_cdf(1 - alpha)
        return max(0, math.floor(m / 2 - 0.5 - z * sd))
    counts = _signed_rank_counts(n)
    total = 2 ** n
    below = 0
    for t, c in enumerate(counts):
        below += c
        if below / total > alpha:
            return t - 1 if t > 0 else None
    return None


def _summary(walsh, n):
    """The Hodges-Lehmann estimate of n values from their sorted pairwise
    means, and the signed-rank 95% interval: (centre, (low, high)), the
    interval None below MIN_ROUNDS_FOR_INTERVAL."""
    mid = len(walsh) // 2
    centre = walsh[mid] if len(walsh) % 2 else (walsh[mid - 1] + walsh[mid]) / 2
    c = _cutoff(n) if n >= MIN_ROUNDS_FOR_INTERVAL else None
    if c is None:
        return centre, None
    return centre, (walsh[c], walsh[len(walsh) - 1 - c])


def location(values):
    """What a figure taken once a round is, over the rounds, on its own scale
    (a slope, a difference): the same estimate and interval as a ratio's,
    (centre, (low, high) or None); exact where a round's figure is symmetric
    about the truth, as a difference of two rounds' drift-sharing points is."""
    n = len(values)
    if n == 0:
        raise ValueError("no rounds")
    walsh = sorted((x + y) / 2 for i, x in enumerate(values) for y in values[i:])
    return _summary(walsh, n)


class LogRatios:
    """The log ratios of the rounds so far, and their estimate.

    Keeps the pairwise means sorted as rounds come, so that the estimate
    after each round costs little even after hundreds of rounds.
    """

    def __init__(self, log_ratios=()):
        self.logs, self.walsh = [], []
        for x in log_ratios:
            self.add(x)

    def add(self, x):
        self.walsh += [(x + y) / 2 for y in self.logs] + [x]
        self.walsh.sort()  # a sorted run and a short tail: linear
        self.logs.append(x)

    def estimate(self):
        """The ratio and its 95% interval, as a Ratio: median (the estimate),
        ci95 ((low, high), or None when there are too few rounds for an
        interval), half_width (the larger distance from the estimate to an
        end, relative to it) and rounds."""
        n = len(self.logs)
        if n == 0:
            raise ValueError("no rounds")
        centre, ci = _summary(self.walsh, n)
        centre = math.exp(centre)
        if ci is None:
            return Ratio(median=centre, ci95=None, half_width=None, rounds=n)
        lo, hi = math.exp(ci[0]), math.exp(ci[1])
        return Ratio(median=centre, ci95=(lo, hi),
                     half_width=max(hi / centre - 1, 1 - lo / centre), rounds=n)


def estimate(log_ratios):
    """LogRatios(log_ratios).estimate(), for rounds already at hand."""
    return LogRatios(log_ratios).estimate()


def quartiles(xs):
    if len(xs) < 2:
        return xs[0], xs[0]
    q = statistics.quantiles(xs, n=4, method="inclusive")
    return q[0], q[2]


class Plan:
    """When the rounds end: a fixed number, or the precision, or the time.

    The precision is looked at only at planned numbers of rounds, each put
    where the last look's interval says the target should be met, with some
    to spare. Looking after every round would stop on the first lucky run
    of rounds whose spread happened to be small, and such intervals hold
    the true ratio less often than they claim.
    """

    GROWTH = 1.5  # at least this many times the rounds between looks
    SPARE = 1.2   # rounds beyond what the last look said were needed
    REACH = 2.0   # at most this many times: an early look's spread is rough

    def __init__(self, precision, rounds=None, max_time=None, fewest=0):
        """fewest: rounds that time alone does not end, such as the fewest that
        give an interval at all."""
        self.precision, self.rounds, self.max_time = precision, rounds, max_time
        self.fewest = fewest
        self.next_look = MIN_ROUNDS_TO_STOP

    @classmethod
    def of(cls, terms):
        return cls(terms.precision, terms.rounds, terms.max_time, terms.fewest)

    def ended(self, intervals, elapsed=0.0, next_round_s=0.0):
        """Why the rounds end now, or None to run another.

        intervals: the Ratio of every figure that must meet the precision.
        """
        n = intervals[0].rounds
        if self.rounds is not None:
            return "rounds" if n >= self.rounds else None
        if n >= self.next_look:
            widths = [i.half_width for i in intervals]
            if None not in widths:
                worst = max(widths)
                if worst <= self.precision:
                    return "precision"
                needed = n * (worst / self.precision) ** 2
                self.next_look = min(max(math.ceil(n * self.GROWTH),
                                         math.ceil(needed * self.SPARE)),
                                     math.ceil(n * self.REACH))
            else:
                self.next_look = math.ceil(n * self.GROWTH)
        if (self.max_time is not None and elapsed + next_round_s > self.max_time
                and n >= self.fewest):
            # Time, not the data, ends the rounds here: the interval may be
            # taken as it stands.
            widths = [i.half_width for i in intervals]
            if None not in widths and max(widths) <= self.precision:
                return "precision"
            return "max-time"
        return None


def _incomplete_beta(a, b, x):
    """The regularised incomplete beta function I_x(a, b), by its continued
    fraction (Lentz's method), as the t distribution needs it."""
    if x <= 0 or x >= 1:
        return 0.0 if x <= 0 else 1.0
    if x > (a + 1) / (a + b + 2):
        return 1 - _incomplete_beta(b, a, 1 - x)
    front = math.exp(math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b)
                     + a * math.log(x) + b * math.log(1 - x)) / a
    tiny = 1e-300
    f, c, d = 1.0, 1.0, 0.0
    for i in range(400):
        m = i // 2
        if i == 0:
            top = 1.0
        elif i % 2 == 0:
            top = m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m))
        else:
            top = -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))
        d = 1 + top * d
        d = 1 / (d if abs(d) > tiny else tiny)
        c = 1 + top / c
        c = c if abs(c) > tiny else tiny
        f *= c * d
        if abs(1 - c * d) < 1e-12:
            break
    return front * (f - 1)


def t_cdf(t, dof):
    x = dof / (dof + t * t)
    tail = 0.5 * _incomplete_beta(dof / 2, 0.5, x)
    return 1 - tail if t > 0 else tail


@lru_cache(maxsize=None)
def t_quantile(p, dof):
    """The p quantile of Student's t with dof degrees of freedom (p > 0.5)."""
    if dof > 1000:
        return statistics.NormalDist().inv_cdf(p)
    lo, hi = 0.0, 1e6
    for _ in range(200):
        mid = (lo + hi) / 2
        lo, hi = (mid, hi) if t_cdf(mid, dof) < p else (lo, mid)
    return (lo + hi) / 2


# Times taken once each (a process's own calls, watched in place), not in
# rounds: their median from the order statistics, and two such samples'
# ratio from every pair.

def median_interval(xs):
    """The median of values taken apart from each other, and its 95%
    interval from their order statistics (exact: the number of values below
    the true median is binomial, n and 1/2), None below
    MIN_ROUNDS_FOR_INTERVAL values."""
    xs = sorted(xs)
    n = len(xs)
    if n == 0:
        raise ValueError("no values")
    mid = statistics.median(xs)
    if n < MIN_ROUNDS_FOR_INTERVAL:
        return mid, None
    # The largest k with P(B <= k - 1) <= (1 - LEVEL) / 2: then x[k-1] .. x[n-k]
    # (1-based ranks k and n - k + 1) hold the median at least LEVEL of the time.
    tail, k, below = (1 - LEVEL) / 2, 0, 0.0
    while k < n // 2:
        below += math.comb(n, k) / 2 ** n
        if below > tail:
            break
        k += 1
    if k == 0:
        return mid, None
    return mid, (xs[k - 1], xs[n - k])


def ratio_of_samples(xs, ys):
    """How many times ys's values xs's are, for two samples of positive times
    taken apart: the Hodges-Lehmann shift of their logs (the median of every
    pair's log ratio) with its Mann-Whitney 95% interval: (ratio, (low,
    high)), the interval None where either has fewer than
    MIN_ROUNDS_FOR_INTERVAL values."""
    lx, ly = [math.log(x) for x in xs], [math.log(y) for y in ys]
    diffs = sorted(a - b for a in lx for b in ly)
    n, m = len(lx), len(ly)
    centre = statistics.median(diffs)
    if min(n, m) < MIN_ROUNDS_FOR_INTERVAL:
        return math.exp(centre), None
    k = math.floor(n * m / 2 - Z * math.sqrt(n * m * (n + m + 1) / 12))
    k = max(k, 0)
    lo, hi = diffs[k], diffs[len(diffs) - 1 - k]
    return math.exp(centre), (math.exp(lo), math.exp(hi))
