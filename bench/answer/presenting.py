"""Everything drawn or worded from saved results, each piece on its own.

The results are saved before any of this runs. A chart, the profile's
words or the page that cannot be made is named and left out; everything
else is still made, and no file is left half-written.
"""

from ..profile import words as profile_words
from ..kit import tables
from ..kit.gnuplot import NARROW, WIDE
from ..kit.tools import Failure
from ..profile import charts as profile_charts
from ..profile import flame
from ..scan import charts as scan_charts
from ..model.axes import AXES, with_points
from ..scan import words as scan_words
from . import charts, page

CAPTIONS = {
    "ratios.svg": "Every ratio with its 95% interval, for each configuration measured.",
    "runs.svg": "Every timed run: a dot for each, the box from the first to the third quartile.",
    "counts.svg": "Cost per unit against the number of units, both axes logarithmic.",
    "cpus.svg": "Cost per unit on each number of CPUs the programs were pinned to.",
    "sizes.svg": "CPU time of one unit in the units' window as the parent holds more memory "
                 f"({', '.join('or ' + a.name for a in AXES[1:])}), both axes logarithmic, "
                 "each point with its 95% interval and each program's fitted line dotted "
                 "beneath; 0 stands left of the break in the axis.",
    "like.svg": "CPU time of one unit in the units' window of each way, at 0 bytes and at "
                "the shape's replica in the same rounds, each with its 95% interval; the "
                "x axis logarithmic.",
}
WHAT = {"ratios.svg": "ratio chart", "runs.svg": "runs chart", "counts.svg": "counts chart",
        "cpus.svg": "CPUs chart", "sizes.svg": "sizes chart",
        "breakdown.svg": "profile's breakdown chart", "like.svg": "shape's chart"}


PROFILE_CHARTS = ("breakdown.svg", "breakdown-size.svg")


def drawn_files(programs):
    """Every file drawn from saved results, by name: the charts and the page."""
    return ({"results.html", *CAPTIONS, *PROFILE_CHARTS}
            | {f"flame-{name}.svg" for name in programs})


def run_files(programs):
    """Every file a comparison writes into --out, by name."""
    return (drawn_files(programs) | {"results.json", "results.md", "profile.json"}
            | {f"{name}{size}.folded" for name in programs for size in ("", "-size")})


class Presenter:
    """Makes each piece in turn into an output folder, keeping what failed."""

    def __init__(self, out):
        self.out, self.files, self.problems = out, [], []
        self.charts = {}  # file name -> page.Chart, of those drawn
        self.profile_lines = []

    def attempt(self, what, make, verb="made"):
        try:
            return make()
        except Failure as e:
            why = str(e)
        except OSError as e:
            why = e.strerror or str(e)
        except Exception as e:  # a fault in one piece must not cost the others
            why = f"{type(e).__name__}: {e}"
        self.problems.append((what, verb, why))
        return None

    def write(self, name, what, make, verb="made"):
        """Writes a file whose content make() gives; True when it was written."""
        content = self.attempt(what, make, verb)
        if content is None or not self.attempt(
                what, lambda: self.out.write(name, content) or True, "written"):
            self.out.remove(name)
            return False
        self.files.append(name)
        return True

    def chart(self, name, draw, caption, what=None):
        """A chart drawn wide into its file, and narrow for the page's phones."""
        what = what or WHAT.get(name, name)
        wide = self.attempt(what, lambda: draw(WIDE), "drawn")
        if wide is None or not self.write(name, what, lambda: wide, "written"):
            return None
        narrow = self.attempt(f"narrow {what}", lambda: draw(NARROW), "drawn")
        self.charts[name] = page.Chart(name, caption, wide, narrow)
        return self.charts[name]

    def missing(self):
        return [f"the {what} ({why})" for what, _, why in self.problems]

    def line(self):
        return problems_text(self.problems)


def problems_text(problems):
    """(what, verb, why) of each piece that failed, in one line."""
    return "; ".join(f"the {what} could not be {verb}: {why}" for what, verb, why in problems)


