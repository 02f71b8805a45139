"""The registry: programs and figures, one entry each, and how a run's
programs are chosen and named. (bench/tests/e2e_registry.py adds an entry
and finds it in every output of real runs.)"""

import contextlib
import io
import re
import unittest
from pathlib import Path

from bench.commands import request
from bench.model import programs
from bench.model.programs import BASELINE, heads, lineup


class Registry(unittest.TestCase):
    def test_the_baseline_is_one_program_and_comes_first(self):
        self.assertEqual([p.name for p in programs.PROGRAMS if p.baseline], ["velmit"])
        self.assertEqual(programs.PROGRAMS[0], BASELINE)
        self.assertEqual([p.name for p in lineup(["drassel-spawn", "velmit", "drassel"])],
                         ["velmit", "drassel", "drassel-spawn"], "registry order")
        self.assertEqual([p.name for p in lineup(["velmit", "drassel"]).others], ["drassel"])
        colours = [p.colour for p in programs.PROGRAMS]
        self.assertEqual(len(set(colours)), len(colours), "two programs share a colour")
        self.assertFalse(set(colours) & {f.colour for f in programs.FIGURES})

    def test_a_column_is_named_by_unit_where_that_tells_programs_apart(self):
        self.assertEqual(heads(lineup(["velmit", "drassel"])),
                         {"velmit": "thread", "drassel": "process"})
        self.assertEqual(heads(lineup(["velmit", "drassel", "drassel-exec"])),
                         {"velmit": "velmit", "drassel": "drassel",
                          "drassel-exec": "drassel-exec"})
        self.assertEqual(programs.program("drassel-spawn").a, "a process by posix_spawn")

    def test_programs_as_asked_on_the_command_line(self):
        every = [p.name for p in programs.PROGRAMS]
        cases = [("drassel", ["velmit", "drassel"]),
                 ("drassel-shared,drassel", ["velmit", "drassel", "drassel-shared"]),
                 ("velmit,drassel-exec", ["velmit", "drassel-exec"]),
                 ("all", every), ("drassel,all", every)]
        for text, chosen in cases:
            with self.subTest(text):
                self.assertEqual([p.name for p in request.program_list(text)], chosen)
        for bad, words in (("zorbit", "not a program: 'zorbit'"), ("", "not a")):
            with self.subTest(bad), self.assertRaisesRegex(Exception, words):
                request.program_list(bad)
        # The baseline alone, once a user's own programs are counted in too.
        with self.subTest("velmit"), contextlib.redirect_stderr(io.StringIO()) as err:
            with self.assertRaises(SystemExit):
                request.parse(["--programs", "velmit"])
        self.assertIn("give a program to set beside velmit", err.getvalue())


class Build(unittest.TestCase):
    def test_the_registry_holds_the_programs_cmake_builds(self):
        # CMake's one list: what the build, the install and the C++ tests
        # run over. A program in one and not the other is built and never
        # timed, or timed from a target that does not exist.
        text = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
        lists = re.findall(r"^set\(programs ([^)]*)\)$", text, re.M)
        self.assertEqual(len(lists), 1, "one list of programs in CMakeLists.txt")
        built = lists[0].split()
        self.assertEqual(sorted(p.binary for p in programs.PROGRAMS), sorted(built))
        self.assertEqual(len(set(built)), len(built), "a program listed twice")


if __name__ == "__main__":
    unittest.main()
