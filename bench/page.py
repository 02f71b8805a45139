"""One self-contained HTML page for the results: nothing on it is fetched.

The charts go in inline, as SVG, so that their text stays text; each
chart's ids get a prefix of its own, since gnuplot gives every chart the
same ones.
"""

import html
import re

from . import output
from .build import PROGRAMS

STYLE = """
:root { color-scheme: light; --ink: #1b1b1b; --muted: #5b5b5b; --rule: #d9d9d9;
        --velmit: #1f77b4; --drassel: #d62728; }
* { box-sizing: border-box; }
body { margin: 0 auto; max-width: 62rem; padding: 1rem 1.1rem 3rem; color: var(--ink);
       font: 16px/1.5 system-ui, -apple-system, "Segoe UI", "DejaVu Sans", sans-serif; }
h1 { font-size: 1.6rem; line-height: 1.25; margin: 0.6rem 0 0.8rem; }
h2 { font-size: 1.2rem; margin: 2rem 0 0.6rem; border-bottom: 1px solid var(--rule); }
.answer { font-size: 1.15rem; margin: 0.3rem 0; }
.answer b { font-size: 1.35rem; }
.machine, .note, figcaption, .small { color: var(--muted); }
.note { border-left: 3px solid #e69f00; padding-left: 0.6rem; }
.velmit { color: var(--velmit); font-weight: 600; }
.drassel { color: var(--drassel); font-weight: 600; }
figure { margin: 1.2rem 0; break-inside: avoid; }
figure svg { display: block; width: 100%; height: auto; }
.scroll { overflow-x: auto; max-width: 100%; }
table { border-collapse: collapse; font-variant-numeric: tabular-nums; font-size: 0.92rem; }
th, td { padding: 0.25rem 0.5rem; border-bottom: 1px solid var(--rule); vertical-align: top; }
th { text-align: left; font-weight: 600; }
td.n { text-align: right; white-space: nowrap; }
dl { display: grid; grid-template-columns: max-content minmax(0, 1fr); gap: 0.2rem 1rem; }
dt { color: var(--muted); }
dd { margin: 0; overflow-wrap: anywhere; }
code { font-size: 0.9em; overflow-wrap: anywhere; }
ul { padding-left: 1.2rem; }
@media (max-width: 40rem) {
  body { font-size: 15px; padding: 0.6rem; }
  dl { grid-template-columns: minmax(0, 1fr); }
  dd { margin-bottom: 0.4rem; }
  /* Charts keep a readable size and scroll within themselves. */
  figure { overflow-x: auto; }
  figure svg { width: 40rem; max-width: none; }
}
@media print {
  body { max-width: none; padding: 0; font-size: 11pt; }
  h2 { break-after: avoid; }
  .scroll { overflow: visible; }
}
"""


def esc(text):
    return html.escape(str(text), quote=True)


def inline_svg(svg, prefix, label):
    """An SVG file's text ready to sit in a page beside other charts."""
    svg = re.sub(r"<\?xml[^>]*\?>\s*", "", svg)
    svg = re.sub(r"""\bid=(['"])""", rf"id=\1{prefix}-", svg)
    svg = re.sub(r"""(href=['"])#""", rf"\1#{prefix}-", svg)
    svg = re.sub(r"url\(#", f"url(#{prefix}-", svg)
    return svg.replace("<svg", f'<svg role="img" aria-label="{esc(label)}"', 1)


def figure(svg, prefix, caption):
    return (f"<figure>{inline_svg(svg, prefix, caption)}"
            f"<figcaption>{esc(caption)}</figcaption></figure>")


def document(title, body):
    return (f'<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
            f'<meta name="viewport" content="width=device-width, initial-scale=1">\n'
            f"<title>{esc(title)}</title>\n<style>{STYLE}</style>\n</head>\n<body>\n"
            f"{body}\n</body>\n</html>\n")


def table(head, body, numeric):
    rows = "".join(
        "<tr>" + "".join(f'<td class="n">{esc(c)}</td>' if numeric(i) else
                         f'<td class="{esc(c) if c in PROGRAMS else ""}">{esc(c)}</td>'
                         for i, c in enumerate(r)) + "</tr>\n" for r in body)
    return ('<div class="scroll"><table>\n<thead><tr>' +
            "".join(f"<th>{esc(h)}</th>" for h in head) +
            f"</tr></thead>\n<tbody>\n{rows}</tbody></table></div>")


def ratio_words(r):
    return f"<b>{r['median']:.2f}x</b> ({esc(output.interval_text(r))})"


def machine_line(prov, cpus):
    share = (f"all {cpus} CPUs" if cpus == prov["cpus_online"] > 1
             else f"{output.cpus_text(cpus)} of {prov['cpus_online']}")
    return (f"{prov['cpu_model']}, {share}, "
            f"Linux {prov['kernel']}, {prov['glibc']}, host {prov['hostname']}, "
            f"{prov['started'][:10]}")


