"""Runs that remember: the history kept, each run set among the earlier ones,
a run outside them named and, if asked, failed, and the series reported."""

import copy
import json
import unittest
from pathlib import Path

from bench.history import store as history
from bench.tests.harness import FEW, compare, report, scratch

QUICK = ("--rounds", "6", "--warmup", "0", "--quiet")
# Where no case judges the figure itself: ten units a program. The one that
# sets a run against earlier ones three times its ratio keeps the default
# count, whose ratio stands apart from 1 on a busy machine too.
CHEAP = (*QUICK, *FEW)


class History(unittest.TestCase):
    def test_runs_one_after_another(self):
        with scratch() as tmp:
            hist, out = Path(tmp) / "history", Path(tmp) / "out"
            said = []
            for _ in range(4):
                r = compare(*CHEAP, "--history", hist, "--out", out)
                self.assertEqual(r.returncode, 0, r.stderr)
                said.append(r.stdout)
            self.assertNotIn("earlier run", said[0])
            self.assertIn("beside the one earlier run of these binaries here: running time ",
                          said[1])
            self.assertIn("pooled over 3 runs: running time ", said[2])
            # Runs on a busy machine may well differ: either is said.
            self.assertRegex(said[2], r"earlier runs of these binaries here: 2; running time: "
                                      r"they (agree|differ)")
            self.assertRegex(said[3], r"earlier runs of these binaries here: 3; running time: "
                                      r"they (agree|differ) [^;]+; this run, [\d.]+x, is "
                                      r"(inside|OUTSIDE) the interval for a next run "
                                      r"\([\d.]+ to [\d.]+\)")
            self.assertRegex(said[3], r"\nCPU time: they (agree|differ)")
            self.assertEqual(len(history.run_files(hist)), 4)
            res = json.loads((out / "results.json").read_text())
            rep = res["repeatability"]
            self.assertEqual(rep["earlier_runs"], 3)
            for key in ("running", "cpu"):
                p = rep["pooled"]["drassel"][key]
                self.assertEqual(p["runs"], 4)
                lo, hi = p["prediction_interval"]
                self.assertEqual(p["within"], lo <= res["ratios"]["drassel"][key]["median"] <= hi)
            self.assertIn("machine-id", rep["machine"])
            kept = [json.loads(f.read_text()) for f in history.run_files(hist)]
            self.assertEqual(sorted(k["provenance"]["started"] for k in kept)[-1],
                             res["provenance"]["started"])
            # A history reads as a series in the report.
            rep = report(hist, "--out", Path(tmp) / "report")
            self.assertEqual(rep.returncode, 0, rep.stderr)
            self.assertIn("(4 runs)\": running time", rep.stdout)
            self.assertTrue((Path(tmp) / "report" / "history.svg").is_file())
            self.assertIn("Runs in series", (Path(tmp) / "report" / "report.md").read_text())

    def test_a_run_outside_the_earlier_ones_fails_when_asked(self):
        with scratch() as tmp:
            hist, out = Path(tmp) / "history", Path(tmp) / "out"
            r = compare(*QUICK, "--history", hist, "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            first = next(hist.iterdir())
            data = json.loads(first.read_text())
            # Three earlier runs that found a process three times dearer, each
            # within ±2% as a quiet machine's: the first run's own spread, wide on
            # a busy one, would widen theirs until this run fell inside.
            for i in range(3):
                other = copy.deepcopy(data)
                for ratio in other["ratios"]["drassel"].values():
                    ratio["median"] *= 3
                    ratio["ci95"] = [ratio["median"] * 0.98, ratio["median"] * 1.02]
                other["provenance"]["started"] = f"2026-01-0{i + 1}T00:00:00Z"
                (hist / f"fake-{i}.json").write_text(json.dumps(other))
            first.unlink()
            (hist / "broken.json").write_text("{")
            r = compare(*QUICK, "--history", hist, "--out", out, "--fail-outside")
            self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
            self.assertIn("is OUTSIDE the interval for a next run", r.stdout)
            self.assertIn(f"compare: history: {hist / 'broken.json'}: broken JSON", r.stderr)
            self.assertIn("falls outside the interval the earlier runs give a next run",
                          r.stderr)
            self.assertFalse(json.loads((out / "results.json").read_text())
                             ["repeatability"]["pooled"]["drassel"]["running"]["within"])
            # Without --fail-outside the same run ends as usual.
            r = compare(*QUICK, "--history", hist, "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)

    def test_where_a_history_may_go(self):
        with scratch() as tmp:
            out = Path(tmp) / "out"
            r = compare(*CHEAP, "--out", out, "--history", out / "h")
            self.assertEqual(r.returncode, 2)
            self.assertIn("is inside --out, which each run replaces", r.stderr)
            r = compare(*CHEAP, "--out", out, "--no-history", "--history", Path(tmp) / "h")
            self.assertEqual(r.returncode, 2)
            r = compare(*CHEAP, "--out", out, "--no-history")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(sorted(p.name for p in Path(tmp).iterdir()), ["out"])
            self.assertNotIn("repeatability", json.loads((out / "results.json").read_text()))


if __name__ == "__main__":
    unittest.main()
