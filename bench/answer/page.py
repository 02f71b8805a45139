"""One self-contained HTML page: nothing on it is fetched.

The charts go in inline, as SVG, so that their text stays text: each in a
wide form and, where there is one, a narrow form that a phone shows
instead. Every chart's ids get a prefix of their own, since gnuplot gives
every chart the same ones.
"""

import re
from dataclasses import dataclass

from ..history import words as history_words
from ..kit import tables
from ..kit.tables import esc
from ..kit.text import PAGE_NAMES, cpus_text, listed, size_text
from ..model.axes import SIZES, scanned
from ..model.programs import BASELINE, FIGURES
from ..scan import words as scan_words
from . import words

STYLE = """
:root { color-scheme: light; --ink: #1b1b1b; --muted: #5b5b5b; --rule: #d9d9d9; }
* { box-sizing: border-box; }
body { margin: 0 auto; max-width: 62rem; padding: 1rem 1.1rem 3rem; color: var(--ink);
       font: 16px/1.5 system-ui, -apple-system, "Segoe UI", "DejaVu Sans", sans-serif; }
h1 { font-size: 1.6rem; line-height: 1.25; margin: 0.6rem 0 0.8rem; }
h2 { font-size: 1.2rem; margin: 2rem 0 0.6rem; border-bottom: 1px solid var(--rule); }
.answer { font-size: 1.15rem; margin: 0.3rem 0; }
.answer b { font-size: 1.35rem; }
.todo { font-weight: 600; }
.machine, .note, figcaption, .small { color: var(--muted); }
.note { border-left: 3px solid #e69f00; padding-left: 0.6rem; }
.missing { border-left: 3px solid #d62728; padding-left: 0.6rem; }
figure { margin: 1.2rem 0; break-inside: avoid; }
figure svg { display: block; width: 100%; height: auto; }
figure .narrow { display: none; }
table { border-collapse: collapse; font-variant-numeric: tabular-nums; font-size: 0.92rem; }
th, td { padding: 0.25rem 0.5rem; border-bottom: 1px solid var(--rule); vertical-align: top; }
th { text-align: left; font-weight: 600; }
td.n, th.n { text-align: right; }
td.n, td.k, span.k { white-space: nowrap; }
/* A group's name where it repeats the row above: hidden, and taking no height,
   so that a long one (a point's precision) does not make every row of it tall. */
td.again { visibility: hidden; line-height: 0; }
.nowrap { white-space: nowrap; }
body.wide { max-width: 84rem; }
dl { display: grid; grid-template-columns: max-content minmax(0, 1fr); gap: 0.2rem 1rem; }
dt { color: var(--muted); }
dd { margin: 0; overflow-wrap: anywhere; }
code { font-size: 0.9em; overflow-wrap: anywhere; }
ul { padding-left: 1.2rem; }
@media (max-width: 40rem) {
  body { font-size: 15px; padding: 0.6rem; }
  /* The line of what to do at the body's size, so that the headline after it
     still fits a phone's first screen. */
  .todo { font-size: 1rem; }
  dl { grid-template-columns: minmax(0, 1fr); }
  dd { margin-bottom: 0.4rem; }
  figure .wide:not(:only-child) { display: none; }
  figure .narrow { display: block; }
  /* A row stands as a block of labelled cells. */
  table, thead, tbody, tr, td { display: block; width: 100%; }
  thead { display: none; }
  tr { border-bottom: 1px solid var(--rule); padding: 0.3rem 0; }
  td { border: 0; padding: 0.05rem 0; display: flex; gap: 0.6rem; }
  td::before { content: attr(data-label); color: var(--muted); flex: 0 0 9.5rem; }
  td.n, td.k, span.k { text-align: left; white-space: normal; }
  td.again { visibility: visible; line-height: inherit; }
}
@media print {
  body { max-width: none; padding: 0; font-size: 11pt; }
  h2 { break-after: avoid; }
}
"""


@dataclass
class Chart:
    """A chart on the page: its file, its caption, and its SVG text wide and narrow."""
    name: str
    caption: str
    wide: str
    narrow: str | None = None


def inline_svg(svg, prefix, label):
    """An SVG file's text ready to sit in a page beside other charts."""
    svg = re.sub(r"<\?xml[^>]*\?>\s*", "", svg)
    svg = re.sub(r"<!DOCTYPE[^>]*>\s*", "", svg)
    svg = re.sub(r"""\bid=(['"])""", rf"id=\1{prefix}-", svg)
    svg = re.sub(r"""(href=['"])#""", rf"\1#{prefix}-", svg)
    svg = re.sub(r"url\(#", f"url(#{prefix}-", svg)
    return svg.replace("<svg", f'<svg role="img" aria-label="{esc(label)}"', 1)


