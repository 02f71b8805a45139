"""--program end to end: a plain loop of the user's own set beside the
registry's in the same rounds, a scan included, its refusals, and its
results read back in another process with nothing of it in the registry."""

import json
import shutil
import subprocess
import unittest
from pathlib import Path

from bench.tests.harness import compare, complaints, report, scratch

LOOPS = Path(__file__).resolve().parent / "loops"
QUICK = ["--rounds", "2", "--warmup", "0", "--quiet"]


def loop(name, folder, *flags):
    """A plain loop of the tests', compiled as the docs say a user would."""
    out = Path(folder) / name
    subprocess.run(["cc", "-O2", "-pthread", *flags, "-o", str(out), str(LOOPS / f"{name}.c")],
                   check=True, capture_output=True)
    return out


def meet(a, b):
    return a[0] <= b[1] and b[0] <= a[1]


def script(folder, name, text):
    path = Path(folder) / name
    path.write_text(text)
    path.chmod(0o755)
    return path


@unittest.skipUnless(shutil.which("cc"), "no C compiler to build the loops with")
class Program(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = scratch()
        cls.dir = Path(cls.tmp.name)
        cls.fork = loop("fork-loop", cls.dir)
        cls.thread = loop("thread-loop", cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_loops_agree_with_drassel_and_velmit_in_the_same_scan(self):
        # The same calls as drassel's and velmit's, measured in the same
        # rounds: a fork loop's slope and a thread loop's flat line must be
        # theirs, within intervals that hold on a busy machine.
        out = self.dir / "scan"
        r = compare("--sizes", "0,256M,1G", "--pages", "4k", "--rounds", "8", "--warmup", "0",
                    "--quiet", "--program", f"fork-loop={self.fork}",
                    "--program", f"thread-loop:thread={self.thread}", "--out", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        res = json.loads((out / "results.json").read_text())
        fits = res["scans"]["sizes"]["fits"]["4k"]
        for fig in ("running", "cpu"):
            with self.subTest(fig=fig):
                fork, drassel = fits[fig]["fork-loop"], fits[fig]["drassel"]
                self.assertGreater(fork["slope"], 0)
                self.assertTrue(meet(fork["slope_ci95"], drassel["slope_ci95"]),
                                (fork, drassel))
                thread, velmit = fits[fig]["thread-loop"], fits[fig]["velmit"]
                flat = all(f["slope_ci95"][0] <= 0 <= f["slope_ci95"][1]
                           for f in (thread, velmit))
                self.assertTrue(flat or meet(thread["slope_ci95"], velmit["slope_ci95"]),
                                (thread, velmit))
                zero = next(p for p in res["scans"]["sizes"]["points"]
                            if p["bytes"] == 0)["programs"]
                self.assertTrue(meet(zero["thread-loop"]["per_unit_ci95"][fig],
                                     zero["velmit"]["per_unit_ci95"][fig]), zero)
        self.assertEqual(res["settings"]["own"], {
            "fork-loop": {"unit": "process", "command": str(self.fork)},
            "thread-loop": {"unit": "thread", "command": str(self.thread)}})
        self.assertIn("fork-loop", res["provenance"]["sha256"])
        self.assertIn("a process of fork-loop costs", r.stdout)
        self.assertIn("a thread of thread-loop", r.stdout)
        self.assertIn("fork-loop", (out / "results.html").read_text())

    def test_refusals_name_what_is_wrong_in_one_line(self):
        (self.dir / "static").mkdir()
        try:
            static = loop("fork-loop", self.dir / "static", "-static")
        except subprocess.CalledProcessError:
            static = None  # no static C library here (Debian: libc6-dev has it)
        plain = self.dir / "notes.txt"
        plain.write_text("not a program\n")
        fork = f"mine={self.fork}"
        wrapper = script(self.dir, "wrapper", f"#!/bin/sh\nexec {self.fork}\n")
        cases = [
            (["--program", f"drassel={self.fork}"], "'drassel' is the name of a program of "
                                                    "the registry"),
            (["--program", fork, "--program", f"mine:thread={self.thread}"],
             "--program mine is given twice"),
            (["--program", f"my loop={self.fork}"], "'my loop' is not a plain word"),
            (["--program", f"../up={self.fork}"], "'../up' is not a plain word"),
            # drassel-size.folded is drassel's sized profile already.
            (["--program", f"drassel-size={self.fork}"], "not ending in -size"),
            (["--program", f"mine:fiber={self.fork}"], "units are a process or a thread"),
            (["--program", "mine"], "not NAME=COMMAND"),
            (["--program", f"mine={self.dir / 'none'}"], "is no such file"),
            (["--program", f"mine={self.dir}"], "is not a file"),
            (["--program", f"mine={plain}"], "is not executable"),
            (["--program", f"mine={self.fork} 100"], "is no such file"),
            (["--program", f"mine={static}", "--sizes", "0,16M"], "is statically linked"),
            (["--program", f"mine={wrapper}", "--mappings", "0,100"], "is a script"),
            (["--programs", "velmit"], "give a program to set beside velmit"),
        ]
        for args, words in cases:
            with self.subTest(words):
                if static is None and words == "is statically linked":
                    self.skipTest("no static C library to build a static program with")
                r = compare(*args, "--out", self.dir / "refused")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(len(complaints(r.stderr)), 1, r.stderr)
                self.assertIn(words, r.stderr)
                self.assertFalse((self.dir / "refused").exists())
        # The same path under two names, and a static build where nothing
        # is preloaded, are fine.
        r = compare("--program", f"one={self.fork}", "--program", f"two={static or self.fork}",
                    *QUICK, "--out", self.dir / "twice")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_a_program_one_line_short_is_refused_naming_it(self):
        short = script(self.dir, "short", "#!/bin/sh\nSPAWNCOST_UNITS=$((SPAWNCOST_UNITS - 1)) "
                                          f"exec {self.fork}\n")
        r = compare("--program", f"short-by-one={short}", *QUICK, "--out", self.dir / "short-out")
        self.assertEqual(r.returncode, 1, r.stderr)
        said = complaints(r.stderr)
        self.assertEqual(len(said), 1, r.stderr)
        self.assertIn("short-by-one printed 999 lines, not 1000", said[0])
        self.assertFalse((self.dir / "short-out" / "results.json").exists())

    def test_its_results_read_back_elsewhere_and_a_changed_program_is_another_series(self):
        out, history = self.dir / "kept", self.dir / "history"
        mine = self.dir / "mine"
        shutil.copy2(self.fork, mine)

        def run():
            r = compare("--program", f"fork-loop={mine}", *QUICK, "--out", out,
                        "--history", history)
            self.assertEqual(r.returncode, 0, r.stderr)
            return json.loads((out / "results.json").read_text())

        run()
        self.assertEqual(run()["repeatability"]["earlier_runs"], 1)
        # Another process, with no --program, reads it whole and names it.
        r = report(out / "results.json", "--out", self.dir / "report")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("fork-loop running time", r.stdout)
        self.assertIn("fork-loop", (self.dir / "report" / "report.md").read_text())
        r = report(history, "--out", self.dir / "report-history")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("fork-loop", r.stdout)
        # A rebuilt program is another one: its runs are not the earlier's.
        (self.dir / "other").mkdir()
        loop("fork-loop", self.dir / "other", "-O0")
        shutil.copy2(self.dir / "other" / "fork-loop", mine)
        self.assertEqual(run()["repeatability"]["earlier_runs"], 0)
        # Beside a run of another program, the difference is said by name and kind.
        r = compare("--program", f"other:thread={self.thread}", *QUICK, "--out",
                    self.dir / "other-out")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = report(out / "results.json", self.dir / "other-out" / "results.json", "--out",
                   self.dir / "report-both")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("differ in setting own: fork-loop (process) (", r.stdout)
        self.assertIn("other (thread) (", r.stdout)
