"""Charts as gnuplot draws them, read back from their SVG: every point and
its interval inside its frame with room to spare, no point over a label,
any two entries of a legend apart in colour, and a name the one colour in
every chart of a run and of the docs.

Drawn from real results: the fixtures' runs, and profiled-all/, the
profile.json of `bench/compare --programs all --sizes 0,256M --profile
--rounds 5` (breakdown-size.svg drawn from its 256 MiB profile), and
profiled-three/, of `--programs drassel-exec,drassel-spawn,drassel-shared
--profile --rounds 4`, whose measured dot stood on a bar's label; like.json,
of `--like` a small process's shape `--programs all --rounds 6`."""

import re
import unittest
from pathlib import Path

from bench.answer import charts, side_by_side
from bench.commands import report
from bench.history import charts as history_charts
from bench.kit.gnuplot import NARROW, WIDE
from bench.model import files
from bench.model import colours, programs
from bench.model.colours import APART, delta_e
from bench.model.results import Profile
from bench.profile import charts as profile_charts
from bench.profile import words as profile_words
from bench.scan import charts as scan_charts
from bench.tests import drawn

FIXTURES = Path(__file__).resolve().parent / "fixtures"


def results(name):
    return files.load(FIXTURES / name)


def profile(name="profiled-all"):
    return files.load(FIXTURES / name / "profile.json", Profile)


def ratios(layout):
    rows = [(charts.config_label(c, r.configs), c)
            for r in (results("all-cpus/results.json"), results("scan-all.json"))
            for c in r.configs]
    return charts.ratio_chart(rows, "Each way's cost over a thread's", layout)


def breakdown(layout, sized=False):
    prof = profile()
    shown = prof.sized if sized else prof
    return profile_charts.breakdown_chart(
        shown, layout, profile_words.where(shown) if sized else "",
        profile_charts.run_colours(prof))


def history(layout):
    # Three real runs of two CPU sets as one series: their ratios against their times.
    runs = sorted((results(n) for n in ("all-cpus/results.json", "two-cpus/results.json",
                                        "scan.json")), key=lambda r: r.provenance.started)
    prog = runs[0].lineup().others[0]
    return history_charts.series_chart(
        [("three runs", runs, {(prog, fig): None for fig in ("running", "cpu")})], layout)


def fits(layout):
    paths = [FIXTURES / n for n in ("scan.json", "scan-v4.json", "scan-all.json")]
    return report.fits_chart(side_by_side.Report([(p, files.load(p)) for p in paths]), layout)


# Each chart a run, a report or the docs draw, by its file: how it is drawn at a layout.
CHARTS = [
    ("runs.svg, every program", lambda layout: charts.runs_chart(
        results("scan-all.json").configs, layout)),
    ("runs.svg, two programs", lambda layout: charts.runs_chart(
        results("all-cpus/results.json").configs, layout)),
    ("ratios.svg", ratios),
    ("sizes.svg", lambda layout: scan_charts.sizes_chart(results("scan-all.json"), layout)),
    ("breakdown.svg", breakdown),
    ("breakdown-size.svg", lambda layout: breakdown(layout, sized=True)),
    ("breakdown.svg, three programs", lambda layout: profile_charts.breakdown_chart(
        profile("profiled-three"), layout)),
    ("history.svg", history),
    ("like.svg", lambda layout: charts.like_chart(results("like.json").like, layout)),
    ("size-fits.svg", fits),
]
LAYOUTS = (("wide", WIDE), ("narrow", NARROW))
DRAWN = {}


def svg(name, layout):
    """Each chart drawn once for every test of it."""
    if (name, layout) not in DRAWN:
        DRAWN[name, layout] = dict(CHARTS)[name](dict(LAYOUTS)[layout])
    return DRAWN[name, layout]


def named(title):
    """What an entry names: a program's entries of several page kinds, or of
    a group ("drassel, host, 2 CPUs", "drassel (three runs)"), are the one
    program's, told apart by dashes and markers, not colour."""
    return re.split(r", | \(", title)[0]


EACH = [(name, layout) for name, _ in CHARTS for layout, _ in LAYOUTS]


class Drawn(unittest.TestCase):
    def test_every_point_and_its_interval_inside_its_frame(self):
        for name, layout in EACH:
            with self.subTest(chart=name, layout=layout):
                self.assertEqual(drawn.crowded(svg(name, layout)), [])

    def test_no_point_over_a_label(self):
        for name, layout in EACH:
            with self.subTest(chart=name, layout=layout):
                self.assertEqual(drawn.covered(svg(name, layout)), [])

    def test_any_two_entries_of_a_legend_stand_apart(self):
        for name, layout in EACH:
            with self.subTest(chart=name, layout=layout):
                key = drawn.legend(svg(name, layout))
                near = [(a, b, round(delta_e(key[a], key[b]), 1))
                        for a in key for b in key if a < b
                        and not (named(a) == named(b) and key[a] == key[b])
                        and delta_e(key[a], key[b]) < APART]
                self.assertEqual(near, [])

    def test_a_name_is_one_colour_in_every_chart(self):
        seen = {}
        for name, _ in CHARTS:
            for layout, _ in LAYOUTS:
                for entry, colour in drawn.key_entries(svg(name, layout)):
                    seen.setdefault(entry, {})[colour] = name
        self.assertEqual({n: c for n, c in seen.items() if len(c) > 1}, {})
        # And a colour the one name: blue was user space in one breakdown and
        # clone in the other.
        by_colour = {}
        for entry, colours in seen.items():
            for c in colours:
                by_colour.setdefault(c, set()).add(named(entry))
        self.assertEqual({c: n for c, n in by_colour.items() if len(n) > 1}, {})

    def test_every_colour_a_legend_can_hold_stands_apart(self):
        # Beyond the fixtures' legends: every segment a breakdown can name,
        # every program a scan can set beside another, every kind of fit.
        segments = {**colours.CATEGORIES, "everything else": colours.REST,
                    "measured, unprofiled": colours.MEASURED,
                    **{f"spare {c}": c for c in colours.SPARE}}
        lines = {**{p.name: p.colour for p in programs.PROGRAMS},
                 **{f"own {c}": c for c in programs.OWN_COLOURS},
                 scan_charts.FITTED: scan_charts.FIT_KEY}
        for legend in (segments, lines, colours.FIT_KINDS, colours.AT_POINTS,
                       {f.label: f.colour for f in programs.FIGURES}):
            with self.subTest(legend=next(iter(legend))):
                self.assertEqual(colours.too_near(legend), [])

    def test_the_breakdowns_of_a_run_share_their_names(self):
        # The two breakdowns hold names in common, or the test above tells nothing.
        small, sized = (set(drawn.legend(svg(n, "wide"))) for n in ("breakdown.svg",
                                                                "breakdown-size.svg"))
        self.assertGreaterEqual(len(small & sized), 5)


if __name__ == "__main__":
    unittest.main()
