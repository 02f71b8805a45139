"""A straight line through measured points, with 95% intervals: what a unit
of each program costs at none of the parent's memory (or mappings), and
what each GiB (or each 1000 mappings) adds.

Each point comes with its own standard error, from its interval (width
over 3.92), and the line is fitted by weighted least squares. Where more
points than two scatter about the line by more than their errors say, the
errors are scaled up by that much and the interval takes Student's t.
"""

import math
from dataclasses import dataclass

from ..measure import stats
from ..measure.stats import Z
from ..kit.text import GIB
from ..model.programs import FIGURES
from ..model.results import FitLine



@dataclass
class Line:
    intercept: float
    intercept_ci95: tuple
    slope: float
    slope_ci95: tuple


def standard_error(median, ci95):
    """A point's standard error from its 95% interval, on its own scale."""
    if ci95 is None:
        return None
    return (ci95[1] - ci95[0]) / (2 * Z)


def line(xs, ys, errors):
    """y = intercept + slope x through the points; None below two points with
    errors, or with no spread in x."""
    pts = [(x, y, e) for x, y, e in zip(xs, ys, errors) if e is not None and e > 0]
    if len({x for x, _, _ in pts}) < 2:
        return None
    w = [1 / e ** 2 for _, _, e in pts]
    s = sum(w)
    sx = sum(wi * x for wi, (x, _, _) in zip(w, pts))
    sy = sum(wi * y for wi, (_, y, _) in zip(w, pts))
    sxx = sum(wi * x * x for wi, (x, _, _) in zip(w, pts))
    sxy = sum(wi * x * y for wi, (x, y, _) in zip(w, pts))
    d = s * sxx - sx * sx
    slope = (s * sxy - sx * sy) / d
    intercept = (sxx * sy - sx * sxy) / d
    var_i, var_s, q = sxx / d, s / d, Z
    dof = len(pts) - 2
    if dof > 0:
        chi2 = sum(wi * (y - intercept - slope * x) ** 2 for wi, (x, y, _) in zip(w, pts))
        if chi2 / dof > 1:
            var_i, var_s = var_i * chi2 / dof, var_s * chi2 / dof
            q = stats.t_quantile(0.975, dof)
    hi, hs = q * math.sqrt(var_i), q * math.sqrt(var_s)
    return Line(intercept, (intercept - hi, intercept + hi), slope, (slope - hs, slope + hs))


def program_line(points, x, name, figure):
    """A program's line through the points for a figure, as a FitLine, or None."""
    progs = [pt.programs[name] for pt in points]
    ys = [p.per_unit_us[figure] for p in progs]
    errors = [standard_error(y, p.per_unit_ci95.get(figure)) for y, p in zip(ys, progs)]
    fitted = line([x(pt) for pt in points], ys, errors)
    if fitted is None:
        return None
    return FitLine(at_zero_us=fitted.intercept, at_zero_ci95=fitted.intercept_ci95,
                   slope_us=fitted.slope, slope_ci95=fitted.slope_ci95)


def fits(points, x):
    """Every program's line for every figure, {figure: {program: FitLine}}."""
    names = list(points[0].programs) if points else []
    return {fig.key: {n: program_line(points, x, n, fig.key) for n in names}
            for fig in FIGURES}


def size_fits(points):
    """The lines of each page kind scanned, per GiB of the parent."""
    return {pages: fits([pt for pt in points if pt.pages == pages], lambda pt: pt.bytes / GIB)
            for pages in dict.fromkeys(pt.pages for pt in points)}


def mapping_fit(points):
    """The lines per 1000 mappings of the parent."""
    return fits(points, lambda pt: pt.mappings / 1000)