def run_charts(results):
    """The charts a run's results call for: (file, how to draw it)."""
    configs = results.configs
    rows = [(charts.config_label(c, configs), c) for c in configs]
    heading = page.heading(results.lineup())
    out = [("like.svg", lambda layout: charts.like_chart(results.like, layout))
           ] if results.like else []
    out += [("ratios.svg", lambda layout: charts.ratio_chart(rows, heading, layout)),
           ("runs.svg", lambda layout: charts.runs_chart(configs, layout))]
    if len({c.count for c in configs}) > 1:
        out.append(("counts.svg", lambda layout: charts.counts_chart(configs, layout)))
    if len({c.cpus for c in configs}) > 1:
        out.append(("cpus.svg", lambda layout: charts.cpus_chart(configs, layout)))
    if with_points(results):
        out.append(("sizes.svg", lambda layout: scan_charts.sizes_chart(results, layout)))
    return out


def profile_pieces(p, prof, folded, served=False):
    """The profile's words, its breakdown charts and its flame graphs; served,
    with --server-like."""
    lines = p.attempt("profile's words", lambda: profile_words.words(prof, served)) or []
    drawn = []
    colours = profile_charts.run_colours(prof)
    chart = p.chart("breakdown.svg", lambda layout: profile_charts.breakdown_chart(
        prof, layout, colours=colours),
                    profile_charts.CAPTIONS["breakdown.svg"])
    if chart:
        drawn.append(chart)
    if prof.sized:
        lines += p.attempt("sized profile's words",
                           lambda: profile_words.sized_words(prof.sized, prof, served)) or []
        chart = p.chart("breakdown-size.svg", lambda layout: profile_charts.breakdown_chart(
            prof.sized, layout, profile_words.where(prof.sized), colours),
            profile_charts.CAPTIONS["breakdown-size.svg"], "sized profile's breakdown chart")
        if chart:
            drawn.append(chart)
    for prog in prof.lineup():
        stacks = (folded or {}).get(prog.name)
        if stacks is None:
            continue
        chart = p.chart(f"flame-{prog.name}.svg", lambda layout, prog=prog, stacks=stacks:
                        profile_charts.flame_graph(prof, prog, stacks, layout),
                        profile_charts.flame_caption(prog),
                        f"flame graph of {prog.name}")
        if chart:
            drawn.append(chart)
    return lines, drawn


def present(results, out, profile=None, folded=None):
    """Every chart, the profile's pieces and the page, from saved results.

    Returns the Presenter: the files made, what could not be made, and the
    profile's words (for the terminal)."""
    p = Presenter(out)
    drawn = [c for c in (p.chart(name, draw, CAPTIONS[name])
                         for name, draw in run_charts(results)) if c]
    section = profile_pieces(p, profile, folded, results.server_shape is not None) \
        if profile else None
    if section:
        p.profile_lines = section[0]
    extra = p.attempt("scan's words", lambda: scan_section(results)) or []
    p.write("results.html", "page", lambda: page.results_page(
        results, drawn, section, extra=extra, missing=p.missing()))
    return p


def scan_section(results):
    """The scan on the page: what it comes to, and each point."""
    if not (with_points(results) or results.like):
        return []
    body = "".join(f"<p>{tables.esc(line)}</p>" for line in scan_words.summary(results))
    precision = results.settings.precision
    for title, points in scan_words.tables_of(results):
        if points:
            body += (f"<p class=small>{title.capitalize()}, per unit in the units' window:</p>"
                     + tables.html_table(scan_words.columns(points, precision),
                                         scan_words.rows(points)))
    if results.stopped:
        body = (f'<p class="note">The scan was stopped ({tables.esc(results.stopped)}): its '
                "points hold the rounds that finished.</p>" + body)
    if results.failed:
        body = (f'<p class="note">The run ended part way on a failure '
                f"({tables.esc(results.failed)}): what it holds is the rounds before "
                "it.</p>" + body)
    title = ("What it costs as the process grows" if results.settings.scanned() and not (
        results.like and not with_points(results))
        else f"What it costs at the shape of process {results.like.shape.read.pid}")
    return [(title, body)]


def folded_files(folded):
    """The profile's stacks in the folded format, a file for each program."""
    return {f"{name}.folded": flame.folded_text(stacks) for name, stacks in folded.items()}
