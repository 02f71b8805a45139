"""A straight line through a scan's points, with 95% intervals: what a unit
of each program costs at none of an axis (model/axes.py), what each of its
steps adds, the slope between each two neighbouring points, and how much it
changes at each point between.

Every point of a scan is measured in every round, so each round gives a
line of its own through its points (least squares), a slope between each
two of them and a bend at each point between two others; each is then
summarised over the rounds with the ratios' estimate and interval
(measure/stats.py). Whatever the machine did in a round falls on all its
points, and what they share cancels in their differences; and the
middle point that two neighbouring slopes share, with opposite signs,
stays in their difference with its own weight.
"""

from ..measure import stats
from ..model.programs import FIGURES
from ..model.results import Bend, FitLine, PairSlope


def least_squares(xs, ys):
    """The intercept and slope of the straight line nearest the points."""
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    slope = (sum((x - mx) * (y - my) for x, y in zip(xs, ys))
             / sum((x - mx) ** 2 for x in xs))
    return my - slope * mx, slope


def paired_line(xs, rounds):
    """The line through points measured in the same rounds, as a FitLine:
    rounds holds each round's ys at xs (distinct). None below two points."""
    if len(xs) < 2 or not rounds:
        return None
    order = sorted(range(len(xs)), key=lambda i: xs[i])
    xs = [xs[i] for i in order]
    rounds = [[ys[i] for i in order] for ys in rounds]
    lines = [least_squares(xs, ys) for ys in rounds]
    at_zero = stats.location([a for a, _ in lines])
    slope = stats.location([b for _, b in lines])
    steps = [[(ys[j + 1] - ys[j]) / (xs[j + 1] - xs[j]) for j in range(len(xs) - 1)]
             for ys in rounds]
    pairs = [PairSlope(xs[j], xs[j + 1], *stats.location([s[j] for s in steps]))
             for j in range(len(xs) - 1)]
    bends = [Bend(xs[j], *stats.location([s[j] - s[j - 1] for s in steps]))
             for j in range(1, len(xs) - 1)]
    return FitLine(at_zero=at_zero[0], at_zero_ci95=at_zero[1], slope=slope[0],
                   slope_ci95=slope[1], pairs=pairs, bends=bends, rounds=len(rounds))


def program_line(points, x, name, fig):
    """A program's line through the points for a Figure, from each round's
    figure a unit at each point, in its unit, as a FitLine, or None."""
    per_round = [[fig.a_unit(v, pt.programs[name].count)
                  for v in pt.programs[name].windows[fig.key]] for pt in points]
    rounds = min((len(r) for r in per_round), default=0)
    return paired_line([x(pt) for pt in points],
                       [[r[k] for r in per_round] for k in range(rounds)])


def fits(points, x):
    """Every program's line for every figure, {figure: {program: FitLine}}."""
    names = list(points[0].programs) if points else []
    return {fig.key: {n: program_line(points, x, n, fig) for n in names}
            for fig in FIGURES}


def axis_fit(axis, points):
    """The lines along an axis, per its step, by page kind: {page kind:
    {figure: {program: FitLine}}}, 4k alone on an axis other than a size's
    or one at a size's (a writing parent's)."""
    def x(pt):
        return axis.value(pt.point) / axis.step
    return {pages: fits([pt for pt in points if pt.point.pages == pages], x)
            for pages in dict.fromkeys(pt.point.pages for pt in points)}

