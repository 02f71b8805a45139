"""bench/report end to end, on the results of real runs kept as fixtures."""

import copy
import json
import os
import unittest
from pathlib import Path

from bench.answer import side_by_side
from bench.kit.gnuplot import NARROW, WIDE
from bench.model import files
from bench.scan import charts as scan_charts
from bench.tests import drawn
from bench.tests.harness import fake_tool, report, scratch
from bench.tests.synthetic import ALL, FIXTURES, TWO


def load(path):
    return json.loads(path.read_text())


class Report(unittest.TestCase):
    def test_two_machines_side_by_side(self):
        with scratch() as tmp:
            out = Path(tmp) / "report"
            # A folder stands for every results.json in it.
            r = report(FIXTURES, "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(sorted(p.name for p in out.iterdir()),
                             ["ratios.svg", "report.html", "report.md"])
            md = (out / "report.md").read_text()
            rows = [line for line in md.splitlines() if line.startswith("| vm")]
            self.assertEqual(len(rows), 2, md)
            self.assertIn("| vm, 2 CPUs | AMD EPYC, Linux 6.18", rows[0], "fewer CPUs first")
            self.assertIn("3.22x (3.15 to 3.29) | 4.45x (4.36 to 4.52) | 45.2 | 157 |", rows[0])
            self.assertIn("| vm, 15 CPUs |", rows[1])
            # A label holds commas: in running text it stands in quotes.
            self.assertIn('"vm, 2 CPUs": running time 3.22x (95% interval 3.15 to 3.29), CPU '
                          'time 4.45x (4.36 to 4.52)\n"vm, 15 CPUs": running time 1.73x (1.70 '
                          'to 1.76)', r.stdout)
            html = (out / "report.html").read_text()
            self.assertIn("2 results side by side", html)
            # A row a result in the figures' table, and again in where each ran.
            self.assertEqual(html.count("<tr class"), 4)

    def test_says_where_results_differ(self):
        with scratch() as tmp:
            other = load(ALL)
            other["provenance"]["settings"]["precision"] = 0.05
            other["provenance"]["commit"] = "0" * 40
            other["provenance"]["local_changes"] = False
            (Path(tmp) / "other.json").write_text(json.dumps(other))
            r = report(TWO, Path(tmp) / "other.json", "--out", Path(tmp) / "out")
            self.assertEqual(r.returncode, 0, r.stderr)
            md = (Path(tmp) / "out" / "report.md").read_text()
            self.assertIn('- setting precision: 0.02 ("vm, 2 CPUs"); 0.05 ("vm, 15 CPUs")', md)
            self.assertIn('- commit: e2d18011ca48 ("vm, 2 CPUs"); 000000000000 ("vm, 15 CPUs")',
                          md)
            report(TWO, TWO, ALL, "--out", Path(tmp) / "same")
            same = (Path(tmp) / "same" / "report.md").read_text()
            self.assertEqual(same.count("| vm, 2 CPUs |"), 1, "one file named twice is one result")

    def test_one_machine_whose_runs_disagree_is_named(self):
        with scratch() as tmp:
            again = load(TWO)
            again["provenance"]["started"] = "2026-12-22T06:13:00Z"
            again["ratio"].update(median=3.05, ci95=[3.00, 3.10])
            (Path(tmp) / "again.json").write_text(json.dumps(again))
            r = report(TWO, Path(tmp) / "again.json", ALL, "--out", Path(tmp) / "out")
            self.assertEqual(r.returncode, 0, r.stderr)
            md = (Path(tmp) / "out" / "report.md").read_text()
            self.assertIn('- "vm, 2 CPUs, 2026-12-22 05:53" and "vm, 2 CPUs, 2026-12-22 06:13": '
                          "running time 3.22x (3.15 to 3.29) and 3.05x (3.00 to 3.10): the "
                          "intervals do not meet", md)
            self.assertNotIn("CPU time 4.45x (4.36 to 4.52) and", md,
                             "those intervals are the same")
            self.assertEqual(md.count("intervals do not meet"), 1,
                             "15 CPUs is another configuration")

    def test_one_result_draws_its_run_again(self):
        with scratch() as tmp:
            r = report(TWO, "--out", Path(tmp) / "out")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(sorted(p.name for p in (Path(tmp) / "out").iterdir()),
                             ["ratios.svg", "report.html", "report.md", "results.html",
                              "runs.svg"])
            self.assertIn("Running time: <span", (Path(tmp) / "out" / "results.html").read_text())

    def test_size_fits_side_by_side(self):
        with scratch() as tmp:
            r = report(FIXTURES / "scan.json", TWO, "--out", Path(tmp) / "out")
            self.assertEqual(r.returncode, 0, r.stderr)
            out = Path(tmp) / "out"
            self.assertTrue((out / "size-fits.svg").is_file())
            md = (out / "report.md").read_text()
            for head in ("CPU a GiB adds, 4 KiB pages", "CPU a GiB adds, huge pages",
                         "CPU 1000 mappings add"):
                self.assertIn(head, md.splitlines()[0])
            self.assertRegex(md, r"\| [\d.]+ ms \([-\d.]+ to [\d.]+\); grows \|")
            self.assertIn("size-fits.svg", r.stdout)

    def test_bad_inputs_are_refused_and_nothing_is_written(self):
        good = load(TWO)
        lacking = copy.deepcopy(good)
        del lacking["cpu_ratio"]["ci95"]
        cases = [
            ("missing", None, "no such file or folder"),
            ("broken.json", '{"schema": 2,', "broken JSON: Expecting"),
            ("old.json", '{"schema": 1}', "schema: version 1; this harness reads version 2"),
            ("list.json", "[1, 2]", "not a results.json of bench/compare: it has no schema"),
            ("lacking.json", json.dumps(lacking), "ratios.drassel.cpu.ci95: missing (a version 2 "
             "file, read as version 6)"),
            ("binary.json", b"\xff\xfe\x00", "not text"),
            ("empty", "", "no results.json in this folder"),
            # A reader that waits on a FIFO never ends: refused as not a file.
            ("results.json", os.mkfifo, "cannot be read: a FIFO, not a file"),
            ("fifo-inside", lambda p: (p.mkdir(), os.mkfifo(p / "results.json")),
             "cannot be read: a FIFO, not a file"),
        ]
        for field, value, words in (("median", float("nan"), "not a finite number"),
                                    ("median", 0, "is not above 0"),
                                    ("median", -1.0, "is not above 0"),
                                    ("median", "3.22", "a string where a number belongs"),
                                    ("ci95", [3.1], "a list where a list of 2 belongs"),
                                    ("ci95", [3.1, float("inf")], "not a finite number")):
            bad = copy.deepcopy(good)
            bad["ratio"][field] = value
            cases.append((f"{field}-{value}.json", json.dumps(bad), words))
        with scratch() as tmp:
            for name, content, reason in cases:
                with self.subTest(name):
                    path = Path(tmp) / name
                    named = path / "results.json" if name == "fifo-inside" else path
                    if name == "empty":
                        path.mkdir()
                    elif callable(content):
                        content(path)
                    elif isinstance(content, bytes):
                        path.write_bytes(content)
                    elif content is not None:
                        path.write_text(content)
                    out = Path(tmp) / "out"
                    r = report(TWO, path, "--out", out, timeout=60)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertTrue(r.stderr.startswith(f"report: {named}: "), r.stderr)
                    self.assertIn(reason, r.stderr)
                    self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                    self.assertFalse(out.exists(), "something was written")
            r = report()
            self.assertEqual(r.returncode, 2)
            self.assertIn("FILE_OR_FOLDER", r.stderr)

    def test_an_out_folder_that_is_someone_elses(self):
        with scratch() as tmp:
            (Path(tmp) / "notes.txt").write_text("mine")
            r = report(TWO, "--out", tmp)
            self.assertEqual(r.returncode, 2)
            self.assertIn("holds files that are not a report", r.stderr)
            self.assertEqual([p.name for p in Path(tmp).iterdir()], ["notes.txt"])

    def test_a_failing_gnuplot_costs_only_the_chart(self):
        with scratch() as tmp:
            fake_tool(tmp, "gnuplot", 'echo "gnuplot: cannot open display" >&2; exit 3')
            out = Path(tmp) / "out"
            r = report(TWO, ALL, "--out", out, path_first=tmp)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertEqual(r.stderr, "report: the ratio chart could not be drawn: gnuplot: "
                             f"gnuplot: cannot open display; the rest is in {out}\n")
            self.assertEqual(sorted(p.name for p in out.iterdir()), ["report.html", "report.md"])
            self.assertIn("Not on this page: the ratio chart", (out / "report.html").read_text())


