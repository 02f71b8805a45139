"""A scan of sizes, mappings and open files end to end, and what a scan or --like refuses."""

import json
import signal
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

from bench.kit.outdir import left_over
from bench.model import files
from bench.model.axes import SIZES
from bench.tests import drawn, harness
from bench.tests.harness import compare, scratch, start, wait_for_child

MIB = 1 << 20


class Scan(unittest.TestCase):
    def test_sizes_pages_and_mappings_in_one_run(self):
        with scratch() as tmp:
            out = Path(tmp) / "out"
            r = compare("--sizes", "0,32M", "--pages", "4k,huge", "--mappings", "0,300",
                        "--rounds", "6", "--warmup", "0", "--quiet", "--grows-at", "10%",
                        "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(drawn.missing_points((out / "sizes.svg").read_text(),
                                                  files.load(out / "results.json")), [])
            res = json.loads((out / "results.json").read_text())
            self.assertEqual([(p["bytes"], p["pages"]) for p in res["scans"]["sizes"]["points"]],
                             [(0, "4k"), (32 * MIB, "4k"), (0, "huge"), (32 * MIB, "huge")])
            self.assertEqual([p["mappings"] for p in res["scans"]["mappings"]["points"]], [0, 300])
            self.assertEqual(set(res["scans"]["sizes"]["fits"]), {"4k", "huge"})
            for pages, f in res["scans"]["sizes"]["fits"].items():
                for kind in ("running", "cpu"):
                    line = f[kind]["drassel"]
                    # 32 MiB on huge pages is 16 entries to copy: its slope may
                    # be noise either way, so only the 4 KiB line must rise.
                    if pages == "4k":
                        self.assertGreater(line["slope"], 0, (pages, kind))
                    lo, hi = line["slope_ci95"]
                    self.assertLessEqual(lo, line["slope"], (pages, kind))
                    self.assertLessEqual(line["slope"], hi, (pages, kind))
                    self.assertIn("velmit", f[kind])
            self.assertIn("slope", res["scans"]["mappings"]["fits"]["4k"]["cpu"]["drassel"])
            scans = res["scans"]
            for p in scans["sizes"]["points"] + scans["mappings"]["points"]:
                self.assertIn(p["programs"]["drassel"]["count"], (1000, 500, 200, 100, 50, 20, 10))
                self.assertEqual(p["rounds"], 6)
                self.assertEqual(p["programs"]["velmit"]["count"], 1000)
                for prog in p["programs"].values():
                    self.assertGreater(prog["whole_s"], 0)
                    self.assertGreaterEqual(prog["maps"], p["mappings"])
                    lo, hi = prog["per_unit_ci95"]["cpu"]
                    self.assertLessEqual(lo, prog["per_unit"]["cpu"])
                if p["bytes"] == 0:
                    self.assertIsNone(p["huge_share"])
                elif p["pages"] == "4k":
                    self.assertEqual(p["huge_share"], 0)
            huge = [p for p in scans["sizes"]["points"] if p["pages"] == "huge" and p["bytes"]][0]
            if huge["huge_share"] < 0.9:
                self.assertIn(f"only {huge['huge_share']:.0%} huge", r.stdout)
            for words in ("sizes scan, per unit in the units' window:",
                          "sizes: a process costs", "a process on 4 KiB pages: ",
                          "by CPU time on 4 KiB pages: drassel grows with the parent",
                          "mappings: a process: ",
                          "the library itself, whole runs at 0 bytes with it loaded"):
                self.assertIn(words, r.stdout)
            page = (out / "results.html").read_text()
            self.assertIn("What it costs as the process grows", page)
            # The binaries timed are the ones built: the library leaves them as they are.
            self.assertEqual(res["provenance"]["sha256"], res["configs"][0]["sha256"])
            self.assertEqual(res["settings"]["sizes"], [0, 32 * MIB])
            self.assertEqual(res["settings"]["grows_at"], 0.1)

    def test_a_run_without_a_scan_writes_none_of_it(self):
        with scratch() as tmp:
            r = compare("--rounds", "2", "--warmup", "0", "--quiet", "--out", tmp + "/out")
            self.assertEqual(r.returncode, 0, r.stderr)
            res = json.loads((Path(tmp) / "out" / "results.json").read_text())
            for key in ("scans", "sizes", "size_fit", "mappings", "mapping_fit"):
                self.assertNotIn(key, res)
            self.assertNotIn("sizes", res["settings"])


