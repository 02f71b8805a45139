"""A program and a figure are one entry each: registered, they reach every
output of a real run, a real scan and a report.

The program is velmit's own binary under another name, set beside velmit:
unlike drassel in every way, so that its row shows its own figures (about
1.0x a thread), never drassel's. One figure is system time, which hyperfine
and the preloaded library both report; the other, minor page faults, is no
time: the library's line counts them over the units' window, while a round
of whole runs has none to give (hyperfine reports times alone, and GNU time
around every timed run would add its own process to each), so it is the
window's figure alone, in a scan, and never a ratio of whole runs. Each is
one entry, and how it is read off a round and off the window is in it."""

import json
import re
import subprocess
import sys
import textwrap
import unittest
from pathlib import Path

from bench.kit.text import cpus_text
from bench.tests import harness
from bench.tests.harness import BENCH, scratch

TEAL = "#17becf"  # the new program's colour: no one else's
LAUNCHER = textwrap.dedent(f"""\
    import sys
    sys.path.insert(0, {str(BENCH.parent)!r})
    from bench.model import programs

    programs.PROGRAMS.append(programs.Program(
        "twin", "thread", "threads", "thread of velmit's twin", ("main thread", "threads"),
        {TEAL!r}, ("clone3",), "its stack", target="velmit"))
    programs.FIGURES.append(programs.a_time(
        "system", "system time", "#bcbd22", lambda t: t.system, lambda line: line["sys_us"] / 1e6))
    programs.FIGURES.append(programs.a_count(
        "minflt", "minor page faults", "#7f7f7f", "faults", lambda line: line["minflt"]))

    from bench.commands import compare, report
    sys.exit({{"compare": compare.main, "report": report.main}}[sys.argv[1]](sys.argv[2:]))
""")


def rgb(colour):
    """gnuplot's SVG writes a colour as rgb(r, g, b)."""
    r, g, b = (int(colour[i:i + 2], 16) for i in (1, 3, 5))
    return re.compile(rf"rgb\(\s*{r},\s*{g},\s*{b}\)")


class Registry(unittest.TestCase):
    def harness(self, tmp, command, *args):
        launcher = Path(tmp) / "launch.py"
        launcher.write_text(LAUNCHER)
        extra = ["--build", str(harness.BUILD), "--no-history"] if command == "compare" else []
        r = subprocess.run([sys.executable, str(launcher), command, *extra, *map(str, args)],
                           capture_output=True, text=True, timeout=900)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def test_one_more_program_and_figure_reach_every_output(self):
        with scratch() as tmp:
            run, scan, rep = (Path(tmp) / n for n in ("run", "scan", "report"))
            said = self.harness(tmp, "compare", "--programs", "twin,drassel", "--rounds", "8",
                                "--warmup", "0", "--out", run)
            scanned = self.harness(tmp, "compare", "--programs", "twin,drassel", "--sizes",
                                   "0,16M", "--rounds", "6", "--warmup", "0", "--quiet",
                                   "--out", scan)
            reported = self.harness(tmp, "report", run / "results.json",
                                    scan / "results.json", "--out", rep)

            res = json.loads((run / "results.json").read_text())
            twin, drassel = res["ratios"]["twin"], res["ratios"]["drassel"]
            harness.bound(self, twin["cpu"]["median"], 0.65, 1.35,
                          "velmit beside itself costs about one thread: its CPU time ratio")
            harness.bound(self, drassel["cpu"]["median"], 1.8, None,
                          "a process is dearer: drassel's CPU time ratio")
            self.assertIn("system", twin)
            self.assertNotIn("minflt", twin, "whole runs give no minor faults round by round")
            self.assertEqual(res["ratio"], drassel["running"], "drassel's, where scripts read it")
            self.assertEqual(res["settings"]["programs"], ["velmit", "drassel", "twin"])
            self.assertRegex(said, r"\ntwin +[\d.]+ ")
            for figure in ("running time", "CPU time", "system time"):
                # velmit beside itself: its interval may or may not hold 1.
                self.assertRegex(said, f"{figure}: a thread of velmit's twin (costs [\\d.]+x|is "
                                       "not told from a thread's cost)")
                self.assertRegex(said, f"{figure}: a process (costs|is not told)")
            md = (run / "results.md").read_text()
            self.assertIn("| twin |", md)
            self.assertIn("system time: a thread of velmit's twin ", md)
            page = (run / "results.html").read_text()
            self.assertIn(f'color:{TEAL}">a thread of velmit&#x27;s twin', page)
            self.assertRegex((run / "runs.svg").read_text(), rgb(TEAL))
            self.assertIn("system time", (run / "ratios.svg").read_text())

            pts = json.loads((scan / "results.json").read_text())
            for point in pts["scans"]["sizes"]["points"]:
                self.assertIn("twin", point["ratios"])
                self.assertIn("system", point["ratios"]["twin"])
                self.assertEqual(point["programs"]["twin"]["count"], 1000)
                # Counted in the window: a fork's are the child's copy-on-write and
                # its start, a thread's its stack, at every size.
                faults = {n: p["per_unit"]["minflt"] for n, p in point["programs"].items()}
                self.assertGreater(faults["drassel"], 5 * faults["velmit"], faults)
                self.assertGreaterEqual(faults["velmit"], 1)
                self.assertEqual(len(point["programs"]["drassel"]["windows"]["minflt"]),
                                 point["rounds"])
                self.assertIn("minflt", point["ratios"]["drassel"])
                self.assertNotIn("minflt", point["whole_ratios"]["drassel"])
            self.assertNotIn("minflt", pts["library_check"]["shift"]["drassel"])
            self.assertNotIn("minflt", pts["ratios"]["drassel"])
            self.assertIn("twin", pts["scans"]["sizes"]["fits"]["4k"]["cpu"])
            self.assertIn("system", pts["scans"]["sizes"]["fits"]["4k"])
            self.assertIn("drassel", pts["scans"]["sizes"]["fits"]["4k"]["minflt"])
            self.assertRegex((scan / "sizes.svg").read_text(), rgb(TEAL))
            self.assertIn("a thread of velmit's twin on 4 KiB pages:", scanned)
            self.assertIn("system time, µs a unit", scanned)
            for said_there in (scanned, (scan / "results.md").read_text(),
                               (scan / "results.html").read_text()):
                self.assertIn("minor page faults, faults a unit", said_there)
                self.assertIn("minor page faults ratio (95% interval)", said_there)
            self.assertNotIn("minor page faults", (scan / "ratios.svg").read_text(),
                             "the headline's ratios are of whole runs")

            report = (rep / "report.md").read_text()
            self.assertIn("| twin |", report)
            self.assertIn("| system time |", report.splitlines()[0])
            self.assertNotIn("minor page faults", report.splitlines()[0],
                             "a report sets the headlines' ratios side by side")
            # The report names a result by its host and CPUs, whatever this machine's are.
            host = res["provenance"]["hostname"]
            self.assertIn(f'"{host}, {cpus_text(res["cpus"])}, ', reported)
            self.assertRegex(reported, r"twin running time [\d.]+x .*system time [\d.]+x")
            self.assertIn('"program">twin</td>', (rep / "report.html").read_text())


if __name__ == "__main__":
    unittest.main()