def figure(chart, prefix):
    parts = [f'<div class="wide">{inline_svg(chart.wide, prefix + "w", chart.caption)}</div>']
    if chart.narrow:
        parts.append(f'<div class="narrow">'
                     f'{inline_svg(chart.narrow, prefix + "n", chart.caption)}</div>')
    return f"<figure>{''.join(parts)}<figcaption>{esc(chart.caption)}</figcaption></figure>"


def document(title, body, wide=False):
    """wide: a page of a wide table, which takes more of a desktop's width."""
    return (f'<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
            f'<meta name="viewport" content="width=device-width, initial-scale=1">\n'
            f"<title>{esc(title)}</title>\n<style>{STYLE}</style>\n</head>\n"
            f"<body{' class=wide' if wide else ''}>\n{body}\n</body>\n</html>\n")


def missing_note(missing):
    """What could not be made, said where it would have been."""
    if not missing:
        return []
    return ['<p class="missing">Not on this page: ' + esc("; ".join(missing)) + ".</p>"]


def ratio_words(r, named=False):
    est, brackets = words.said(r, named)
    told = "" if words.told(r) else f", not told from {esc(BASELINE.a)}'s cost"
    return f"<b>{est}</b> ({esc(brackets)}){told}"


def machine_line(prov, cpus):
    share = (f"all {cpus} CPUs" if cpus == prov.cpus_online > 1
             else f"{cpus_text(cpus)} of {prov.cpus_online}")
    return (f"{esc(prov.cpu_model)}, {share}, Linux {esc(prov.kernel)}, {esc(prov.glibc)}, "
            f"host {esc(prov.hostname)}, <span class=nowrap>{esc(prov.started[:10])}</span>")


def settings_text(s):
    """The settings as a reader says them, not as a program stores them."""
    def listed(values, text=str):
        return ", ".join(map(text, values))
    parts = [f"precision ±{s.precision:.0%}",
             f"{s.rounds} rounds" if s.rounds else f"at most {s.max_time:g} s a configuration",
             f"{s.runs} run{'s' if s.runs > 1 else ''} of each a round", f"{s.warmup} warm-up",
             f"programs {listed(s.programs)}", f"units {listed(s.counts)}",
             f"CPUs {listed(s.cpus)}"]
    if s.profile:
        parts.append("profiled")
    for a in scanned(s):
        values = getattr(s, a.key)
        parts.append(f"{a.name} {listed(values, size_text)} on "
                     f"{listed(s.pages or ['4k'], PAGE_NAMES.get)}" if a is SIZES or a.at_size
                     else f"{a.name} {listed(values)}")
    if s.like:
        parts.append(f"at the shape of {s.like}")
    if s.server_like:
        parts.append(f"the fork server's server at the shape of {s.server_like}")
    parts.append(f"history {s.history}" if s.history else "no history")
    return "; ".join(parts)