# What a scan runs, in the order it runs them, each told by its command line.
KINDS = ["headline round", "pilot", "check", "scan round", "chart"]


def kind_of(run):
    def kind(pid, parent, argv):
        names = [Path(a).name for a in argv]
        if names == ["gnuplot"]:  # drawing; its --version is asked before the scan
            return "chart"
        if "hyperfine" in names[:4]:  # after taskset's arguments where pinned
            # Its commands are a word each.
            return "scan round" if any("LD_PRELOAD=" in a for a in argv) else "headline round"
        if parent != run.pid:
            return None
        # A run of the scan's own, as the program it execs into: its report
        # file, in the environment it started with, says which.
        try:
            environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
        except OSError:
            return None
        report = next((e for e in environ if e.startswith(b"BALLAST_REPORT=")), b"")
        return "pilot" if report.endswith(b".pilot") else "check" if report else None
    return kind


class Signals(unittest.TestCase):
    """A signal at any moment of a scan ends it with 128 + the signal and one
    line, keeps what finished, every file whole, and leaves nothing running."""

    # Two programs beside velmit are enough for every moment: a pilot of each
    # at each point, nine checks, and every round's share of each point.
    SCAN = ("--programs", "drassel,drassel-shared", "--sizes", "0,16M", "--rounds", "6",
            "--warmup", "0", "--quiet")
    # (what runs, how many of it to let pass first): the moments are told by the
    # processes the run starts, so that they hold however busy the machine is.
    # The third pilot is the first at the second point, after the first's builds.
    MOMENTS = [("headline round", 0), ("pilot", 0), ("pilot", 2), ("check", 3),
               ("scan round", 0), ("scan round", 3), ("chart", 1)]

    def setUp(self):
        harness.become_subreaper()

    # A test each signal, so that CTest can run the three side by side.
    def test_sigint_at_moments_over_a_scan(self):
        self.at_moments(signal.SIGINT)

    def test_sigterm_at_moments_over_a_scan(self):
        self.at_moments(signal.SIGTERM)

    def test_sighup_at_moments_over_a_scan(self):
        self.at_moments(signal.SIGHUP)

    def at_moments(self, sig):
        for wanted, passed in self.MOMENTS:
            with self.subTest(moment=f"{wanted} {passed}", signal=sig.name), \
                    scratch() as tmp:
                out = Path(tmp) / "out"
                p = start(*self.SCAN, "--out", out)
                try:
                    found = wait_for_child(p, kind_of(p), KINDS, wanted, passed)
                    self.assertIsNotNone(found, "the run ended before the moment came")
                    p.send_signal(sig)
                    stdout, err = p.communicate(timeout=300)
                finally:
                    if p.poll() is None:  # a failure above: the run ends as a user's would
                        p.terminate()
                        p.communicate(timeout=300)
                self.check_stopped(p.returncode, stdout, err, sig, found, out)

    def check_stopped(self, status, stdout, err, sig, found, out):
        # One line of its own, beside the notes a busy machine may have had.
        said = [line for line in harness.complaints(err) if line.strip()]
        self.assertEqual(len(said), 1, f"in a {found}: {err}")
        err = f"in a {found}: {said[0]}"
        self.assertEqual(status, 128 + sig, err)
        self.assertNotIn("Traceback", stdout + err)
        # After the note a busy machine gives before the rounds, if it gave one.
        self.assertRegex(err, rf"(: |\n)compare: stopped by {sig.name}; ")
        self.assertEqual(harness.running_orphans(), [], "processes outlived the run")
        if found == "headline round":
            self.assertIn("nothing was written", err)
            self.assertFalse(out.exists() and any(out.iterdir()), "a file was written")
            return
        for f in out.iterdir():  # every file saved whole
            self.assertFalse(left_over(f.name), f"{f.name}: a write cut short")
            if f.suffix == ".svg":
                self.assertTrue(ET.parse(f).getroot().tag.endswith("svg"), f.name)
            elif f.suffix == ".html":
                self.assertTrue(f.read_text().rstrip().endswith("</html>"), f.name)
            elif f.suffix == ".md":
                self.assertTrue(f.read_text().endswith("\n"), f.name)
        res = files.load(out / "results.json")
        self.assertIn("drassel-shared", res.ratios, "the headline was lost")
        self.assertTrue((out / "results.md").is_file())
        if found == "chart":
            self.assertIsNone(res.stopped, "the scan had ended")
            self.assertIn("the results were saved", err)
            return
        self.assertRegex(res.stopped or "", rf"^{sig.name} after \d+ rounds? of the scan$")
        self.assertIn("marked as stopped", err)
        rounds = int(res.stopped.split()[2])
        if found != "scan round":
            self.assertEqual(rounds, 0, "rounds before the checks' end")
        # Every point holds the rounds that finished, or none has any.
        self.assertEqual([p.rounds for p in res.points(SIZES) or []],
                         [rounds] * (2 if rounds else 0))
        self.assertTrue(all(p.ended_by == "stopped" for p in res.points(SIZES) or []))


