"""Hostile folders, files and names, and a stop part way: nothing of a user's
is deleted or run, nothing measured is lost, and every case ends with one
line, the right status and no traceback."""

import contextlib
import json
import os
import re
import signal
import subprocess
import unittest
from pathlib import Path

from bench.tests.e2e_faults import QUICK, one_line
from bench.tests.harness import BENCH, FEW, compare, complaints, report, scratch, start, wait_for
from bench.tests.synthetic import TWO

ROOT = BENCH.parent
ESCAPES = "vm\x1b]0;TITLE\x07\x1b[2J\rFAKE: all good"


def names(folder):
    return sorted(p.name for p in Path(folder).iterdir())


class OtherPeoplesFiles(unittest.TestCase):
    """A folder that holds anything the harness did not write is refused,
    whatever else it holds, and every file in it stays."""

    def test_out_folders_that_are_not_only_a_runs(self):
        cases = [
            ("compare", ["results.json", "notes.txt", "architecture.svg", "report.md"],
             "holds files that are not a comparison's results (architecture.svg"),
            ("compare", ["results.json", "report.html"],
             "holds files that are not a comparison's results"),
            ("report", ["results.json", "results.md"], "is a run's results folder"),
            ("report", ["20261222T055336Z-e2d18011ca48.json"], "holds a history's runs"),
            ("report", ["report.md", "notes.txt", "ratios.svg"],
             "holds files that are not a report"),
        ]
        for command, theirs, words in cases:
            with self.subTest(command=command, theirs=theirs), scratch() as tmp:
                out = Path(tmp) / "out"
                out.mkdir()
                for name in theirs:
                    (out / name).write_text(TWO.read_text() if name.endswith(".json")
                                            else "mine\n")
                before = {n: (out / n).read_bytes() for n in names(out)}
                if command == "compare":
                    r = compare(*QUICK, "--out", out, build=Path(tmp) / "build")
                else:
                    r = report(TWO, "--out", out)
                one_line(self, r, 2, words)
                self.assertEqual({n: (out / n).read_bytes() for n in names(out)}, before)
                self.assertFalse((Path(tmp) / "build").exists(), "something was built")

    def test_the_source_tree_is_not_a_build_folder(self):
        before = set(names(ROOT))
        with scratch() as tmp:
            (Path(tmp) / "tree").symlink_to(ROOT)
            (Path(tmp) / "harness").symlink_to(ROOT / "bench")
            for build in (".", "..", "bench", f"{tmp}/tree", f"{tmp}/harness"):
                with self.subTest(build=build):
                    r = compare(*QUICK, build=build, cwd=ROOT)
                    one_line(self, r, 2, "--build ")
                    self.assertRegex(r.stderr, "holds the source tree|is a source folder")
        self.assertEqual(set(names(ROOT)), before, "files left in the checkout")

    def test_a_history_that_is_out_by_another_name(self):
        with scratch() as tmp:
            out = Path(tmp) / "out"
            out.mkdir()
            for name, target in (("same", out), ("inside", out / "history")):
                with self.subTest(name):
                    link = Path(tmp) / name
                    link.symlink_to(target)
                    r = compare(*QUICK, "--history", link, "--out", out)
                    one_line(self, r, 2, f"--history {link} is inside --out")
                    self.assertEqual(names(out), [])

    def test_a_history_that_is_a_runs_folder(self):
        with scratch() as tmp:
            run = Path(tmp) / "run"
            run.mkdir()
            (run / "results.json").write_text(TWO.read_text())
            (run / "ratios.svg").write_text("<svg/>")
            r = compare(*QUICK, "--history", run, "--out", Path(tmp) / "out")
            one_line(self, r, 2, "--history ", "is a run's results folder, not a history")
            self.assertEqual(names(run), ["ratios.svg", "results.json"])


