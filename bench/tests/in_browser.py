"""The pages as a browser shows them, at a desktop's and a phone's width.

Usage: in_browser.py BUILD_DIR   (a default-count build folder of the tests' own)

The fixtures are the results.json of real runs: two on one machine, one on
all 15 CPUs and one pinned to 2, scans, and a --like run; more pages are of
fresh runs.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from bench.model import programs  # noqa: E402
from bench.model.axes import SIZES, axis  # noqa: E402
from bench.commands import report  # noqa: E402
from bench.history import store  # noqa: E402
from bench.kit import outdir  # noqa: E402
from bench.kit.text import ratio_text  # noqa: E402
from bench.answer import presenting  # noqa: E402
from bench.scan import words as scan_words  # noqa: E402
from bench.tests import harness, synthetic  # noqa: E402
from bench.tests.browser import Browser  # noqa: E402
from bench.tests.synthetic import FIXTURES  # noqa: E402

# In the tests' build folder, set from the command line: a folder in the
# temporary one would be shared by every run of a user, and outlive them.
SHOTS = None
WIDTHS = (1280, 390)  # a desktop's and a phone's
SCREENS = ((1280, 800), (390, 844))  # and their first screens

# Where each visible chart's marks are, against its figure and the window.
MARKS = """(() => {
  const out = [];
  for (const fig of document.querySelectorAll('figure')) {
    const f = fig.getBoundingClientRect();
    for (const svg of fig.querySelectorAll('svg')) {
      const s = svg.getBoundingClientRect();
      if (s.width === 0) continue;  // the form this width does not show
      for (const m of svg.querySelectorAll('path, rect, circle, line, polyline, polygon, text, use')) {
        const r = m.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) continue;
        out.push({what: m.tagName + ' ' + (m.textContent || '').trim().slice(0, 30),
                  chart: svg.getAttribute('aria-label'),
                  inFigure: r.left >= f.left - 1 && r.right <= f.right + 1
                            && r.top >= f.top - 1 && r.bottom <= f.bottom + 1,
                  inWindow: r.left >= -1 && r.right <= innerWidth + 1});
      }
    }
  }
  return out;
})()"""
# The smallest text of each visible chart, as rendered: its font size in the
# chart's own units times the scale the page draws the chart at.
TEXT = """(() => {
  const out = [];
  for (const svg of document.querySelectorAll('figure svg')) {
    const s = svg.getBoundingClientRect();
    if (s.width === 0) continue;
    const vb = svg.viewBox && svg.viewBox.baseVal;
    const scale = s.width / (vb && vb.width ? vb.width : s.width);
    for (const t of svg.querySelectorAll('text')) {
      if (!(t.textContent || '').trim() || t.getBoundingClientRect().width === 0) continue;
      const px = parseFloat(getComputedStyle(t).fontSize) * scale;
      out.push({chart: svg.getAttribute('aria-label'), text: t.textContent.trim().slice(0, 30),
                px: Math.round(px * 10) / 10});
    }
  }
  return out;
})()"""
SMALLEST_PX = 11
# Text of a visible chart drawn over other text of it (tick labels that run
# into each other, a row's label over a value): pairs that overlap by more
# than a pixel each way.
OVERLAPS = """(() => {
  // A text's four corners on the screen, rotated or not.
  const corners = t => {
    const b = t.getBBox(), m = t.getScreenCTM();
    return [[b.x, b.y], [b.x + b.width, b.y], [b.x + b.width, b.y + b.height],
            [b.x, b.y + b.height]].map(([x, y]) => [m.a * x + m.c * y + m.e,
                                                    m.b * x + m.d * y + m.f]);
  };
  // Two rectangles overlap unless some edge's normal parts them (by 1 px).
  const apart = (p, q) => [p, q].some(r => [0, 1].some(i => {
    const [x0, y0] = r[i], [x1, y1] = r[i + 1], len = Math.hypot(x1 - x0, y1 - y0) || 1;
    const n = [-(y1 - y0) / len, (x1 - x0) / len];
    const on = s => s.map(([x, y]) => x * n[0] + y * n[1]);
    const a = on(p), b = on(q);
    return Math.min(Math.max(...a), Math.max(...b)) - Math.max(Math.min(...a), Math.min(...b)) <= 1;
  }));
  const out = [];
  for (const svg of document.querySelectorAll('figure svg')) {
    if (svg.getBoundingClientRect().width === 0) continue;
    const boxes = [...svg.querySelectorAll('text')].filter(t => (t.textContent || '').trim()
      && t.getBoundingClientRect().width > 0).map(t => [t.textContent.trim(), corners(t)]);
    for (let i = 0; i < boxes.length; i++)
      for (let j = i + 1; j < boxes.length; j++)
        if (!apart(boxes[i][1], boxes[j][1]))
          out.push([svg.getAttribute('aria-label').slice(0, 30), boxes[i][0].slice(0, 30),
                    boxes[j][0].slice(0, 30)]);
  }
  return out;
})()"""
# Cells a desktop breaks into more lines than a reader can take as one.
TALL = """[...document.querySelectorAll('td')].filter(td => {
  const line = parseFloat(getComputedStyle(td).lineHeight) || 20;
  return td.getBoundingClientRect().height > 3.5 * line;
}).map(td => td.textContent.slice(0, 40))"""
CELLS = """[...document.querySelectorAll('td')].filter(
  td => td.getBoundingClientRect().right > innerWidth + 1).map(td => td.textContent)"""


def verb(results, name, key):
    """What a fresh run's page must say of a ratio: a cost, with its
    estimate, or, where its interval holds 1, that it is not told from a
    thread's."""
    r = results.ratios[name][key]
    lo, hi = r.ci95
    return ("is not told from a thread's cost" if lo <= 1 <= hi
            else f"costs {ratio_text(r.median)}")


