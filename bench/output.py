"""What a person reads: the status line, the table, the answer in words."""

import math
import sys

from .build import DEFAULT_COUNT, PROGRAMS

UNIT = {"velmit": "thread", "drassel": "process"}
LABEL = {"ratio": "running time", "cpu_ratio": "CPU time"}


def say(*lines):
    print(*lines, sep="\n", flush=True)


class Status:
    """One line that updates in place on a terminal; plain lines elsewhere."""

    def __init__(self, stream=sys.stdout):
        self.stream = stream
        self.tty = stream.isatty()
        self.shown = False

    def update(self, text):
        if self.tty:
            self.stream.write("\r\x1b[K" + text)
            self.shown = True
        else:
            self.stream.write(text + "\n")
        self.stream.flush()

    def done(self):
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()
            self.shown = False


def cpus_text(n):
    return f"{n} CPU" + ("" if n == 1 else "s")


def width(interval):
    hw = interval["half_width"]
    if hw is None:
        return "±?"
    # Rounded up, so that a width shown at the target has met it.
    return f"±{math.ceil(round(hw * 1000, 6)) / 10:.1f}%"


def progress(cfg_label, n, rounds, elapsed, wall, cpu, precision):
    count = f"round {n}/{rounds}" if rounds else f"round {n}"
    target = "" if rounds else f" · target ±{precision:.0%}"
    return (f"{cfg_label}{count} · {elapsed:.0f} s · running time {wall['median']:.2f}x "
            f"{width(wall)} · CPU time {cpu['median']:.2f}x {width(cpu)}{target}")


def interval_text(r):
    if r["ci95"] is None:
        return f"too few rounds for an interval: {r['rounds']}, at least 6 needed"
    lo, hi = r["ci95"]
    return f"95% interval {lo:.2f} to {hi:.2f}"


def answer(cfg, key):
    """One labelled headline line: a ratio, its interval, the cost per unit."""
    r = cfg["ratio" if key == "ratio" else "cpu_ratio"]
    field = "per_unit_us" if key == "ratio" else "cpu_per_unit_us"
    t, p = (cfg["programs"][n][field] for n in PROGRAMS)
    return (f"{LABEL[key]}: a process costs {r['median']:.2f}x a thread "
            f"({interval_text(r)}): {t:.1f} µs a thread, {p:.1f} µs a process; "
            f"{cfg['count']} units, {cpus_text(cfg['cpus'])}")


def ending(cfg, settings):
    n = cfg["rounds"]
    widths = f"running time {width(cfg['ratio'])}, CPU time {width(cfg['cpu_ratio'])}"
    how = cfg["ended_by"]
    if how == "rounds":
        return f"precision: {widths} after {n} rounds, as --rounds asked"
    if how == "precision":
        return (f"precision: {widths} after {n} rounds in {cfg['elapsed_s']:.0f} s: "
                f"within the ±{settings['precision']:.0%} target")
    return (f"precision: {widths} after {n} rounds: --max-time {settings['max_time']:g} s "
            f"ran out before the ±{settings['precision']:.0%} target")


def where_it_goes(cfg):
    t, p = cfg["programs"]["velmit"], cfg["programs"]["drassel"]

    def switches(x):
        return x["voluntary_switches_per_unit"] + x["involuntary_switches_per_unit"]

    return (f"where the cost goes, per unit: a process took "
            f"{p['minor_faults_per_unit']:.1f} minor page faults (copying page tables, "
            f"copy-on-write) to a thread's {t['minor_faults_per_unit']:.1f} (its stack), "
            f"and {switches(p):.2f} context switches to {switches(t):.2f}")


def columns(configs):
    """The table's columns; none that only repeats another."""
    counts = {c["count"] for c in configs}
    cols = []
    if len({c["cpus"] for c in configs}) > 1:
        cols.append(("CPUs", lambda c, p: str(c["cpus"])))
    cols.append(("program", lambda c, p: p["name"]))
    if len(counts) > 1:
        cols.append(("units", lambda c, p: str(p["count"])))
    cols += [
        ("median ms", lambda c, p: f"{p['median_s'] * 1e3:.2f}"),
        ("quartiles ms", lambda c, p: f"{p['q1_s'] * 1e3:.1f} to {p['q3_s'] * 1e3:.1f}"),
    ]
    # At 1000 units a run's ms are its µs per unit.
    if counts != {DEFAULT_COUNT}:
        cols.append(("µs/unit", lambda c, p: f"{p['per_unit_us']:.2f}"))
    cols += [
        ("CPU ms", lambda c, p: f"{p['cpu_s'] * 1e3:.1f}"),
        ("faults/unit", lambda c, p: f"{p['minor_faults_per_unit']:.2f}"),
        ("vol cs/unit", lambda c, p: f"{p['voluntary_switches_per_unit']:.2f}"),
        ("invol cs/unit", lambda c, p: f"{p['involuntary_switches_per_unit']:.2f}"),
        ("peak MB", lambda c, p: f"{p['peak_rss_kb'] / 1024:.1f}"),
    ]
    return cols


