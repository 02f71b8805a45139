"""A program or a figure is one entry in bench/facts.py: added there, it
shows in every output, the terminal, results.md, the page, the charts and
the report."""

import copy
import unittest
from unittest import mock

from bench.answer import charts
from bench.model import programs as facts
from bench.answer import page
from bench.commands import report as reporting
from bench.answer import words
from bench.tests import synthetic

ZORBIT = facts.Program("zorbit", "fibre", "fibres", ("scheduler", "fibres"), "#2ca02c", ())
FIGURE = facts.Figure("cpu_ratio", "zorbit time", "cpu_per_unit_us", "#9467bd")


def with_zorbit(r):
    r = copy.deepcopy(r)
    for cfg in r.configs:
        z = copy.deepcopy(cfg.programs["velmit"])
        z.per_unit_us, z.cpu_per_unit_us, z.median_s = 12.5, 33.25, 0.0123
        cfg.programs["zorbit"] = z
    r.programs = r.headline().programs
    return r


class Entry(unittest.TestCase):
    def setUp(self):
        facts.PROGRAMS.append(ZORBIT)
        facts.FIGURES.append(FIGURE)
        # gnuplot is not run here: the scripts it would be given are read.
        self.scripts = []
        patcher = mock.patch.object(charts, "gnuplot", side_effect=self.scripts.append)
        patcher.start()
        self.addCleanup(patcher.stop)

    def tearDown(self):
        facts.PROGRAMS.remove(ZORBIT)
        facts.FIGURES.remove(FIGURE)

    def test_a_new_program_and_figure_reach_every_output(self):
        r = with_zorbit(synthetic.several_configs())
        cfg = r.headline()
        outputs = {
            "terminal table": "\n".join(words.terminal_table(r.configs)),
            "terminal answer": "\n".join(words.headline_lines(r)),
            "progress": words.progress("", 3, None, 1.0, [cfg.ratio, cfg.cpu_ratio, cfg.cpu_ratio],
                                       0.02),
            "results.md": words.markdown(r),
            "page": page.results_page(r, []),
        }
        for layout in (charts.WIDE, charts.NARROW):
            charts.ratio_chart([("all", cfg)], "t", layout)
            charts.runs_chart(r.configs, layout)
            charts.counts_chart(r.configs, layout)
            charts.cpus_chart(r.configs, layout)
        outputs["charts"] = "\n".join(self.scripts)
        rep = reporting.Report([("a.json", r), ("b.json", with_zorbit(synthetic.load()))])
        outputs["report.md"] = rep.markdown()
        outputs["report page"] = rep.html(None)
        # The table holds programs by name; the answer, a figure's units by noun.
        expected = {"terminal table": ["zorbit"], "terminal answer": ["zorbit time", "a fibre"],
                    "progress": ["zorbit time"], "results.md": ["zorbit", "zorbit time"],
                    "page": ["zorbit", "zorbit time", "a fibre"],
                    "charts": ["'zorbit'", "'zorbit time'", "#2ca02c", "#9467bd"],
                    "report.md": ["zorbit time", "µs a fibre"],
                    "report page": ["zorbit time", "µs a fibre"]}
        for where, texts in expected.items():
            for text in texts:
                with self.subTest(where=where, text=text):
                    self.assertIn(text, outputs[where])
        self.assertIn("33.2 µs a fibre", outputs["terminal answer"])


if __name__ == "__main__":
    unittest.main()
