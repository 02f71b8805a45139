"""Refusals before anything runs, end to end: numbers in other scripts'
digits on every command's line, a set-user-ID program given to a scan; and
every --program name the docs allow drawn in the runs and counts charts."""

import shutil
import stat
import subprocess
import unittest
from pathlib import Path

from bench.tests.harness import command, compare, complaints, report, scratch

LOOPS = Path(__file__).resolve().parent / "loops"
QUICK = ["--rounds", "2", "--warmup", "0", "--quiet"]


def executable(folder, name, text, mode=0o755):
    path = Path(folder) / name
    path.write_text(text)
    path.chmod(mode)
    return path


class Refused(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = scratch()
        cls.dir = Path(cls.tmp.name)
        cls.inventory = executable(cls.dir, "hosts.ini", "localhost\n", 0o644)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def assertRefused(self, r, words):
        self.assertEqual(r.returncode, 2, r.stderr)
        lines = complaints(r.stderr)
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertRegex(lines[0], words)
        self.assertNotIn("Traceback", r.stderr)

    def test_only_ascii_digits_are_a_number(self):
        # int(), float() and str.isdigit() take any script's digits: '٣'
        # read as 3, and '²' a digit that int() then refuses with a traceback.
        out = self.dir / "never"
        rows = [
            ("compare", ["--like", "²"], r"^compare: --like ²: neither a process id nor a file"),
            ("compare", ["--like", "①"], r"^compare: --like ①: neither a process id nor a file"),
            ("compare", ["--like", "٣"], r"^compare: --like ٣: neither a process id nor a file"),
            ("compare", ["--rounds", "٣"], r"--rounds: not a positive whole number: '٣'"),
            ("compare", ["--runs", "²"], r"--runs: not a positive whole number: '²'"),
            ("compare", ["--warmup", "٣"], r"--warmup: not a whole number: '٣'"),
            ("compare", ["--counts", "10,①0"], r"--counts: not a positive whole number: '①0'"),
            ("compare", ["--cpus", "٣"], r"--cpus: not a number of CPUs or 'all': '٣'"),
            ("compare", ["--max-time", "٣"], r"--max-time: not a positive number of seconds"),
            ("compare", ["--precision", "٣%"], r"--precision: not a precision between"),
            ("compare", ["--precision", "0.0٣"], r"--precision: not a precision between"),
            ("compare", ["--sizes", "0,٣M"], r"--sizes: not a size: '٣M'"),
            ("compare", ["--mappings", "٣"], r"--mappings: not a number of mappings: '٣'"),
            ("compare", ["--fds", "٣"], r"--fds: not a number of open descriptors: '٣'"),
            ("shape", ["٣"], r"^shape: argument PID: not a process id: '٣'"),
            ("shape", ["²"], r"^shape: argument PID: not a process id: '²'"),
            ("fleet", [self.inventory, "--like", "²"],
             r"^fleet: --like ²: neither a process id nor a file"),
            ("fleet", [self.inventory, "--timeout", "٣"],
             r"^fleet: argument --timeout: not a positive whole number: '٣'"),
            ("fleet", [self.inventory, "--rounds", "٣"],
             r"--rounds: not a positive whole number: '٣'"),
        ]
        for name, args, words in rows:
            with self.subTest(command=name, args=args):
                extra = ["--out", out] if name != "shape" else []
                r = (compare(*args, *extra) if name == "compare" else
                     command(name, *args, *extra, build=False))
                self.assertRefused(r, words)
                self.assertFalse(out.exists())

    @unittest.skipUnless(shutil.which("cc"), "no C compiler to build the loop with")
    def test_a_set_id_program_is_refused_for_a_scan(self):
        # The loader leaves LD_PRELOAD out of such a program's run: the scan's
        # memory would never be held, and the run fail after the headline.
        plain = self.dir / "fork-loop"
        subprocess.run(["cc", "-O2", "-o", str(plain), str(LOOPS / "fork-loop.c")],
                       check=True, capture_output=True)
        out = self.dir / "never"
        for bit, words in [(stat.S_ISUID, "set-user-ID"), (stat.S_ISGID, "set-group-ID")]:
            prog = self.dir / f"fork-loop-{words}"
            shutil.copy(plain, prog)
            prog.chmod(0o755 | bit)
            line = (rf"--program mine: {prog} is {words}, so the loader leaves out the "
                    r"preloaded library that holds a scan's memory")
            for name, lead, args in [("compare", [], ["--sizes", "0,1M", "--out", out]),
                                     ("compare", [], ["--mappings", "0,10", "--out", out]),
                                     ("fleet", [self.inventory], ["--sizes", "0,1M"])]:
                with self.subTest(bit=words, command=name, args=args):
                    given = [*lead, "--program", f"mine={prog}", *args]
                    r = (compare(*given) if name == "compare" else
                         command(name, *given, build=False))
                    self.assertRefused(r, line)
                    self.assertFalse(out.exists())


class Named(unittest.TestCase):
    def test_every_name_the_docs_allow_draws(self):
        # A '.' ends a gnuplot name, and 'ab' and 'a-b' were one name when a
        # data block was named from the program's name less its '-'.
        with scratch() as tmp:
            lines = executable(tmp, "lines", '#!/bin/sh\nseq "$SPAWNCOST_UNITS"\n')
            names = ["a.b", "ab", "a-b", "x_1.2-c"]
            out = Path(tmp) / "run"
            r = compare(*QUICK, "--counts", "10,20", "--out", out,
                        *(a for n in names for a in ("--program", f"{n}={lines}")))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(complaints(r.stderr), [])
            again = Path(tmp) / "report"
            rep = report(out / "results.json", "--out", again)
            self.assertEqual(rep.returncode, 0, rep.stderr)
            self.assertEqual(complaints(rep.stderr), [])
            for folder in (out, again):
                for chart in ("runs.svg", "counts.svg"):
                    with self.subTest(folder=folder.name, chart=chart):
                        svg = (folder / chart).read_text()
                        for n in names:
                            self.assertIn(n, svg)


if __name__ == "__main__":
    unittest.main()
