"""The results model: real files read back as they were written, and
anything broken, foreign, mistyped or of another version refused in one
line naming the file and the field."""

import copy
import json
import math
import tempfile
import unittest
from pathlib import Path

from bench.model import results

FIXTURES = Path(__file__).resolve().parent / "fixtures"
REAL = FIXTURES / "two-cpus" / "results.json"
DOCS = Path(__file__).resolve().parents[2] / "docs" / "results-json.md"


def changed(change):
    data = json.loads(REAL.read_text())
    change(data)
    return json.dumps(data)


def setting(path, value):
    def change(data):
        node = data
        for key in path[:-1]:
            node = node[key]
        node[path[-1]] = value
    return change


def dropping(path):
    def change(data):
        node = data
        for key in path[:-1]:
            node = node[key]
        del node[path[-1]]
    return change


class Reading(unittest.TestCase):
    def test_a_real_file_reads_and_writes_back_the_same(self):
        r = results.load(REAL)
        self.assertEqual(r.headline().programs["velmit"].count, 1000)
        self.assertEqual(r.marginal, [])
        self.assertFalse(r.settings.profile, "a later field, missing, takes its default")
        with tempfile.TemporaryDirectory() as tmp:
            results.save(r, Path(tmp) / "results.json")
            again = results.load(Path(tmp) / "results.json")
            self.assertEqual(again, r)
            written = json.loads((Path(tmp) / "results.json").read_text())
        original = json.loads(REAL.read_text())
        self.assertEqual(written["ratio"], original["ratio"])
        self.assertEqual(written["configs"][0]["programs"], original["configs"][0]["programs"])

    def test_broken_foreign_mistyped_and_unknown_files_are_named(self):
        text = REAL.read_text()
        nan = changed(setting(["ratio", "median"], 1.0)).replace(
            '"median": 1.0', '"median": NaN', 1)
        cases = [
            (text[: len(text) // 2], "", "broken JSON: "),
            ("[1, 2]", "", "not a results.json of bench/compare: it has no schema"),
            ('{"hello": 1}', "", "not a results.json of bench/compare: it has no schema"),
            (changed(setting(["schema"], 1)), "schema",
             "version 1; this harness reads version 2"),
            (changed(setting(["schema"], 9)), "schema", "version 9"),
            (nan, "ratio.median", "nan is not a finite number"),
            (changed(setting(["ratio", "median"], 0)), "ratio.median", "0.0 is not above 0"),
            (changed(setting(["ratio", "median"], -1)), "ratio.median", "is not above 0"),
            (changed(setting(["ratio", "median"], "3.2")), "ratio.median",
             "a string where a number belongs"),
            (changed(setting(["cpu_ratio", "ci95"], [4.1])), "cpu_ratio.ci95",
             "a list where a list of 2 belongs"),
            (changed(setting(["cpu_ratio", "ci95"], [4.5, 4.1])), "cpu_ratio.ci95",
             "not an interval"),
            (changed(setting(["cpu_ratio", "ci95"], [1, 1e400])), "cpu_ratio.ci95[1]",
             "inf is not a finite number"),
            (changed(setting(["provenance", "started"], None)), "provenance.started",
             "null where a string belongs"),
            (changed(setting(["provenance", "settings"], None)), "provenance.settings",
             "null where an object belongs"),
            (changed(dropping(["configs", 0, "ratio"])), "configs[0].ratio", "missing"),
            (changed(setting(["count"], True)), "count", "true or false where a whole"),
            (changed(setting(["programs", "velmit", "runs_s", 3], "x")),
             "programs.velmit.runs_s[3]", "a string where a number belongs"),
        ]
        for content, where, words in cases:
            with self.subTest(where=where, words=words):
                with self.assertRaises(results.Invalid) as caught:
                    results.parse(results.Results, content, "some/results.json")
                message = str(caught.exception)
                self.assertTrue(message.startswith(
                    "some/results.json: " + (f"{where}: " if where else "")), message)
                self.assertIn(words, message)
                self.assertNotIn("\n", message)

    def test_an_unreadable_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            binary = Path(tmp) / "results.json"
            binary.write_bytes(b"\xff\xfe\x00")
            for path, words in ((binary, "not text"), (Path(tmp) / "none", "cannot be read")):
                with self.subTest(words), self.assertRaisesRegex(results.Invalid, words):
                    results.load(path)


class Saving(unittest.TestCase):
    def test_a_failed_save_leaves_the_old_file_whole(self):
        r = results.load(REAL)
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "results.json"
            path.write_text("old")
            broken = copy.deepcopy(r)
            broken.ratio.median = object()  # cannot be written as JSON
            with self.assertRaises(TypeError):
                results.save(broken, path)
            self.assertEqual(path.read_text(), "old")
            self.assertEqual([p.name for p in Path(tmp).iterdir()], ["results.json"])

    def test_numbers_written_are_finite(self):
        self.assertFalse(math.isnan(results.load(REAL).ratio.median))


class Docs(unittest.TestCase):
    def test_the_fields_page_is_made_from_the_model(self):
        self.assertEqual(DOCS.read_text(), results.describe(),
                         "docs/results-json.md is stale: python3 -m bench.model.results "
                         "> docs/results-json.md")


if __name__ == "__main__":
    unittest.main()