def provenance_list(prov):
    commit = (f"<code>{esc(prov.commit)}</code>" if prov.commit else "unknown") + (
        " (with local changes)" if prov.local_changes else "")
    items = [("commit", commit), ("build", esc(f"{prov.build_type} by {prov.compiler}"))]
    for what, key in (("compile", "cxx_flags"), ("link", "link")):
        seen = {n: f.get(key, "") for n, f in prov.flags.items()}
        if len(set(seen.values())) == 1:
            seen = {"": next(iter(seen.values()))}
        items += [(f"{what} {name}".strip(), f"<code>{esc(text)}</code>")
                  for name, text in seen.items() if text]
    items += [(f"{name} sha256", f"<code>{esc(digest)}</code>")
              for name, digest in prov.sha256.items()]
    items += [
        ("machine", esc(f"{prov.cpu_model}; {prov.cpus_usable} of {prov.cpus_online} "
                        "CPUs usable")),
        ("system", esc(f"Linux {prov.kernel}, {prov.glibc}, host {prov.hostname}")),
        ("started", esc(prov.started)),
        ("load", esc(f"{prov.load_before[0]:.2f} before, {prov.load_after[0]:.2f} after "
                     "(1-minute average)")),
        ("settings", esc(settings_text(prov.settings))),
        ("tools", esc("; ".join(v if v.lower().startswith(k.split("_")[0]) else f"{k} {v}"
                                for k, v in prov.tools.items() if v))),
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


def headline(cfg):
    """The answer lines at the top of the page, as the terminal has them."""
    parts = []
    for fig in FIGURES:
        for p in cfg.lineup().others:
            r = cfg.ratios[p.name].get(fig.key)
            if r is None:
                continue
            est, brackets = words.said(r, named=not parts)
            unit = f'<span style="color:{p.colour}">{esc(p.a)}</span>'
            base = f'<span style="color:{BASELINE.colour}">{esc(BASELINE.a)}</span>'
            said = (f"{unit} costs <b>{est}</b> {base} ({esc(brackets)})" if words.told(r) else
                    f"{unit} is not told from {base}'s cost (<b>{est}</b>, {esc(brackets)})")
            parts.append(f'<p class="answer">{esc(fig.label[0].upper() + fig.label[1:])}: '
                         f"{said}: {esc(words.costs_text(cfg, fig, p))}.</p>")
    return parts


def heading(programs):
    """What a page of these programs (a Lineup) answers."""
    others = programs.others
    return ("What each way to start a unit costs beside a thread" if len(others) > 1
            else f"What {others[0].a} costs beside {BASELINE.a}")


def results_page(results, charts, profile=None, extra=(), missing=()):
    """The page for one comparison.

    charts: Chart for each drawn chart; profile: (lines, charts) when profiled;
    extra: further sections as (title, HTML) that a feature adds; missing:
    what could not be made, in words.
    """
    cfg, prov = results.headline(), results.provenance
    # A --like run came for the shape: its answer and chart come first.
    lead = [c for c in charts if c.name == "like.svg"]
    charts = [c for c in charts if c not in lead]
    parts = [f"<h1>{esc(heading(cfg.lineup()))}</h1>",
             f'<p class="answer todo">{esc(words.what_to_do(results))}</p>',
             *(f"<p>{esc(line)}.</p>" for line in words.server_lines(results))]
    parts += [figure(c, f"l{i}") for i, c in enumerate(lead)]
    if results.like:
        shape = scan_words.like_words(results)[0]
        parts += [f'<p>{esc(shape[0].upper() + shape[1:])}.</p>',
                  "<h2>In a small parent</h2>"]
    parts += [*headline(cfg),
             *(f'<p class="small">{esc(line)}</p>' for line in
               history_words.lines(results) + history_words.point_lines(results)),
             f'<p class="machine">{esc(cfg.count)} units each; '
             f"{machine_line(prov, cfg.cpus)}</p>",
             f'<p class="small">{esc(words.ending(cfg, results.settings))}</p>']
    if results.busy:
        parts.append(f'<p class="note">{esc(results.busy)}</p>')
    parts += missing_note(missing)
    if len(results.configs) > 1:
        parts.append("<ul>" + "".join(
            f"<li>{esc(words.config_text(c))}: "
            f"{words.ratios_text(c.ratios, ratio_words, i == 0, esc)}</li>"
            for i, c in enumerate(results.configs)) + "</ul>")
    if charts:
        parts.append("<h2>Charts</h2>")
        parts += [figure(c, f"c{i}") for i, c in enumerate(charts)]
    parts += [f"<h2>{esc(title)}</h2>\n{body}" for title, body in extra]
    columns = words.run_columns(results.configs)
    parts += ["<h2>Every configuration</h2>",
              tables.html_table(columns, words.run_rows(results.configs))]
    if results.marginal:
        parts.append("<ul>" + "".join(f"<li>{esc(words.marginal_text(s))}</li>"
                                      for s in results.marginal) + "</ul>")
    served = results.server_shape is not None
    parts.append(f'<p class="small">{esc(words.where_it_goes(cfg, served))}</p>')
    if profile:
        lines, profile_charts = profile
        parts += ["<h2>Where the cost goes</h2>"] + [f"<p>{esc(line)}</p>" for line in lines]
        parts += [figure(c, f"p{i}") for i, c in enumerate(profile_charts)]
    parts += ["<h2>Where the figure came from</h2>", provenance_list(prov),
              "<h2>How to read this</h2>", HOW_TO_READ]
    first = cfg.lineup().others[0]
    return document(f"{listed(cfg.lineup().names)}: " + words.answer(cfg, FIGURES[0], first),
                    "\n".join(parts))