class Refusals(unittest.TestCase):
    def test_refused_before_anything_is_built_or_timed(self):
        cases = [
            (["--sizes", "1x"], "not a size: '1x'"),
            (["--sizes=-4M"], "not a size"),
            (["--sizes", "1M", "--pages", "2m"], "not a page kind: '2m'"),
            (["--pages", "huge"], "--pages goes with --sizes"),
            (["--mappings", "ten"], "not a number of mappings"),
            (["--sizes", "100000G"], "more than 80% of the"),
            (["--mappings", "70000"], "vm.max_map_count"),
            (["--fds", "1,ten"], "not a number of open descriptors: 'ten'"),
            # Past any fs.nr_open the kernel allows, and past a hard limit set low.
            (["--fds", "3000000000"], "3000000000 open descriptors: with the 16 or so"),
            (["--fds", "0,5000", {"nofile": 1024}], "pass RLIMIT_NOFILE's hard limit, 1024"),
            (["--sizes", "1M", "--counts", "10"], "cannot go with --counts"),
            (["--sizes", "1M", "--cpus", "1,all"], "one CPU set"),
        ]
        for args, words in cases:
            with self.subTest(args=args), scratch() as tmp:
                build = Path(tmp) / "build"
                kw = args[-1] if isinstance(args[-1], dict) else {}
                args = [a for a in args if not isinstance(a, dict)]
                r = compare(*args, "--out", tmp + "/out", build=build, **kw)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("compare: "), r.stderr)
                self.assertIn(words, r.stderr)
                self.assertFalse(build.exists(), "something was built")
                self.assertEqual(r.stdout, "")

    def test_like_refused_in_one_line(self):
        with scratch() as tmp:
            broken = Path(tmp) / "broken.json"
            broken.write_text('{"schema": 1, "mappings": []}')
            cases = [(["--like", "999999999"], "--like 999999999: no process 999999999"),
                     (["--like", Path(tmp) / "none.json"], "neither a process id nor a file"),
                     (["--like", broken], "--like "),
                     (["--like", ""], "an empty --like"),
                     (["--like", "1", "--counts", "10"], None)]
            for args, words in cases:
                with self.subTest(args=args):
                    build = Path(tmp) / "build"
                    r = compare(*args, "--out", Path(tmp) / "out", build=build)
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertTrue(r.stderr.startswith("compare: "), r.stderr)
                    self.assertIn(words or "", r.stderr)
                    self.assertFalse(build.exists(), "something was built")


if __name__ == "__main__":
    unittest.main()
