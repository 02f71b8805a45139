"""results.html and bench/report: what a browser shows, and what is refused.

The fixtures are the results.json of two real runs on one machine, one on
all 15 CPUs and one pinned to 2.
"""

import copy
import json
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from bench import charts, page
from bench.tests.browser import Browser

HERE = Path(__file__).resolve().parent
FIXTURES = HERE / "fixtures"
REPORT = HERE.parent / "report"
ALL, TWO = FIXTURES / "all-cpus" / "results.json", FIXTURES / "two-cpus" / "results.json"


def load(path):
    return json.loads(path.read_text())


def several_configs():
    """The all-CPU run as if measured at two counts on two CPU sets."""
    r = load(ALL)
    base = r["configs"][0]
    r["configs"] = []
    for cpus, slower in ((1, 1.5), (15, 1.0)):
        for count in (100, 1000):
            c = copy.deepcopy(base)
            c["cpus"], c["count"] = cpus, count
            for p in c["programs"].values():
                p["per_unit_us"] *= slower * (1.6 if count == 100 else 1.0)
                p["runs_s"] = [t * slower * count / 1000 for t in p["runs_s"]]
            r["configs"].append(c)
    r["headline_config"] = 3
    return r


def write_page(results, folder):
    files = charts.draw(results, folder)
    (folder / "results.html").write_text(
        page.results_page(results, {f: (folder / f).read_text() for f in files}))
    return files


class Page(unittest.TestCase):
    """The page opens from a file, fetches nothing, and fits a phone."""

    @classmethod
    def setUpClass(cls):
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def check_page(self, path, words, charts_expected):
        html = path.read_text()
        self.assertNotIn("<script", html)
        for fetch in ("src=", "@import", "url(http", 'href="http', "href='http"):
            self.assertNotIn(fetch, html)
        b = self.browser
        for width in (1280, 390):
            with self.subTest(width=width):
                b.open(path, width)
                text = b.js("document.body.innerText")
                for w in words:
                    self.assertIn(w, text)
                sizes = b.js("[...document.querySelectorAll('figure svg')].map(s => {"
                             "const r = s.getBoundingClientRect(); return [r.width, r.height]})")
                self.assertEqual(len(sizes), charts_expected)
                for w, h in sizes:
                    self.assertGreater(w, 300 if width > 600 else 200, sizes)
                    self.assertGreater(h, 50, sizes)
                scroll, inner = b.js("[document.documentElement.scrollWidth, innerWidth]")
                self.assertLessEqual(scroll, inner, "the page scrolls sideways")
                ids = b.js("[...document.querySelectorAll('[id]')].map(e => e.id)")
                self.assertEqual(len(ids), len(set(ids)), "charts share ids")
                self.assertEqual(b.errors(), [])
                self.assertEqual(b.requests(), [])
                b.screenshot(path.with_suffix(f".{width}.png"))

    def test_one_configuration(self):
        r = load(TWO)
        with tempfile.TemporaryDirectory() as tmp:
            files = write_page(r, Path(tmp))
            self.assertEqual(files, ["ratios.svg", "runs.svg"])
            self.check_page(Path(tmp) / "results.html", [
                "Running time: a process costs 3.22x a thread (95% interval 3.15 to 3.29): "
                "157.3 µs a process, 45.2 µs a thread.",
                "CPU time: a process costs 4.45x a thread (95% interval 4.36 to 4.52): ",
                "AMD EPYC, 2 CPUs of 15, Linux 6.18",
                r["provenance"]["commit"], r["provenance"]["sha256"]["drassel"],
                "Where the figure came from", "How to read this"], 2)

    def test_every_configuration_has_its_runs_and_ratios(self):
        r = several_configs()
        with tempfile.TemporaryDirectory() as tmp:
            files = write_page(r, Path(tmp))
            self.assertEqual(files, ["ratios.svg", "runs.svg", "counts.svg", "cpus.svg"])
            svg = (Path(tmp) / "runs.svg").read_text()
            for title in ("100 units, 1 CPU", "1000 units, 1 CPU", "100 units, 15 CPUs",
                          "1000 units, 15 CPUs"):
                self.assertIn(title, svg)
            self.assertEqual((Path(tmp) / "ratios.svg").read_text().count("1000 units, 1 CPU"), 1)
            self.check_page(Path(tmp) / "results.html", ["100 units, 1 CPU: running time",
                                                         "AMD EPYC, all 15 CPUs, Linux"], 4)

    def test_a_profile_adds_its_lines_and_charts(self):
        r = load(TWO)
        with tempfile.TemporaryDirectory() as tmp:
            folder = Path(tmp)
            files = charts.draw(r, folder)
            svgs = {f: (folder / f).read_text() for f in files}
            profile = {"lines": ["a process takes 230 µs more CPU than a thread"],
                       "charts": {"breakdown.svg": svgs["ratios.svg"]},
                       "captions": {"breakdown.svg": "µs per unit by category"}}
            (folder / "results.html").write_text(page.results_page(r, svgs, profile))
            self.check_page(folder / "results.html",
                            ["Where the cost goes", "230 µs more CPU"], 3)


class Ticks(unittest.TestCase):
    def test_one_two_five_between_the_ends(self):
        self.assertEqual(charts.nice_ticks(30, 700), [50, 100, 200, 500])
        self.assertEqual(charts.nice_ticks(0.8, 2.5), [1, 2])


def report(*args):
    return subprocess.run([sys.executable, str(REPORT), *map(str, args)],
                          capture_output=True, text=True, timeout=120)