class ScanCharts(unittest.TestCase):
    """A scan's charts show every point at its place along x, and a report's
    every fit: read back from the SVG gnuplot drew."""

    def test_every_point_of_every_line_at_both_widths(self):
        # Sizes on both page kinds and mappings; and every program, at two and three sizes.
        for name in ("scan.json", "scan-v3.json", "scan-v4.json"):
            res = files.load(FIXTURES / name)
            for layout in (WIDE, NARROW):
                with self.subTest(name, width=layout.width):
                    self.assertEqual(drawn.missing_points(
                        scan_charts.sizes_chart(res, layout), res), [])
        res = files.load(FIXTURES / "scan.json")
        with scratch() as tmp:  # and as bench/report draws the run again
            r = report(FIXTURES / "scan.json", "--out", Path(tmp) / "out")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(drawn.missing_points(
                (Path(tmp) / "out" / "sizes.svg").read_text(), res), [])

    def test_every_fit_of_a_report_and_one_of_0_or_less_at_the_left(self):
        # And a scan of every program whose drassel-shared line bends: its
        # pairs' slopes, never one slope for it.
        data = files.load(FIXTURES / "scan.json")
        other = copy.deepcopy(data)
        other.provenance.hostname = "other"
        line = other.scans["sizes"].fits["huge"]["cpu"]["drassel"]
        line.slope, line.slope_ci95 = -500.0, (-1000.0, 200.0)
        bent = files.load(FIXTURES / "scan-v4.json")
        with scratch() as tmp:
            paths = [Path(tmp) / "scan.json", Path(tmp) / "other.json", Path(tmp) / "v4.json"]
            for path, res in zip(paths, (data, other, bent)):
                path.write_text(files.text(res))
            r = report(*paths, "--out", Path(tmp) / "out")
            self.assertEqual(r.returncode, 0, r.stderr)
            rep = side_by_side.Report([(p, files.load(p)) for p in paths])
            rows = side_by_side.fit_rows(rep.rows, lambda row: row[0])
            wanted = {head: [est[0] / 1000 for est in (f(key) for _, key in rows) if est]
                      for head, f in side_by_side.fit_series(rep.rows)}
            self.assertIn(-0.5, wanted["CPU a GiB adds, huge pages"])
            pairs = [p.slope / 1000
                     for p in bent.scans["sizes"].fits["4k"]["cpu"]["drassel-shared"].pairs]
            spans = [key[1] for _, key in rows if key[0][2].name == "drassel-shared"]
            self.assertEqual(spans, [("0 bytes", "256 MiB"), ("256 MiB", "1 GiB")],
                             "a bent line stands as its pairs alone")
            for v in pairs:
                self.assertIn(v, wanted["CPU a GiB adds, 4 KiB pages"])
            self.assertNotIn(bent.scans["sizes"].fits["4k"]["cpu"]["drassel-shared"].slope / 1000,
                             wanted["CPU a GiB adds, 4 KiB pages"])
            self.assertEqual(drawn.missing_estimates(
                (Path(tmp) / "out" / "size-fits.svg").read_text(), wanted), [])
            md = (Path(tmp) / "out" / "report.md").read_text()
            self.assertIn("| bends: 49.8 µs (23.7 to 75.2) from 0 bytes to 256 MiB, then not "
                          "told from 0 (-13.4 µs to 3.54 µs) to 1 GiB; cannot tell |", md)


if __name__ == "__main__":
    unittest.main()
