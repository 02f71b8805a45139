"""bench/report: several comparisons set side by side.

Reads results.json files (a folder stands for every results.json in it),
from one machine or many, and writes report.html, report.md and
ratios.svg: a row for each result, and where they differ besides the
machine.
"""

import argparse
import itertools
import json
import sys
from pathlib import Path

from . import charts, output, page
from .build import PROGRAMS, ROOT
from .comparison import SCHEMA
from .outdir import Staging
from .output import cpus_text
from .tools import Failure, Parser, Refusal


def parse(argv):
    p = Parser(prog="report", description=__doc__,
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("paths", nargs="+", type=Path, metavar="FILE_OR_FOLDER",
                   help="a results.json, or a folder to take every results.json in")
    p.add_argument("--out", type=Path, default=ROOT / "build" / "report", metavar="DIR",
                   help="where the report goes (default build/report)")
    return p.parse_args(argv)


# What a report reads from each result, as paths into it.
NEEDED = [("schema",), ("count",), ("cpus",), ("ratio", "median"), ("ratio", "ci95"),
          ("cpu_ratio", "median"), ("cpu_ratio", "ci95")] + [
    ("programs", n, k) for n in PROGRAMS for k in ("per_unit_us", "cpu_per_unit_us")] + [
    ("provenance", k) for k in ("commit", "local_changes", "build_type", "compiler",
                                "hostname", "kernel", "glibc", "cpu_model", "cpus_online",
                                "started", "settings", "tools")]


def read(path):
    """One result, or a Refusal that names the file and what is wrong with it."""
    try:
        text = path.read_text()
    except UnicodeDecodeError:
        raise Refusal(f"{path}: not a results.json: not text") from None
    except OSError as e:
        raise Refusal(f"{path}: cannot be read: {e.strerror}") from None
    try:
        data = json.loads(text)
    except json.JSONDecodeError as e:
        raise Refusal(f"{path}: broken JSON: {e.msg} at line {e.lineno}, "
                      f"column {e.colno}") from None
    if not isinstance(data, dict) or "schema" not in data:
        raise Refusal(f"{path}: not a results.json of bench/compare: it has no schema")
    if data["schema"] != SCHEMA:
        raise Refusal(f"{path}: results of schema {data['schema']!r}; this report "
                      f"reads schema {SCHEMA}")
    for keys in NEEDED:
        node = data
        for k in keys:
            if not isinstance(node, dict) or k not in node:
                raise Refusal(f"{path}: not a whole results.json: it lacks "
                              f"{'.'.join(keys)}")
            node = node[k]
    return data


def gather(paths):
    found = []
    for path in paths:
        if path.is_dir():
            files = sorted(path.rglob("results.json"))
            if not files:
                raise Refusal(f"{path}: no results.json in this folder")
            found += files
        elif path.exists():
            found.append(path)
        else:
            raise Refusal(f"{path}: no such file or folder")
    unique = list(dict.fromkeys(p.resolve() for p in found))
    return [(p, read(p)) for p in unique]


def sort_key(item):
    r = item[1]
    p = r["provenance"]
    return (p["cpu_model"], p["hostname"], p["kernel"], r["cpus"], r["count"], p["started"])


def labels(results):
    """A short name for each result: its host and CPUs, and what else tells it apart."""
    provs = [r["provenance"] for r in results]
    parts = [[p["hostname"]] for p in provs]
    if len({p["kernel"] for p in provs}) > 1:
        for part, p in zip(parts, provs):
            part.append(f"Linux {p['kernel']}")
    for part, r in zip(parts, results):
        part.append(cpus_text(r["cpus"]))
    if len({r["count"] for r in results}) > 1:
        for part, r in zip(parts, results):
            part.append(f"{r['count']} units")
    names = [", ".join(p) for p in parts]
    if len(set(names)) < len(names):
        names = [f"{n}, {p['started'][:16].replace('T', ' ')}" for n, p in zip(names, provs)]
    if len(set(names)) < len(names):
        names = [f"{n} ({i + 1})" for i, n in enumerate(names)]
    return names


def interval(r):
    if r["ci95"] is None:
        return f"{r['median']:.2f}x (no interval)"
    lo, hi = r["ci95"]
    return f"{r['median']:.2f}x ({lo:.2f} to {hi:.2f})"


HEAD = ["result", "machine", "kernel", "CPUs", "units", "running time (95% interval)",
        "CPU time (95% interval)", "µs a thread", "µs a process", "commit", "started"]


def row(label, r):
    p = r["provenance"]
    t, d = (r["programs"][n] for n in PROGRAMS)
    commit = (p["commit"] or "unknown")[:12] + ("+" if p["local_changes"] else "")
    return [label, p["cpu_model"], p["kernel"], f"{r['cpus']} of {p['cpus_online']}",
            str(r["count"]), interval(r["ratio"]), interval(r["cpu_ratio"]),
            f"{t['per_unit_us']:.1f}", f"{d['per_unit_us']:.1f}", commit,
            p["started"][:16].replace("T", " ") + " UTC"]


def facts(r):
    """What may differ between results besides the machine itself."""
    p = r["provenance"]
    s = {k: v for k, v in p["settings"].items() if k not in ("build", "out", "cpus")}
    out = {
        "commit": (p["commit"] or "unknown")[:12]
        + (" with local changes" if p["local_changes"] else ""),
        "build": f"{p['build_type']} by {p['compiler']}",
        "glibc": p["glibc"],
        "compile flags": " ".join(sorted({f.get("cxx_flags", "")
                                          for f in p.get("flags", {}).values()})),
    }
    out.update({f"setting {k}": json.dumps(v) for k, v in s.items()})
    out.update({f"tool {k}": v for k, v in p["tools"].items()})
    return out


def differences(names, results):
    lines = []
    all_facts = [facts(r) for r in results]
    for key in dict.fromkeys(k for f in all_facts for k in f):
        values = {}
        for name, f in zip(names, all_facts):
            values.setdefault(f.get(key, "none"), []).append(name)
        if len(values) > 1:
            lines.append(f"{key}: " + "; ".join(f"{v} ({', '.join(n)})"
                                                 for v, n in values.items()))
    return lines


def apart(names, results):
    """Results of one machine and configuration whose intervals do not meet:
    the machine changed between the runs by more than either interval allows."""
    lines = []
    for (na, a), (nb, b) in itertools.combinations(zip(names, results), 2):
        pa, pb = a["provenance"], b["provenance"]
        same = all(pa[k] == pb[k] for k in ("hostname", "cpu_model", "kernel")) and \
            a["cpus"] == b["cpus"] and a["count"] == b["count"]
        if not same:
            continue
        for key, what in (("ratio", "running time"), ("cpu_ratio", "CPU time")):
            ia, ib = a[key]["ci95"], b[key]["ci95"]
            if ia and ib and (ia[0] > ib[1] or ib[0] > ia[1]):
                lines.append(f"{na} and {nb}: {what} {a[key]['median']:.2f}x and "
                             f"{b[key]['median']:.2f}x, intervals apart: the machine changed "
                             "between the runs by more than either interval allows")
    return lines


def markdown(head, body, diffs, sources, moved=()):
    lines = output.markdown_table(
        head, body, lambda h: h in ("CPUs", "units", "µs a thread", "µs a process"))
    lines += ["", "Intervals are 95%; a ratio is what a process costs in threads."]
    if diffs:
        lines += ["", "Besides the machine, these results differ in:", ""]
        lines += [f"- {d}" for d in diffs]
    else:
        lines += ["", "Besides the machine, the results share their commit, build and settings."]
    if moved:
        lines += ["", "One machine, two answers:", ""] + [f"- {m}" for m in moved]
    lines += ["", "From:", ""] + [f"- {s}" for s in sources]
    return "\n".join(lines) + "\n"


def html_page(head, body, diffs, sources, chart, moved=()):
    n = len(body)
    parts = [f"<h1>velmit and drassel: {n} results side by side</h1>",
             '<p class="answer">What a <span class="drassel">process</span> costs beside a '
             '<span class="velmit">thread</span>, in running time and in CPU time, '
             "each with its 95% interval.</p>",
             page.figure(chart, "r0", "Both ratios with their 95% intervals, a row for "
                         "each result."),
             "<h2>The results</h2>",
             page.table(head, body, lambda i: head[i] in ("units", "µs a thread",
                                                          "µs a process")),
             "<h2>Where they differ</h2>"]
    if diffs:
        parts.append("<p>Besides the machine, these results differ in:</p><ul>" + "".join(
            f"<li>{page.esc(d)}</li>" for d in diffs) + "</ul>")
    else:
        parts.append("<p>Besides the machine, the results share their commit, build and "
                     "settings.</p>")
    if moved:
        parts.append("<p>One machine, two answers:</p><ul>" + "".join(
            f"<li>{page.esc(m)}</li>" for m in moved) + "</ul>")
    parts += ["<h2>From</h2><ul>"
              + "".join(f"<li><code>{page.esc(s)}</code></li>" for s in sources) + "</ul>",
              "<h2>How to read this</h2>", page.HOW_TO_READ]
    return page.document(f"velmit and drassel: {n} results side by side", "\n".join(parts))


def report(args):
    items = sorted(gather(args.paths), key=sort_key)
    results = [r for _, r in items]
    names = labels(results)
    body = [row(n, r) for n, r in zip(names, results)]
    diffs = differences(names, results)
    moved = apart(names, results)
    sources = [f"{n}: {p}" for n, (p, _) in zip(names, items)]
    staging = Staging(args.out, ours="report.html", what="a report")
    try:
        folder = staging.path
        charts.ratio_chart(list(zip(names, results)), folder / "ratios.svg",
                           "What a process costs beside a thread, result by result")
        chart = (folder / "ratios.svg").read_text()
        (folder / "report.md").write_text(markdown(HEAD, body, diffs, sources, moved))
        (folder / "report.html").write_text(html_page(HEAD, body, diffs, sources, chart, moved))
        staging.commit()
    finally:
        staging.discard()
    print(*(f"{n}: running time {interval(r['ratio'])}, CPU time {interval(r['cpu_ratio'])}"
            for n, r in zip(names, results)), sep="\n")
    for d in diffs:
        print(f"differ in {d}")
    for m in moved:
        print(m)
    print(f"files: report.html, report.md, ratios.svg in {staging.out}")
    return 0


def main(argv):
    args = parse(argv)
    try:
        return report(args)
    except Refusal as e:
        sys.stderr.write(f"report: {e}\n")
        return 2
    except Failure as e:
        sys.stderr.write(f"report: {e}\n")
        return 1
