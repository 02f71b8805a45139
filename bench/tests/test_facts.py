"""The registry: programs and figures, one entry each, and how a run's
programs are chosen and named. (bench/tests/e2e_registry.py adds an entry
and finds it in every output of real runs.)"""

import contextlib
import copy
import io
import ast
import json
import os
import re
import tempfile
import types
import unittest
from pathlib import Path

from bench.answer import charts
from bench.commands import request
from bench.model import files, programs
from bench.model.axes import SIZES
from bench.model.programs import BASELINE, heads, lineup

FIXTURES = Path(__file__).resolve().parent / "fixtures"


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


def renamed(value, names):
    """A file's plain values with programs renamed, keys and words alike."""
    if isinstance(value, dict):
        return {names.get(k, k): renamed(v, names) for k, v in value.items()}
    if isinstance(value, list):
        return [renamed(v, names) for v in value]
    return names.get(value, value) if isinstance(value, str) else value


def module_state():
    """What the registry's module holds, as values, its functions aside."""
    return {k: copy.deepcopy(v) for k, v in vars(programs).items()
            if not k.startswith("__") and not callable(v) and not isinstance(v, types.ModuleType)}


class Own(unittest.TestCase):
    """A user's own programs belong to the run or the file that names them."""

    def test_each_file_read_keeps_its_own_programs(self):
        plain = json.loads(files.text(files.load(FIXTURES / "scan-all.json")))
        # Two files with an own program of one name: a process in one, and in
        # the other a thread of another command, after one more of its own.
        made = {"a": ({"drassel-shared": "mine"},
                      {"mine": {"unit": "process", "command": "/opt/a/mine"}}),
                "b": ({"drassel-shared": "mine", "drassel-spawn": "other"},
                      {"other": {"unit": "process", "command": "/opt/b/other"},
                       "mine": {"unit": "thread", "command": "/opt/b/mine"}})}
        expected = {"a": ("process", "/opt/a/mine", programs.OWN_COLOURS[0]),
                    "b": ("thread", "/opt/b/mine", programs.OWN_COLOURS[1])}
        before = module_state()
        read = {}
        with tempfile.TemporaryDirectory() as tmp:
            for key, (names, own) in made.items():
                data = renamed(plain, names)
                data["settings"]["own"] = own
                (Path(tmp) / f"{key}.json").write_text(json.dumps(data))
            for key in made:
                read[key] = files.load(Path(tmp) / f"{key}.json")
        self.assertEqual(module_state(), before, "reading a file wrote module state")
        for key, res in read.items():
            for record in (res, res.headline(), *res.marginal, *res.points(SIZES)):
                with self.subTest(key, record=type(record).__name__):
                    mine = next(p for p in record.lineup() if p.name == "mine")
                    self.assertEqual((mine.unit, mine.command, mine.colour), expected[key])
        self.assertNotIn("other", read["a"].lineup().names)
        # Set side by side: one column of the name, each row its own file's program.
        rows, progs = charts.ratio_rows(list(read.items()))
        self.assertEqual([p.name for p in progs].count("mine"), 1)
        self.assertEqual({(label, p.command) for label, (_, p) in rows if p.name == "mine"},
                         {("a: a process of mine", "/opt/a/mine"),
                          ("b: a thread of mine", "/opt/b/mine")})
        # Side by side a name has one colour, and two names never share one,
        # though each file gives its first own program the first colour.
        colours = {p.name: p.colour for p in progs if p.own}
        self.assertEqual(len(set(colours.values())), len(colours), colours)
        self.assertEqual({p.name: p.colour for _, (_, p) in rows if p.own}, colours)

    def test_parsing_a_command_line_writes_no_module_state(self):
        with tempfile.TemporaryDirectory() as tmp:
            mine = Path(tmp) / "mine"
            mine.write_text("#!/bin/sh\n")
            os.chmod(mine, 0o755)
            before = module_state()
            plan = request.parse(["--program", f"mine:thread={mine}", "--no-history",
                                  "--out", str(Path(tmp) / "out")])
            self.assertEqual(module_state(), before, "parsing wrote module state")
        self.assertEqual(plan.programs.names, ["velmit", "drassel", "mine"])
        self.assertEqual([(p.name, p.unit, p.colour) for p in plan.own],
                         [("mine", "thread", programs.OWN_COLOURS[0])])
        self.assertNotIn("mine", programs.known_names())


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


class EndToEndParts(unittest.TestCase):
    def test_a_module_run_in_parts_runs_every_case(self):
        # A case left out of its module's parts would never run: CTest runs
        # the parts, not the module.
        root = Path(__file__).resolve().parents[2]
        text = (root / "tests" / "CMakeLists.txt").read_text()
        found = re.findall(r"^\s*set\(e2e_parts_(\w+)((?:\s+[^\s)]+)+)\)", text, re.M)
        self.assertTrue(found, "no module in parts: the check reads the wrong lines")
        for module, listed in found:
            with self.subTest(module):
                names = {n for part in listed.split() for n in part.split("=")[-1].split("+")}
                tree = ast.parse((root / "bench" / "tests" / f"{module}.py").read_text())
                for c in (n for n in tree.body if isinstance(n, ast.ClassDef)):
                    tests = [f"{c.name}.{f.name}" for f in c.body
                             if isinstance(f, ast.FunctionDef) and f.name.startswith("test")]
                    if tests and c.name not in names:
                        self.assertEqual([t for t in tests if t not in names], [],
                                         f"{module}: cases in no part of tests/CMakeLists.txt")


if __name__ == "__main__":
    unittest.main()