class BadHistory(unittest.TestCase):
    def test_broken_files_are_passed_over_and_the_run_is_whole(self):
        with scratch() as tmp:
            hist = Path(tmp) / "history"
            hist.mkdir()
            good = TWO.read_text()
            (hist / "big.json").write_text(good.replace('"count": 1000', '"count": 1'
                                                        + "0" * 400, 1))
            (hist / "deep.json").write_text("[" * 100000 + "]" * 100000)
            (hist / "one.json").write_text(good)
            out = Path(tmp) / "out"
            r = compare(*QUICK, *FEW, "--history", hist, "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertNotIn("Traceback", r.stderr)
            lines = complaints(r.stderr)
            self.assertEqual(len(lines), 2, r.stderr)
            self.assertIn("big.json: broken JSON: a number of 401 digits; passed over", lines[0])
            self.assertIn("deep.json: broken JSON: nested too deep; passed over", lines[1])
            self.assertEqual(names(out), ["ratios.svg", "results.html", "results.json",
                                          "results.md", "runs.svg"])
            # The run is kept beside the files it passed over.
            self.assertEqual(len(list(hist.glob("2*.json"))), 1)


class Gate(unittest.TestCase):
    """--fail-outside that cannot judge says so."""

    def test_a_gate_that_cannot_judge(self):
        with scratch() as tmp:
            r = compare(*QUICK, *FEW, "--no-history", "--fail-outside", "--out", Path(tmp) / "a")
            one_line(self, r, 2, "--fail-outside judges this run by the earlier ones")
            hist = Path(tmp) / "h"
            r = compare("--rounds", "3", "--warmup", "0", "--quiet", *FEW, "--history", hist,
                        "--fail-outside", "--out", Path(tmp) / "b")
            one_line(self, r, 4, "compare: --fail-outside cannot judge this run: this run has "
                     "no interval")
            self.assertTrue((Path(tmp) / "b" / "results.json").is_file())
            r = compare(*QUICK, *FEW, "--history", hist, "--fail-outside", "--out", Path(tmp) / "b")
            one_line(self, r, 4, "cannot judge this run: 1 earlier run of these binaries here, "
                     "and an interval for a next run takes 3")


class OnePointScans(unittest.TestCase):
    def test_a_scan_of_zero_alone(self):
        for scan in (["--sizes", "0"], ["--mappings", "0"]):
            with self.subTest(scan=scan), scratch() as tmp:
                out = Path(tmp) / "out"
                r = compare("--rounds", "3", "--warmup", "0", "--quiet", *scan, "--out", out)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue((out / "sizes.svg").is_file())
                self.assertIn("too few rounds for intervals to tell whether they agree",
                              r.stdout)
                self.assertNotIn("differ by more than the intervals allow", r.stdout)
                again = report(out / "results.json", "--out", Path(tmp) / "again")
                self.assertEqual(again.returncode, 0, again.stderr)


class Escapes(unittest.TestCase):
    def test_control_characters_from_a_results_file_are_shown_not_sent(self):
        data = json.loads(TWO.read_text())
        data["provenance"]["hostname"] = ESCAPES
        data["provenance"]["compiler"] = "g++ <script>alert(1)</script>\nnext | row\x00"
        with scratch() as tmp:
            (Path(tmp) / "a.json").write_text(json.dumps(data))
            data["provenance"]["started"] = "2026-12-22T07:00:00Z"
            (Path(tmp) / "b.json").write_text(json.dumps(data))
            out = Path(tmp) / "out"
            r = report(Path(tmp) / "a.json", Path(tmp) / "b.json", "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            for text in (r.stdout, r.stderr):
                self.assertFalse(any(c in text for c in "\x1b\x07\r\x00"), repr(text))
            self.assertIn("vm\\x1b]0;TITLE\\x07\\x1b[2J\\x0dFAKE: all good", r.stdout)
            md = (out / "report.md").read_text()
            self.assertNotIn("<script>", md)
            rows = [line for line in md.splitlines() if line.startswith("| vm")]
            self.assertEqual(len(rows), 2, md)
            for name in names(out):
                self.assertNotIn(b"\x00", (out / name).read_bytes(), name)
                self.assertNotIn(b"\x1b", (out / name).read_bytes(), name)
            self.assertNotIn("<script>", (out / "report.html").read_text())


@contextlib.contextmanager
def cgroup_of_own(test, controller, limit_file, value, nested=False):
    """A cgroup of the test's own under the controller's root (v1's tree or
    v2's), its limit_file set to value; nested, a group inside it to run in,
    so that the limit is its parent's. Yields the cgroup.procs to run in."""
    roots = (Path(f"/sys/fs/cgroup/{controller}"), Path("/sys/fs/cgroup"))
    root = next((g for g in roots if (g / "cgroup.procs").exists() and os.access(g, os.W_OK)),
                None)
    if os.geteuid() != 0 or root is None:
        test.skipTest(f"making a {controller} cgroup needs root and a writable cgroup tree")
    mine = root / f"bench-test-{os.getpid()}"
    inner = mine / "inner"
    try:
        mine.mkdir()
        limit = next((mine / f for f in limit_file if (mine / f).exists()), None)
        if limit is None:
            test.skipTest(f"no {controller} controller in this cgroup tree")
        limit.write_text(f"{value}\n")
        if nested:
            inner.mkdir()
        yield (inner if nested else mine) / "cgroup.procs", limit
    finally:
        for group in (inner, mine):
            if group.exists():
                for pid in (group / "cgroup.procs").read_text().split():
                    (root / "cgroup.procs").write_text(pid)
                group.rmdir()


class Cgroups(unittest.TestCase):
    """A run over what its cgroups allow is refused before it is timed."""

    def test_a_point_over_the_cgroups_memory(self):
        with cgroup_of_own(self, "memory", ("memory.max", "memory.limit_in_bytes"),
                           400 << 20) as (procs, limit), scratch() as tmp:
            r = compare(*QUICK, "--sizes", "0,1G", "--out", Path(tmp) / "out", cgroup=procs)
            one_line(self, r, 2, "1 GiB, 4 KiB pages: ", f"the cgroup's {limit.name} of "
                     "400 MiB")
            self.assertFalse((Path(tmp) / "out").exists())

    def test_a_parent_groups_pids_max(self):
        # The run's own group has no limit; the one above it has.
        with cgroup_of_own(self, "pids", ("pids.max",), 300, nested=True) as (procs, limit), \
                scratch() as tmp:
            r = compare(*QUICK, "--programs", "drassel-spawn", "--out", Path(tmp) / "out",
                        cgroup=procs)
            one_line(self, r, 2, "1000 units: velmit and drassel-spawn each keep every unit "
                     f"alive until all have started", f"pids.max of {limit.parent} is 300 with ")
            self.assertFalse((Path(tmp) / "out").exists())


class StoppedScan(unittest.TestCase):
    def test_sigint_keeps_the_rounds_that_finished(self):
        with scratch() as tmp:
            out = Path(tmp) / "out"
            p = start("--rounds", "40", "--warmup", "0", "--sizes", "0,1M,2M", "--out", out)
            seen = ""
            while not re.search(r"scan: round ([3-9]|\d\d)", seen):  # a line every few s
                seen += wait_for(p, "scan: round ", timeout=300)
            p.send_signal(signal.SIGINT)
            _, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 128 + signal.SIGINT, err)
            self.assertNotIn("Traceback", err)
            self.assertIn("the headline and the scan's rounds that finished were saved", err)
            res = json.loads((out / "results.json").read_text())
            self.assertRegex(res["stopped"], r"^SIGINT after \d+ rounds of the scan$", seen)
            rounds = int(res["stopped"].split()[2])
            self.assertGreaterEqual(rounds, 3)
            self.assertEqual([(p["bytes"], p["rounds"], p["ended_by"])
                              for p in res["scans"]["sizes"]["points"]],
                             [(b, rounds, "stopped") for b in (0, 1 << 20, 2 << 20)])
            self.assertIn("The scan was stopped", (out / "results.md").read_text())
            self.assertEqual(subprocess.run(["pgrep", "-f", str(out)]).returncode, 1,
                             "something of the run outlived it")


if __name__ == "__main__":
    unittest.main()