class Pages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser = Browser(folder=harness.BUILD)
        SHOTS.mkdir(parents=True, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def check_page(self, path, words, charts_expected, headline):
        html = path.read_text()
        self.assertNotIn("<script", html)
        for fetch in ("src=", "@import", "url(http", 'href="http', "href='http"):
            self.assertNotIn(fetch, html)
        b = self.browser
        for width in WIDTHS:
            with self.subTest(page=path.name, width=width):
                b.open(path, width, height=900 if width > 600 else 844)
                text = b.js("document.body.innerText")
                for w in words:
                    self.assertIn(w, text)
                bottom = b.js(f"[...document.querySelectorAll('p, h1')].find(e => "
                              f"e.innerText.includes({headline!r})).getBoundingClientRect()"
                              ".bottom")
                self.assertLessEqual(bottom, b.js("innerHeight"),
                                     "the headline is below the first screen")
                sizes = b.js("[...document.querySelectorAll('figure svg')].filter(s => "
                             "s.getBoundingClientRect().width > 0).map(s => "
                             "s.getBoundingClientRect().height)")
                self.assertEqual(len(sizes), charts_expected)
                self.assertTrue(all(h > 50 for h in sizes), sizes)
                marks = b.js(MARKS)
                self.assertGreater(len(marks), 20 * charts_expected)
                outside = [m for m in marks if not (m["inFigure"] and m["inWindow"])]
                self.assertEqual(outside, [], "marks outside their chart or the window")
                small = [t for t in b.js(TEXT) if t["px"] < SMALLEST_PX]
                self.assertEqual(small, [], f"chart text under {SMALLEST_PX} px")
                self.assertEqual(b.js(OVERLAPS), [], "chart text drawn over other text")
                self.assertEqual(b.js(CELLS), [], "table cells cut off at the right")
                self.assertEqual(b.js(TALL), [], "table cells broken into four lines or more")
                scroll, inner = b.js("[document.documentElement.scrollWidth, innerWidth]")
                self.assertLessEqual(scroll, inner, "the page scrolls sideways")
                ids = b.js("[...document.querySelectorAll('[id]')].map(e => e.id)")
                self.assertEqual(len(ids), len(set(ids)), "charts share ids")
                self.assertEqual(b.errors(), [])
                self.assertEqual(b.requests(), [])
                b.screenshot(SHOTS / f"{path.parent.name}-{path.stem}.{width}.png")

    def check_answer_first(self, path, answer, chart=None):
        """The page's one line of what to do, whole inside the first screen of
        a desktop and of a phone; chart: a chart's caption that begins inside
        it too."""
        b = self.browser
        for width, height in SCREENS:
            with self.subTest(page=path.name, width=width, answer=True):
                b.open(path, width, height=height)
                line = b.js("(() => { const e = document.querySelector('p.todo'); return e && "
                            "[e.innerText, e.getBoundingClientRect().top, "
                            "e.getBoundingClientRect().bottom]; })()")
                self.assertIsNotNone(line, "no line of what to do")
                text, top, bottom = line
                self.assertIn(answer, text)
                self.assertGreaterEqual(top, 0)
                self.assertLessEqual(bottom, height, "the line of what to do is below the "
                                     "first screen")
                if chart:
                    tops = b.js(f"[...document.querySelectorAll('figure svg')].filter(s => "
                                f"s.getBoundingClientRect().width > 0 && s.getAttribute("
                                f"'aria-label') === {chart!r}).map(s => "
                                f"s.getBoundingClientRect().top)")
                    self.assertEqual(len(tops), 1, f"{chart!r} not shown once")
                    self.assertLess(tops[0], height - 100, "the chart begins below the "
                                    "first screen")

    def page_of(self, results, tmp, name, profile=None, folded=None):
        folder = Path(tmp) / name
        out = outdir.OutFolder(folder, presenting.run_files(programs.names()), "a run")
        out.make()
        p = presenting.present(results, out, profile, folded)
        self.assertEqual(p.problems, [])
        return folder / "results.html", p.files

    def test_one_configuration(self):
        r = synthetic.load()
        with tempfile.TemporaryDirectory() as tmp:
            page, files = self.page_of(r, tmp, "one")
            self.assertEqual(files, ["ratios.svg", "runs.svg", "results.html"])
            self.check_page(page, [
                "Running time: a process costs 3.22x a thread (95% interval 3.15 to 3.29): "
                "45.2 µs a thread, 157 µs a process.",
                "CPU time: a process costs 4.45x a thread (4.36 to 4.52): ",
                "AMD EPYC, 2 CPUs of 15, Linux 6.18",
                r.provenance.commit, r.provenance.sha256["drassel"],
                "Where the figure came from", "How to read this"], 2,
                "Running time: a process costs")
            self.check_answer_first(page, "For a unit of work here, in a small parent, a "
                                    "thread costs 45.2 µs of running time; of the ways a unit "
                                    "that needs the C library can use, a process is the only "
                                    "other one here: 157 µs, 3.22x a thread.")

    def test_every_configuration_has_its_runs_and_ratios(self):
        r = synthetic.several_configs()
        with tempfile.TemporaryDirectory() as tmp:
            page, files = self.page_of(r, tmp, "several")
            self.assertEqual(files, ["ratios.svg", "runs.svg", "counts.svg", "cpus.svg",
                                     "results.html"])
            svg = (page.parent / "runs.svg").read_text()
            for title in ("100 units, 1 CPU", "1000 units, 1 CPU", "100 units, 15 CPUs",
                          "1000 units, 15 CPUs"):
                self.assertIn(title, svg)
            self.check_page(page, ["100 units, 1 CPU: running time",
                                   "AMD EPYC, all 15 CPUs, Linux"], 4, "CPU time: a process")

    def test_a_report_of_two_machines(self):
        with tempfile.TemporaryDirectory() as tmp:
            r = harness.report(FIXTURES, "--out", Path(tmp) / "report")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.check_page(Path(tmp) / "report" / "report.html",
                            ["2 results side by side", "vm, 2 CPUs", "3.22x (3.15 to 3.29)"], 1,
                            "What a process costs beside a thread")
            self.assertEqual(self.browser.js("document.querySelector('tbody').rows.length"), 2)

    def test_a_scan(self):
        r = synthetic.load(FIXTURES / "scan.json")
        with tempfile.TemporaryDirectory() as tmp:
            page, files = self.page_of(r, tmp, "scan")
            self.assertIn("sizes.svg", files)
            self.check_page(page, ["What it costs as the process grows",
                                   "0 bytes, either page kind", "by CPU time on 4 KiB pages"],
                            3, "CPU time: a process")
            self.check_answer_first(page, "For a unit of work in a parent of 1 GiB, 4 KiB "
                                    "pages, a thread costs 95.1 µs of CPU time; ")

    def test_a_like_run_of_every_program(self):
        # A real --like run of every program at a small process's shape: the
        # page opens with the shape's answer and its own chart, the 0-byte
        # headline after them.
        r = synthetic.load(FIXTURES / "like.json")
        with tempfile.TemporaryDirectory() as tmp:
            page, files = self.page_of(r, tmp, "like")
            self.assertEqual(files, ["like.svg", "ratios.svg", "runs.svg", "results.html"])
            answer = ("For a unit of work at the shape of process 23101, a thread costs 64.6 µs "
                      "of CPU time; of the ways a unit that needs the C library can use, a "
                      "process from a fork server is the cheapest at 260 µs (3.91x a thread); "
                      "a process costs 1.45x it.")
            self.check_page(page, [answer, "At the shape of process 23101 (980 KiB private",
                                   "In a small parent", "Running time: a process costs"],
                            3, answer)
            self.check_answer_first(page, answer, presenting.CAPTIONS["like.svg"])

    def test_a_scan_of_every_program(self):
        # Real scans of every program: on 4 KiB pages at 0, 256 MiB and 1 GiB,
        # where drassel-shared's line bends; and on both page kinds with
        # mappings, where the sizes chart's key is the longest.
        cases = {"scan-v4.json": ["1 GiB, 4 KiB pages",
                                  "for drassel-shared it cannot tell: the points bend",
                                  "then is not told from 0", "the other 5 are not told apart"],
                 "scan-all.json": ["0 bytes, either page kind", "64 MiB, huge pages",
                                   "mappings: by CPU time: "]}
        for name, words in cases.items():
            r = synthetic.load(FIXTURES / name)
            with tempfile.TemporaryDirectory() as tmp:
                page, files = self.page_of(r, tmp, Path(name).stem)
                self.assertIn("sizes.svg", files)
                self.check_page(page, ["What it costs as the process grows",
                                       "a process sharing its parent's memory", *words],
                                3, "CPU time: a process")
                # Each point named in every row's block on a phone.
                self.browser.open(page, 390, height=844)
                names = self.browser.js("[...document.querySelectorAll('td[data-label=point]')]"
                                        ".map(td => td.innerText.trim())")
                shown = (scan_words.shown(r.points(SIZES) or [])
                         + scan_words.shown(r.points(axis("mappings")) or []))
                self.assertEqual(len(names), sum(len(pt.programs) for pt in shown))
                self.assertNotIn("", names)

    def test_a_report_of_plain_runs_and_a_scan_of_every_program(self):
        with tempfile.TemporaryDirectory() as tmp:
            # The version 4 scan's drassel-shared line bends: its slopes pair by pair.
            rep = harness.report(synthetic.TWO, synthetic.ALL, FIXTURES / "scan-all.json",
                                 FIXTURES / "scan-v4.json", "--out", Path(tmp) / "report")
            self.assertEqual(rep.returncode, 0, rep.stderr)
            page = Path(tmp) / "report" / "report.html"
            self.check_page(page, ["4 results side by side", "drassel-shared",
                                   "What the parent's size adds to a unit's CPU time",
                                   "sharing its parent's memory", "Where each ran",
                                   "0 bytes and 256 MiB", "49.8 µs (23.7 to 75.2)"],
                            2, "What each way to start a unit costs beside a thread")
            self.assertEqual(self.browser.js("document.querySelectorAll('table').length"), 3)

    def test_a_report_of_a_history(self):
        with tempfile.TemporaryDirectory() as tmp:
            hist = Path(tmp) / "history"
            for r in synthetic.series(8):
                store.keep(r, hist)
            rep = harness.report(hist, "--out", Path(tmp) / "report")
            self.assertEqual(rep.returncode, 0, rep.stderr)
            self.check_page(Path(tmp) / "report" / "report.html",
                            ["8 results side by side", "Runs in series", "(8 runs)"], 2,
                            "What a process costs beside a thread")

    def test_a_fleets_report_with_a_failed_host(self):
        items = [(synthetic.TWO, synthetic.load()), (synthetic.ALL, synthetic.load(synthetic.ALL))]
        with tempfile.TemporaryDirectory() as tmp:
            out = report.out_folder(Path(tmp) / "fleet")
            out.make()
            names = {synthetic.TWO.resolve(): "edge-1", synthetic.ALL.resolve(): "edge-2"}
            failed = [("lab-3", "unreachable: ssh: connect to host 10.0.0.13 port 22: "
                                "Connection refused")]
            report.write(items, out, labels=names, failed=failed)
            self.check_page(Path(tmp) / "fleet" / "report.html",
                            ["edge-1", "edge-2", "lab-3", "failed: unreachable"], 1,
                            "What a process costs beside a thread")

    def test_a_fresh_run_of_every_program(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = Path(tmp) / "out"
            r = harness.compare("--programs", "all", "--rounds", "6", "--warmup", "0",
                                "--quiet", *harness.FEW, "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            results = synthetic.load(out / "results.json")
            said = [f"Running time: a process {verb(results, 'drassel', 'running')}",
                    f"a process by posix_spawn {verb(results, 'drassel-spawn', 'running')}"]
            self.check_page(out / "results.html", [
                *said, "a process sharing its parent's memory",
                "drassel-exec", results.provenance.commit], 2,
                "What each way to start a unit costs beside a thread")
            rep = harness.report(out / "results.json", out, "--out", Path(tmp) / "report")
            self.assertEqual(rep.returncode, 0, rep.stderr)
            self.check_page(Path(tmp) / "report" / "report.html",
                            ["drassel-spawn", "drassel-shared"], 1, "1 result side by side")

    @unittest.skipUnless(shutil.which("cc"), "no C compiler to build the fork loop with")
    def test_a_users_program_at_a_shape_and_over_open_files(self):
        # The newest parts of a page at once: a user's own program, --like's
        # lines and table, and the open files' panel of the chart.
        from bench.tests.e2e_program import loop
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            shape = tmp / "shape.json"
            r = harness.command("shape", os.getpid(), "--out", shape, build=False)
            self.assertEqual(r.returncode, 0, r.stderr)
            out = tmp / "out"
            r = harness.compare("--program", f"fork-loop={loop('fork-loop', tmp)}", "--like",
                                shape, "--fds", "0,1000", "--rounds", "6", "--warmup", "0",
                                "--quiet", "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            # The page opens with the shape's answer and its chart, the 0-byte
            # headline after them.
            answer = f"For a unit of work at the shape of process {os.getpid()}, a thread costs "
            self.check_page(out / "results.html", [
                f"at the shape of process {os.getpid()} (", "a process of fork-loop",
                "open files: by CPU time", "Running time: a process"], 4, answer)
            self.check_answer_first(out / "results.html", answer,
                                    presenting.CAPTIONS["like.svg"])

    def test_a_profiled_run(self):
        if os.geteuid() != 0 or not shutil.which("perf"):
            self.skipTest("the profile needs root and perf")
        with tempfile.TemporaryDirectory() as tmp:
            out = Path(tmp) / "out"
            # Every program, so that the breakdown's bars and names are many.
            r = harness.compare("--programs", "all", "--rounds", "6", "--warmup", "0",
                                "--quiet", "--profile", "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.check_page(out / "results.html", ["Where the cost goes",
                                                   "system calls a process by posix_spawn"],
                            3 + len(programs.PROGRAMS), "Running time: a process")

    def test_a_watch_of_a_process_with_its_replica(self):
        # A real bench/watch --like of a 500 MiB process that forked,
        # spawned and started threads: every kind's calls, and the replica's.
        from bench.answer import watching
        from bench.commands import shape as shape_command
        from bench.model import watch
        w = watch.load(FIXTURES / "watch.json")
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "watch" / "results.html"
            path.parent.mkdir()
            path.write_text(watching.page(w, shape_command.summary))
            first = watching.first_line(w)
            self.check_page(path, [first, "The replica (drassel, 10 units at the shape)",
                                   "Every call, by kind"], 2, first)


class TemporaryFolder(unittest.TestCase):
    def test_the_pages_leave_nothing_in_it(self):
        # A page's check run with a temporary folder of this test's own: its
        # screenshots go in the build folder, and Chromium's profile, with
        # whatever Chromium puts in a temporary folder, goes at its close.
        with tempfile.TemporaryDirectory(dir=harness.BUILD) as tmp:
            r = subprocess.run([sys.executable, __file__, str(harness.BUILD),
                                "Pages.test_a_report_of_two_machines"],
                               env=dict(os.environ, TMPDIR=tmp), capture_output=True,
                               text=True, timeout=600)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(os.listdir(tmp), [])
        for width in WIDTHS:
            self.assertTrue((SHOTS / f"report-report.{width}.png").is_file(), width)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    harness.BUILD = Path(sys.argv.pop(1)).resolve()
    SHOTS = harness.BUILD / "pages"
    missing = [t for t in ("chromium", *harness.TOOLS) if not shutil.which(t)]
    if missing:
        print(f"skipped: {', '.join(missing)} missing (the tools fixture installs them "
              "as root)")
        sys.exit(77)
    unittest.main(verbosity=2)