class Report(unittest.TestCase):
    def test_two_machines_side_by_side(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = Path(tmp) / "report"
            # A folder stands for every results.json in it.
            r = report(FIXTURES, "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(sorted(p.name for p in out.iterdir()),
                             ["ratios.svg", "report.html", "report.md"])
            md = (out / "report.md").read_text()
            rows = [line for line in md.splitlines() if line.startswith("| vm")]
            self.assertEqual(len(rows), 2, md)
            self.assertIn("| vm, 2 CPUs | AMD EPYC |", rows[0], "fewer CPUs first")
            self.assertIn("3.22x (3.15 to 3.29) | 4.45x (4.36 to 4.52) | 45.2 | 157.3", rows[0])
            self.assertIn("| vm, 15 CPUs |", rows[1])
            self.assertIn("vm, 2 CPUs: running time 3.22x (3.15 to 3.29)", r.stdout)
            with Browser() as b:
                b.open(out / "report.html", 1280)
                text = b.js("document.body.innerText")
                self.assertIn("2 results side by side", text)
                self.assertEqual(b.js("document.querySelectorAll('tbody tr').length"), 2)
                self.assertGreater(b.js("document.querySelector('figure svg')"
                                        ".getBoundingClientRect().height"), 100)
                self.assertEqual(b.errors(), [])
                self.assertEqual(b.requests(), [])

    def test_says_where_results_differ(self):
        with tempfile.TemporaryDirectory() as tmp:
            other = load(ALL)
            other["provenance"]["settings"]["precision"] = 0.05
            other["provenance"]["commit"] = "0" * 40
            other["provenance"]["local_changes"] = False
            (Path(tmp) / "other.json").write_text(json.dumps(other))
            r = report(TWO, Path(tmp) / "other.json", "--out", Path(tmp) / "out")
            self.assertEqual(r.returncode, 0, r.stderr)
            md = (Path(tmp) / "out" / "report.md").read_text()
            self.assertIn("- setting precision: 0.02 (vm, 2 CPUs); 0.05 (vm, 15 CPUs)", md)
            self.assertIn("- commit: e2d18011ca48 (vm, 2 CPUs); 000000000000 (vm, 15 CPUs)", md)
            same = report(TWO, TWO, "--out", Path(tmp) / "same")
            self.assertIn("share their commit, build and settings",
                          (Path(tmp) / "same" / "report.md").read_text())
            self.assertIn("| vm, 2 CPUs |", (Path(tmp) / "same" / "report.md").read_text(),
                          "one file named twice is one result")

    def test_one_machine_whose_runs_disagree_is_named(self):
        with tempfile.TemporaryDirectory() as tmp:
            again = load(TWO)
            again["provenance"]["started"] = "2026-12-22T06:13:00Z"
            again["ratio"].update(median=3.05, ci95=[3.00, 3.10])
            (Path(tmp) / "again.json").write_text(json.dumps(again))
            r = report(TWO, Path(tmp) / "again.json", ALL, "--out", Path(tmp) / "out")
            self.assertEqual(r.returncode, 0, r.stderr)
            md = (Path(tmp) / "out" / "report.md").read_text()
            self.assertIn("- vm, 2 CPUs, 2026-12-22 05:53 and vm, 2 CPUs, 2026-12-22 06:13: "
                          "running time 3.22x and 3.05x, intervals apart", md)
            self.assertNotIn("CPU time 4.45x and", md, "those intervals are the same")
            self.assertEqual(md.count("intervals apart"), 1, "15 CPUs is another configuration")

    def test_bad_inputs_are_refused_and_nothing_is_written(self):
        good = load(TWO)
        lacking = copy.deepcopy(good)
        del lacking["cpu_ratio"]["ci95"]
        cases = [
            ("missing", None, "no such file or folder"),
            ("broken.json", '{"schema": 2,', "broken JSON: Expecting"),
            ("old.json", '{"schema": 1}', "results of schema 1; this report reads schema 2"),
            ("list.json", "[1, 2]", "not a results.json of bench/compare: it has no schema"),
            ("lacking.json", json.dumps(lacking), "not a whole results.json: it lacks cpu_ratio.ci95"),
            ("binary.json", b"\xff\xfe\x00", "not a results.json: not text"),
            ("empty", "", "no results.json in this folder"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for name, content, reason in cases:
                with self.subTest(name):
                    path = Path(tmp) / name
                    if name == "empty":
                        path.mkdir()
                    elif isinstance(content, bytes):
                        path.write_bytes(content)
                    elif content is not None:
                        path.write_text(content)
                    out = Path(tmp) / "out"
                    r = report(TWO, path, "--out", out)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertTrue(r.stderr.startswith(f"report: {path}: {reason}"),
                                    r.stderr)
                    self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                    self.assertFalse(out.exists(), "something was written")
            r = report()
            self.assertEqual(r.returncode, 2)
            self.assertIn("FILE_OR_FOLDER", r.stderr)

    def test_an_out_folder_that_is_someone_elses(self):
        with tempfile.TemporaryDirectory() as tmp:
            (Path(tmp) / "notes.txt").write_text("mine")
            r = report(TWO, "--out", tmp)
            self.assertEqual(r.returncode, 2)
            self.assertIn("holds files that are not a report", r.stderr)
            self.assertEqual([p.name for p in Path(tmp).iterdir()], ["notes.txt"])


if __name__ == "__main__":
    unittest.main()
