"""The results model: real files read back as they were written, the
previous version read into this one, and anything broken, foreign,
mistyped or of another version refused in one line naming the file and
the field."""

import copy
import json
import math
import tempfile
import unittest
from pathlib import Path

from bench.model import files, results, upgrade
from bench.model.axes import AXES, SIZES, axis

FIXTURES = Path(__file__).resolve().parent / "fixtures"
OLD = FIXTURES / "two-cpus" / "results.json"  # a real run, written as version 2
DOCS = Path(__file__).resolve().parents[2] / "docs" / "results-json.md"


def current():
    """The real run as this version writes it."""
    return files.text(files.load(OLD))


def changed(change):
    data = json.loads(current())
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
        r = files.load(OLD)
        self.assertEqual(r.schema, results.VERSION)
        self.assertEqual(r.headline().programs["velmit"].count, 1000)
        self.assertEqual(r.marginal, [])
        self.assertFalse(r.settings.profile, "a later field, missing, takes its default")
        with tempfile.TemporaryDirectory() as tmp:
            files.save(r, Path(tmp) / "results.json")
            again = files.load(Path(tmp) / "results.json")
            self.assertEqual(again, r)

    def test_the_previous_version_reads_into_this_one(self):
        old = json.loads(OLD.read_text())
        self.assertEqual(old["schema"], 2)
        r = files.load(OLD)
        self.assertEqual(r.settings.programs, ["velmit", "drassel"])
        for key, legacy in (("running", "ratio"), ("cpu", "cpu_ratio")):
            self.assertEqual(r.ratios["drassel"][key].median, old[legacy]["median"], key)
            self.assertEqual(getattr(r, legacy).median, old[legacy]["median"], "kept for scripts")
            cfg, was = r.configs[0], old["configs"][0]
            self.assertEqual(cfg.round_log_ratios["drassel"][key],
                             was["round_log_ratios"][key])
        for name in ("velmit", "drassel"):
            p, was = r.programs[name], old["programs"][name]
            self.assertEqual(p.per_unit, {"running": was["per_unit_us"],
                                          "cpu": was["cpu_per_unit_us"]})
            self.assertEqual(p.per_round["cpu"], was["round_cpu_s"])
            self.assertEqual(len(p.per_round["running"]), old["rounds"])
        scan = files.load(FIXTURES / "scan.json")
        fit = json.loads((FIXTURES / "scan.json").read_text())["size_fit"]["4k"]["cpu"]
        line = scan.fit(SIZES)["4k"]["cpu"]
        self.assertEqual(line["drassel"].slope, fit["process_us_per_gib"])
        self.assertEqual(line["velmit"].at_zero_ci95, tuple(fit["thread_us_ci95"]))
        self.assertEqual(scan.points(SIZES)[0].programs["drassel"].per_unit["cpu"],
                         json.loads((FIXTURES / "scan.json").read_text())["sizes"][0]
                         ["programs"]["drassel"]["cpu_per_unit_us"])

    def test_a_version_4_scan_reads_into_this_one_and_writes_back_the_same(self):
        path = FIXTURES / "scan-v4.json"  # a real scan of every program
        r = files.load(path)
        self.assertEqual(r.schema, results.VERSION)
        line = r.fit(SIZES)["4k"]["cpu"]["drassel"]
        self.assertEqual(([(p.start, p.to) for p in line.pairs], [b.at for b in line.bends]),
                         ([(0, 0.25), (0.25, 1)], [0.25]))
        self.assertEqual(set(r.library_check.shift), {"drassel", "drassel-exec",
                                                      "drassel-spawn", "drassel-shared"})
        self.assertEqual(files.parse(results.Results, files.text(r), "again"), r)
        # Its figures as they were, in fields that name no unit now.
        old = json.loads(path.read_text())
        self.assertEqual(old["schema"], 4)
        was, now = old["size_fit"]["4k"]["cpu"]["drassel"], line
        self.assertEqual((now.at_zero, now.slope, [p.slope for p in now.pairs],
                          [b.bend for b in now.bends]),
                         (was["at_zero_us"], was["slope_us"],
                          [p["slope_us"] for p in was["pairs"]],
                          [b["bend_us"] for b in was["bends"]]))
        point = r.points(SIZES)[-1].programs["drassel"]
        was = old["sizes"][-1]["programs"]["drassel"]
        self.assertEqual((point.per_unit, point.windows), (was["per_unit_us"], was["windows_s"]))
        self.assertEqual(r.programs["velmit"].per_round,
                         old["programs"]["velmit"]["rounds_s"])

    def test_what_one_more_unit_cost_reads_as_running_time(self):
        old = json.loads((FIXTURES / "scan-v4.json").read_text())
        old["marginal"] = [{"cpus": 2, "from": 10, "to": 1000,
                            "per_unit_us": {"velmit": 12.5, "drassel": 40.0},
                            "per_unit_ci95": {"velmit": [12.0, 13.0], "drassel": None}}]
        step = files.parse(results.Results, json.dumps(old), "old").marginal[0]
        self.assertEqual((step.start, step.to), (10, 1000))
        self.assertEqual(step.per_unit, {"velmit": {"running": 12.5},
                                         "drassel": {"running": 40.0}})
        self.assertEqual(step.per_unit_ci95, {"velmit": {"running": (12.0, 13.0)},
                                              "drassel": {"running": None}})

    def test_a_version_3_scan_reads_into_this_one_and_pools_with_it(self):
        from bench.history import pooling
        from bench.scan import verdicts
        path = FIXTURES / "scan-v3.json"  # a real scan of every program, its points apart
        self.assertEqual(json.loads(path.read_text())["schema"], 3)
        old = files.load(path)
        line = old.fit(SIZES)["4k"]["cpu"]["drassel"]
        self.assertEqual((line.pairs, line.bends, line.rounds), ([], [], None))
        said = verdicts.of_line(line)
        self.assertEqual((said.trend, said.bends), ("grows", None),
                         "judged by its slope: no rounds to judge a bend by")
        self.assertEqual(verdicts.of_line(old.fit(SIZES)["4k"]["cpu"]["velmit"]).trend,
                         "flat")
        self.assertIsNone(old.library_check)
        new = files.parse(results.Results, files.text(old), "as written now")
        self.assertEqual(new.schema, results.VERSION)
        pooled = pooling.assess(new, [old])
        self.assertEqual([p.earlier_runs for p in pooled.points(SIZES)], [1, 1])
        self.assertEqual(pooled.points(SIZES)[1].pooled["drassel-spawn"]["cpu"].runs, 2)

    def test_a_version_5_file_reads_with_its_scans_by_axis_and_pools_with_this_one(self):
        from bench.history import pooling
        # A version 5 scan of every axis: the v4 fixture's sizes, and its
        # points again as mappings and as open descriptors, each list and fit
        # at the top, the pooled points beside repeatability's own fields.
        v5 = upgrade.results_5(json.loads((FIXTURES / "scan-v4.json").read_text()))
        self.assertEqual(v5["schema"], 5)
        zero, some = v5["sizes"][0], v5["sizes"][-1]
        fit = v5["size_fit"]["4k"]
        v5["mappings"] = [dict(zero), dict(some, bytes=0, mappings=3000)]
        v5["mapping_fit"] = fit
        v5["fds"] = [dict(zero), dict(some, bytes=0, fds=2000)]
        v5["fd_fit"] = fit
        v5["repeatability"] = {"earlier_runs": 0, "machine": "m", "pooled": {},
                               "fds": [{"bytes": 0, "pages": "4k", "mappings": 0, "fds": 2000,
                                        "earlier_runs": 0, "pooled": {}}]}
        r = files.parse(results.Results, json.dumps(v5), "v5")
        self.assertEqual(r.schema, results.VERSION)
        # The axes version 5 had: a later one's scan is in no file of it.
        self.assertEqual(list(r.scans), ["sizes", "mappings", "fds"])
        for a, values in ((SIZES, [pt["bytes"] for pt in v5["sizes"]]),
                          (axis("mappings"), [0, 3000]), (axis("fds"), [0, 2000])):
            with self.subTest(a.key):
                self.assertEqual([a.value_of(pt) for pt in r.points(a)], values)
                self.assertEqual(r.fit(a)["4k"]["cpu"]["drassel"].slope,
                                 fit["cpu"]["drassel"]["slope"])
        self.assertEqual([pp.point.fds for pp in r.repeatability.points(axis("fds"))], [2000])
        text = files.text(r)
        for moved in ("size_fit", "mapping_fit", "fd_fit"):
            self.assertNotIn(f'"{moved}"', text)
        self.assertEqual(files.parse(results.Results, text, "again"), r)
        pooled = pooling.assess(r, [r])
        self.assertEqual([p.earlier_runs for p in pooled.points(axis("fds"))], [1, 1])

    def test_broken_foreign_mistyped_and_unknown_files_are_named(self):
        text = current()
        nan = changed(setting(["ratios", "drassel", "running", "median"], 1.0)).replace(
            '"median": 1.0', '"median": NaN', 1)
        cases = [
            (text[: len(text) // 2], "", "broken JSON: "),
            ("[1, 2]", "", "not a results.json of bench/compare: it has no schema"),
            ('{"hello": 1}', "", "not a results.json of bench/compare: it has no schema"),
            (changed(setting(["schema"], 1)), "schema",
             "version 1; this harness reads version 2, 3, 4"),
            (changed(setting(["schema"], 9)), "schema", "version 9"),
            (nan, "ratios.drassel.running.median", "nan is not a finite number"),
            (changed(setting(["ratio", "median"], 0)), "ratio.median", "0.0 is not above 0"),
            (changed(setting(["ratios", "drassel", "cpu", "median"], -1)),
             "ratios.drassel.cpu.median", "is not above 0"),
            (changed(setting(["ratio", "median"], "3.2")), "ratio.median",
             "a string where a number belongs"),
            (changed(setting(["ratios", "zorbit"], {})), "ratios",
             "'zorbit' is not a program this harness knows"),
            (changed(setting(["programs", "velmit", "per_unit", "joules"], 1.0)),
             "programs.velmit.per_unit", "'joules' is not a figure this harness knows"),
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
            (changed(dropping(["configs", 0, "ratios"])), "configs[0].ratios", "missing"),
            (changed(setting(["count"], True)), "count", "true or false where a whole"),
            (changed(setting(["programs", "velmit", "runs_s", 3], "x")),
             "programs.velmit.runs_s[3]", "a string where a number belongs"),
            # A user's own program is named by the file itself, soundly or not at all.
            (changed(setting(["settings", "own"], {"drassel": {"unit": "process",
                                                               "command": "/x"}})),
             "settings.own", "'drassel' is a registry program's name"),
            (changed(setting(["settings", "own"], {"../x": {"unit": "process",
                                                            "command": "/x"}})),
             "settings.own", "'../x' is not a plain word"),
            (changed(setting(["settings", "own"], {"mine": {"unit": "fiber",
                                                            "command": "/x"}})),
             "settings.own.mine.unit", "'fiber' is not one of process, thread"),
        ]
        for content, where, words in cases:
            with self.subTest(where=where, words=words):
                with self.assertRaises(files.Invalid) as caught:
                    files.parse(results.Results, content, "some/results.json")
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
                with self.subTest(words), self.assertRaisesRegex(files.Invalid, words):
                    files.load(path)


class Saving(unittest.TestCase):
    def test_a_failed_save_leaves_the_old_file_whole(self):
        r = files.load(OLD)
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "results.json"
            path.write_text("old")
            broken = copy.deepcopy(r)
            broken.ratio.median = object()  # cannot be written as JSON
            with self.assertRaises(TypeError):
                files.save(broken, path)
            self.assertEqual(path.read_text(), "old")
            self.assertEqual([p.name for p in Path(tmp).iterdir()], ["results.json"])

    def test_numbers_written_are_finite(self):
        self.assertFalse(math.isnan(files.load(OLD).ratio.median))


class Docs(unittest.TestCase):
    def test_the_fields_page_is_made_from_the_model(self):
        self.assertEqual(DOCS.read_text(), files.describe(),
                         "docs/results-json.md is stale: python3 -m bench.model.files "
                         "> docs/results-json.md")


if __name__ == "__main__":
    unittest.main()