def rows(configs):
    cols = columns(configs)
    body = []
    for cfg in configs:
        for name in PROGRAMS:
            p = dict(cfg["programs"][name], name=name)
            body.append([f(cfg, p) for _, f in cols])
    return [c for c, _ in cols], body


def table(configs):
    head, body = rows(configs)
    widths = [max(len(h), *(len(r[i]) for r in body)) for i, h in enumerate(head)]
    text_cols = {i for i, h in enumerate(head) if h in ("CPUs", "program")}
    fmt = "  ".join(f"{{:<{w}}}" if i in text_cols else f"{{:>{w}}}"
                    for i, w in enumerate(widths))
    return [fmt.format(*head).rstrip()] + [fmt.format(*r).rstrip() for r in body]


def source_lines(prov):
    """Where the figure came from, in a few lines."""
    commit = (prov["commit"] or "unknown commit")[:12]
    changes = " with local changes" if prov["local_changes"] else ""
    return [
        f"code: commit {commit}{changes}; {prov['build_type']} build by {prov['compiler']}",
        f"machine: {prov['cpu_model']}, {prov['cpus_usable']} of {prov['cpus_online']} CPUs "
        f"usable, Linux {prov['kernel']}, {prov['glibc']}, host {prov['hostname']}",
        f"run: started {prov['started']}, load {prov['load_before'][0]:.2f} before and "
        f"{prov['load_after'][0]:.2f} after; {prov['tools']['hyperfine']}",
    ]


def markdown_table(head, body, numeric):
    """A Markdown table, numeric(column) -> right-aligned."""
    lines = ["| " + " | ".join(head) + " |",
             "|" + "|".join("---:" if numeric(h) else "---" for h in head) + "|"]
    return lines + ["| " + " | ".join(c.replace("|", "\\|") for c in r) + " |" for r in body]


def markdown(results):
    configs = results["configs"]
    head, body = rows(configs)
    lines = markdown_table(head, body, lambda h: h not in ("CPUs", "program"))
    main = configs[results["headline_config"]]
    lines += ["", f"**{answer(main, 'ratio')}**", "", f"**{answer(main, 'cpu_ratio')}**", ""]
    if len(configs) > 1:
        for c in configs:
            lines += [f"- {c['count']} units, {cpus_text(c['cpus'])}: running time "
                      f"{c['ratio']['median']:.2f}x, CPU time {c['cpu_ratio']['median']:.2f}x"]
        lines += [""] + [f"- {marginal_text(s)}" for s in results["marginal"]] + [""]
    lines += [ending(main, results["settings"]), ""]
    if results.get("busy"):
        lines += [f"Note: {results['busy']}.", ""]
    lines += ["Where the figure came from:", ""] + [f"- {l}" for l in source_lines(results["provenance"])]
    return "\n".join(lines) + "\n"


def marginal(configs):
    """What one more unit costs between two counts: start-up cancels out."""
    steps = []
    for cpus in sorted({c["cpus"] for c in configs}):
        row = sorted((c for c in configs if c["cpus"] == cpus), key=lambda c: c["count"])
        for a, b in zip(row, row[1:]):
            step = {"cpus": cpus, "from": a["count"], "to": b["count"]}
            for name in PROGRAMS:
                ta, tb = a["programs"][name]["median_s"], b["programs"][name]["median_s"]
                step[f"{name}_us"] = (tb - ta) / (b["count"] - a["count"]) * 1e6
            steps.append(step)
    return steps


def marginal_text(s):
    return (f"from {s['from']} to {s['to']} units on {cpus_text(s['cpus'])}, one more "
            f"thread cost {s['velmit_us']:.1f} µs, one more process {s['drassel_us']:.1f} µs")