def provenance_list(prov):
    commit = prov["commit"] or "unknown"
    if prov["local_changes"]:
        commit += " (with local changes)"
    items = [
        ("commit", f"<code>{esc(commit)}</code>"),
        ("build", esc(f"{prov['build_type']} by {prov['compiler']}")),
    ]
    flags = prov.get("flags", {})
    for what, key in (("compile", "cxx_flags"), ("link", "link")):
        seen = {n: flags[n].get(key, "") for n in PROGRAMS if n in flags}
        if len(set(seen.values())) == 1:
            seen = {"": next(iter(seen.values()))}
        for name, text in seen.items():
            if text:
                items.append((f"{what} {name}".strip(), f"<code>{esc(text)}</code>"))
    for name, digest in prov.get("sha256", {}).items():
        items.append((f"{name} sha256", f"<code>{esc(digest)}</code>"))
    settings = prov.get("settings", {})
    items += [
        ("machine", esc(f"{prov['cpu_model']}; {prov['cpus_usable']} of "
                        f"{prov['cpus_online']} CPUs usable")),
        ("system", esc(f"Linux {prov['kernel']}, {prov['glibc']}, host {prov['hostname']}")),
        ("started", esc(prov["started"])),
        ("load", esc(f"{prov['load_before'][0]:.2f} before, {prov['load_after'][0]:.2f} after "
                     f"(1-minute average)")),
        ("settings", esc(", ".join(f"{k} {v}" for k, v in settings.items()
                                   if v is not None))),
        ("tools", esc("; ".join(v if v.lower().startswith(k.split("_")[0]) else f"{k} {v}"
                                for k, v in prov.get("tools", {}).items()))),
    ]
    return "<dl>\n" + "\n".join(f"<dt>{k}</dt><dd>{v}</dd>" for k, v in items) + "\n</dl>"


HOW_TO_READ = """<ul>
<li><b>Running time</b> is how long each program takes from start to end, the
headline. <b>CPU time</b> is the user and system time of the whole process tree:
the work done. They differ by how much the units overlap on several CPUs; quote
running time for how long a program waits for its units on this machine, CPU
time for how much work a unit is, which carries across CPU counts.</li>
<li>A <b>round</b> is one run of each program, back to back, in alternating
order. The figure is the Hodges-Lehmann estimate over the rounds' ratios and
the interval the Wilcoxon signed-rank 95% interval; about 95 of 100 such
intervals hold the true ratio of this machine at this time.</li>
<li><b>Cost per unit</b> is a run's time over its units, and includes starting
and ending the program; the difference between two counts is what one more
unit costs.</li>
<li><b>Page faults and context switches</b> are the kernel's own accounting of
finished runs: a process's page tables are copied at fork and its first writes
fault page by page, while a thread shares its parent's memory and needs only
its stack.</li>
</ul>"""


def results_page(results, charts, profile=None):
    """The page for one comparison; charts maps file names to SVG text."""
    cfg = results["configs"][results["headline_config"]]
    prov = results["provenance"]
    t, p = (cfg["programs"][n] for n in PROGRAMS)
    parts = [
        "<h1>What a process costs beside a thread</h1>",
        f'<p class="answer">Running time: a <span class="drassel">process</span> costs '
        f'<b>{cfg["ratio"]["median"]:.2f}x</b> a <span class="velmit">thread</span> '
        f'({esc(output.interval_text(cfg["ratio"]))}): '
        f"{p['per_unit_us']:.1f} µs a process, {t['per_unit_us']:.1f} µs a thread.</p>",
        f'<p class="answer">CPU time: a process costs <b>{cfg["cpu_ratio"]["median"]:.2f}x</b> '
        f'a thread ({esc(output.interval_text(cfg["cpu_ratio"]))}): '
        f"{p['cpu_per_unit_us']:.1f} µs a process, {t['cpu_per_unit_us']:.1f} µs "
        f"a thread.</p>",
        f'<p class="machine">{esc(cfg["count"])} units each; '
        f'{esc(machine_line(prov, cfg["cpus"]))}</p>',
        f'<p class="small">{esc(output.ending(cfg, results["settings"]))}</p>',
    ]
    if results.get("busy"):
        parts.append(f'<p class="note">{esc(results["busy"])}</p>')
    if len(results["configs"]) > 1:
        parts.append("<ul>" + "".join(
            f"<li>{esc(c['count'])} units, {esc(output.cpus_text(c['cpus']))}: running time "
            f"{ratio_words(c['ratio'])}, CPU time {ratio_words(c['cpu_ratio'])}</li>"
            for c in results["configs"]) + "</ul>")
    captions = {
        "ratios.svg": "Both ratios with their 95% intervals, for each configuration measured.",
        "runs.svg": "Every timed run: a dot for each, the box from the first to the third quartile.",
        "counts.svg": "Cost per unit against the number of units, both axes logarithmic.",
        "cpus.svg": "Cost per unit on each number of CPUs the programs were pinned to.",
    }
    parts.append("<h2>Charts</h2>")
    for i, (name, svg) in enumerate(charts.items()):
        parts.append(figure(svg, f"c{i}", captions.get(name, name)))
    head, body = output.rows(results["configs"])
    parts += ["<h2>Every configuration</h2>",
              table(head, body, lambda i: head[i] not in ("program", "CPUs"))]
    if results.get("marginal"):
        parts.append("<ul>" + "".join(f"<li>{esc(output.marginal_text(s))}</li>"
                                      for s in results["marginal"]) + "</ul>")
    parts.append(f'<p class="small">{esc(output.where_it_goes(cfg))}</p>')
    if profile:
        parts += ["<h2>Where the cost goes</h2>"] + [
            f"<p>{esc(line)}</p>" for line in profile["lines"]]
        for i, (name, svg) in enumerate(profile["charts"].items()):
            parts.append(figure(svg, f"p{i}", profile["captions"].get(name, name)))
    parts += ["<h2>Where the figure came from</h2>", provenance_list(prov),
              "<h2>How to read this</h2>", HOW_TO_READ]
    return document("velmit and drassel: " + output.answer(cfg, "ratio"), "\n".join(parts))
