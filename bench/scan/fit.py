"""A straight line through measured points, with 95% intervals: what a unit
costs at none of the parent's memory (or mappings), and what each GiB (or
each 1000 mappings) adds.

Each point comes with its own standard error, from its interval (width
over 3.92), and the line is fitted by weighted least squares. Where more
points than two scatter about the line by more than their errors say, the
errors are scaled up by that much and the interval takes Student's t.
"""

import math
from dataclasses import dataclass

from ..measure import stats
from ..model.programs import PROCESS, THREAD
from ..model.results import MappingFit, MappingLine, SizeFit, SizeLine

Z = 1.959963984540054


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


def program_line(points, x, name, per_unit):
    """A program's line through the points: per_unit is 'per_unit' or
    'cpu_per_unit', the figure and its interval in each point's programs."""
    progs = [pt.programs[name] for pt in points]
    ys = [getattr(p, f"{per_unit}_us") for p in progs]
    errors = [standard_error(y, getattr(p, f"{per_unit}_ci95")) for y, p in zip(ys, progs)]
    return line([x(pt) for pt in points], ys, errors)


def lines(points, x, per_unit, make, slope_name):
    """The process's and the thread's lines as a record of make (SizeLine or
    MappingLine), or None where either cannot be fitted."""
    p = program_line(points, x, PROCESS.name, per_unit)
    t = program_line(points, x, THREAD.name, per_unit)
    if p is None or t is None:
        return None
    return make(**{"process_us": p.intercept, "process_us_ci95": p.intercept_ci95,
                   f"process_us_{slope_name}": p.slope,
                   f"process_us_{slope_name}_ci95": p.slope_ci95,
                   "thread_us": t.intercept, "thread_us_ci95": t.intercept_ci95,
                   f"thread_us_{slope_name}": t.slope,
                   f"thread_us_{slope_name}_ci95": t.slope_ci95})


def size_fits(points):
    """A SizeFit for each page kind scanned, per GiB of the parent."""
    out = {}
    for pages in dict.fromkeys(pt.pages for pt in points):
        mine = [pt for pt in points if pt.pages == pages]
        out[pages] = SizeFit(*(lines(mine, lambda pt: pt.bytes / 2 ** 30, kind, SizeLine,
                                     "per_gib") for kind in ("per_unit", "cpu_per_unit")))
    return out


def mapping_fit(points):
    """A MappingFit, per 1000 mappings of the parent."""
    return MappingFit(*(lines(points, lambda pt: pt.mappings / 1000, kind, MappingLine,
                              "per_1000_mappings") for kind in ("per_unit", "cpu_per_unit")))
