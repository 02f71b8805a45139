"""Older results files read into the newest layout, as plain JSON values.

Version 2 measured two programs, velmit and drassel, and named their
figures in its fields (`per_unit_us`, `cpu_per_unit_us`, `ratio`,
`cpu_ratio`, `process_us_per_gib`...); version 3 keeps every figure by
program and figure. Version 4 measures a scan's points in the same
rounds: its lines come with the slope between each two points and how
they bend, which a version 3 file lacks (they stay empty), and a line's
intervals may be null. Version 5 names no unit in a field (`per_unit_us`,
`slope_us`, `rounds_s`...): each figure's values are in its own unit, as
its entry says, and what one more unit costs is kept by figure too.
Version 6 holds a scan by axis, under `scans`: each axis's points and its
lines, by page kind (4k alone but for a size's), which versions 2 to 5
kept in a list and a fit of each axis's own at the top (`sizes` and
`size_fit`, `mappings` and `mapping_fit`, `fds` and `fd_fit`), and the
history's pooled points the same way. Each step takes a file's data and
gives it back a version later, so that old runs report and pool with new
ones.
"""

import statistics

OLD = ("velmit", "drassel")  # the programs of a version 2 file, the baseline first
FIGURES = {"running": "ratio", "cpu": "cpu_ratio"}  # each figure and its old ratio field


def _ratios(obj, fields=FIGURES):
    """{'drassel': {figure: obj[old field]}}, the figures it has."""
    return {"drassel": {fig: obj[old] for fig, old in fields.items() if obj.get(old)}}


def _program_runs(p, runs):
    """A program's runs; a round's running time is the median of its runs."""
    times = p["runs_s"]
    per_round = [statistics.median(times[i:i + runs]) for i in range(0, len(times), runs)]
    out = {k: v for k, v in p.items()
           if k not in ("per_unit_us", "cpu_per_unit_us", "cpu_s", "round_cpu_s")}
    out["per_unit_us"] = {"running": p["per_unit_us"], "cpu": p["cpu_per_unit_us"]}
    out["rounds_s"] = {"running": per_round, "cpu": p["round_cpu_s"]}
    return out


def _config(c, runs):
    out = dict(c, programs={n: _program_runs(p, runs) for n, p in c["programs"].items()},
               ratios=_ratios(c))
    logs = c["round_log_ratios"]
    out["round_log_ratios"] = {"drassel": {"running": logs["running"], "cpu": logs["cpu"]}}
    return out


def _point(pt):
    out = {k: v for k, v in pt.items() if k not in ("ratio", "cpu_ratio", "whole_ratio",
                                                    "whole_cpu_ratio", "count")}
    out["ratios"] = _ratios(pt)
    if pt.get("whole_ratio"):
        out["whole_ratios"] = _ratios(pt, {"running": "whole_ratio", "cpu": "whole_cpu_ratio"})
    out["programs"] = {n: {
        "count": p["count"], "whole_s": p["whole_s"], "setup_s": p["setup_s"],
        "huge_share": p["huge_share"], "maps": p["maps"],
        "per_unit_us": {"running": p["per_unit_us"], "cpu": p["cpu_per_unit_us"]},
        "per_unit_ci95": {"running": p["per_unit_ci95"], "cpu": p["cpu_per_unit_ci95"]},
        "windows_s": {"running": p["windows_s"], "cpu": p["window_cpu_s"]},
    } for n, p in pt["programs"].items()}
    return out


def _fits(fit, slope):
    """A version 2 fit (running and cpu, each with process_* and thread_*
    fields) as {figure: {program: line}}."""
    def line(old, who):
        if old is None:
            return None
        return {"at_zero_us": old[f"{who}_us"], "at_zero_ci95": old[f"{who}_us_ci95"],
                "slope_us": old[f"{who}_us_{slope}"],
                "slope_ci95": old[f"{who}_us_{slope}_ci95"]}
    return {fig: {"drassel": line(fit.get(fig), "process"),
                  "velmit": line(fit.get(fig), "thread")} for fig in FIGURES}


def _pooled(rep):
    out = {k: v for k, v in rep.items() if k not in ("ratio", "cpu_ratio", "sizes", "mappings")}
    out["pooled"] = {"drassel": {fig: rep.get(old) for fig, old in FIGURES.items()}}
    for kind in ("sizes", "mappings"):
        if rep.get(kind) is not None:
            out[kind] = [dict({k: v for k, v in pp.items() if k not in ("ratio", "cpu_ratio")},
                              pooled={"drassel": {fig: pp.get(old)
                                                  for fig, old in FIGURES.items()}})
                         for pp in rep[kind]]
    return out


def results(data):
    """An older results.json as the newest version."""
    if data["schema"] == 2:
        data = results_3(data)
    if data["schema"] < 5:
        data = results_5(data)
    return results_6(data)


# Each axis's list of points and its fit in version 5, by the axis's key;
# whether the fit was by page kind.
SCANS_5 = {"sizes": ("sizes", "size_fit", True), "mappings": ("mappings", "mapping_fit", False),
           "fds": ("fds", "fd_fit", False)}


def results_6(data):
    """A version 5 results.json as version 6: its scans by axis."""
    moved = {k for held in SCANS_5.values() for k in held[:2]}
    out = dict({k: v for k, v in data.items() if k not in moved}, schema=6)
    scans = {}
    for key, (points, fit, by_pages) in SCANS_5.items():
        if data.get(points) is None:
            continue
        fits = data.get(fit)
        scans[key] = {"points": data[points],
                      "fits": (fits or {}) if by_pages else ({"4k": fits} if fits else {})}
    if scans:
        out["scans"] = scans
    rep = data.get("repeatability")
    if rep is not None:
        pooled = {key: rep[key] for key in SCANS_5 if rep.get(key) is not None}
        out["repeatability"] = dict({k: v for k, v in rep.items() if k not in SCANS_5},
                                    **({"scans": pooled} if pooled else {}))
    return out


def _renamed(d, names):
    """A dict with some keys renamed, in their places; None stays None."""
    return None if d is None else {names.get(k, k): v for k, v in d.items()}


RUNS_5 = {"per_unit_us": "per_unit", "rounds_s": "per_round"}
POINT_5 = {"per_unit_us": "per_unit", "windows_s": "windows"}
LINE_5 = {"at_zero_us": "at_zero", "slope_us": "slope"}


def _line_5(line):
    if line is None:
        return None
    out = _renamed(line, LINE_5)
    if "pairs" in line:
        out["pairs"] = [_renamed(p, {"slope_us": "slope"}) for p in line["pairs"]]
    if "bends" in line:
        out["bends"] = [_renamed(b, {"bend_us": "bend"}) for b in line["bends"]]
    return out


def _fits_5(fits):
    """{figure: {program: line}} with its lines' fields renamed."""
    return {fig: {n: _line_5(line) for n, line in lines.items()} for fig, lines in fits.items()}


def results_5(data):
    """A version 3 or 4 results.json as version 5."""
    out = dict(data, schema=5)

    def runs(programs):
        return {n: _renamed(p, RUNS_5) for n, p in programs.items()}
    out["programs"] = runs(data["programs"])
    out["configs"] = [dict(c, programs=runs(c["programs"])) for c in data["configs"]]
    # What one more unit costs was running time alone.
    out["marginal"] = [dict({k: v for k, v in m.items() if k not in ("per_unit_us",
                                                                     "per_unit_ci95")},
                            per_unit={n: {"running": v} for n, v in m["per_unit_us"].items()},
                            per_unit_ci95={n: {"running": ci}
                                           for n, ci in m.get("per_unit_ci95", {}).items()})
                       for m in data["marginal"]]
    for kind in ("sizes", "mappings"):
        if data.get(kind) is not None:
            out[kind] = [dict(pt, programs={n: _renamed(p, POINT_5)
                                            for n, p in pt["programs"].items()})
                         for pt in data[kind]]
    if data.get("size_fit") is not None:
        out["size_fit"] = {pages: _fits_5(fit) for pages, fit in data["size_fit"].items()}
    if data.get("mapping_fit") is not None:
        out["mapping_fit"] = _fits_5(data["mapping_fit"])
    return out


def results_3(data):
    """A version 2 results.json as version 3."""
    out = dict(data, schema=3)
    runs = data["settings"]["runs"]
    out["programs"] = {n: _program_runs(p, runs) for n, p in data["programs"].items()}
    out["ratios"] = _ratios(data)
    out["configs"] = [_config(c, runs) for c in data["configs"]]
    out["marginal"] = [{"cpus": m["cpus"], "from": m["from"], "to": m["to"],
                        "per_unit_us": {"velmit": m["velmit_us"], "drassel": m["drassel_us"]}}
                       for m in data["marginal"]]
    out["settings"] = dict(data["settings"], programs=list(OLD))
    out["provenance"] = dict(data["provenance"],
                             settings=dict(data["provenance"]["settings"], programs=list(OLD)))
    for kind in ("sizes", "mappings"):
        if data.get(kind) is not None:
            out[kind] = [_point(pt) for pt in data[kind]]
    if data.get("size_fit") is not None:
        out["size_fit"] = {pages: _fits(fit, "per_gib") for pages, fit in data["size_fit"].items()}
    if data.get("mapping_fit") is not None:
        out["mapping_fit"] = _fits(data["mapping_fit"], "per_1000_mappings")
    if data.get("repeatability") is not None:
        out["repeatability"] = _pooled(data["repeatability"])
    return out


def profile(data):
    """An older profile.json as the newest version: the same layout."""
    return dict(data, schema=6)
