"""A scan of sizes and mappings end to end, and what it refuses."""

import json
import unittest
from pathlib import Path

from bench.tests.harness import compare, scratch

MIB = 1 << 20


class Scan(unittest.TestCase):
    def test_sizes_pages_and_mappings_in_one_run(self):
        with scratch() as tmp:
            out = Path(tmp) / "out"
            r = compare("--sizes", "0,32M", "--pages", "4k,huge", "--mappings", "0,300",
                        "--rounds", "6", "--warmup", "0", "--quiet", "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue((out / "sizes.svg").is_file())
            res = json.loads((out / "results.json").read_text())
            self.assertEqual([(p["bytes"], p["pages"]) for p in res["sizes"]],
                             [(0, "4k"), (32 * MIB, "4k"), (0, "huge"), (32 * MIB, "huge")])
            self.assertEqual([p["mappings"] for p in res["mappings"]], [0, 300])
            self.assertEqual(set(res["size_fit"]), {"4k", "huge"})
            for pages, f in res["size_fit"].items():
                for kind in ("running", "cpu"):
                    line = f[kind]["drassel"]
                    # 32 MiB on huge pages is 16 entries to copy: its slope may
                    # be noise either way, so only the 4 KiB line must rise.
                    if pages == "4k":
                        self.assertGreater(line["slope_us"], 0, (pages, kind))
                    lo, hi = line["slope_ci95"]
                    self.assertLessEqual(lo, line["slope_us"], (pages, kind))
                    self.assertLessEqual(line["slope_us"], hi, (pages, kind))
                    self.assertIn("velmit", f[kind])
            self.assertIn("slope_us", res["mapping_fit"]["cpu"]["drassel"])
            for p in res["sizes"] + res["mappings"]:
                self.assertIn(p["programs"]["drassel"]["count"], (1000, 500, 200, 100, 50, 20, 10))
                self.assertEqual(p["rounds"], 6)
                self.assertEqual(p["programs"]["velmit"]["count"], 1000)
                for prog in p["programs"].values():
                    self.assertGreater(prog["whole_s"], 0)
                    self.assertGreaterEqual(prog["maps"], p["mappings"])
                    lo, hi = prog["per_unit_ci95"]["cpu"]
                    self.assertLessEqual(lo, prog["per_unit_us"]["cpu"])
                if p["bytes"] == 0:
                    self.assertIsNone(p["huge_share"])
                elif p["pages"] == "4k":
                    self.assertEqual(p["huge_share"], 0)
            huge = [p for p in res["sizes"] if p["pages"] == "huge" and p["bytes"]][0]
            if huge["huge_share"] < 0.9:
                self.assertIn(f"only {huge['huge_share']:.0%} huge", r.stdout)
            for words in ("sizes scan, per unit in the units' window:",
                          "sizes: a process costs", "a process on 4 KiB pages: ",
                          "by CPU time on 4 KiB pages: drassel grows with the parent",
                          "mappings: a process: ",
                          "the library itself: whole runs at 0 bytes with it loaded"):
                self.assertIn(words, r.stdout)
            page = (out / "results.html").read_text()
            self.assertIn("What it costs as the process grows", page)
            # The binaries timed are the ones built: the library leaves them as they are.
            self.assertEqual(res["provenance"]["sha256"], res["configs"][0]["sha256"])
            self.assertEqual(res["settings"]["sizes"], [0, 32 * MIB])

    def test_a_run_without_a_scan_writes_none_of_it(self):
        with scratch() as tmp:
            r = compare("--rounds", "2", "--warmup", "0", "--quiet", "--out", tmp + "/out")
            self.assertEqual(r.returncode, 0, r.stderr)
            res = json.loads((Path(tmp) / "out" / "results.json").read_text())
            for key in ("sizes", "size_fit", "mappings", "mapping_fit"):
                self.assertNotIn(key, res)
            self.assertNotIn("sizes", res["settings"])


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
            (["--sizes", "1M", "--counts", "10"], "cannot go with --counts"),
            (["--sizes", "1M", "--cpus", "1,all"], "one CPU set"),
        ]
        for args, words in cases:
            with self.subTest(args=args), scratch() as tmp:
                build = Path(tmp) / "build"
                r = compare(*args, "--out", tmp + "/out", build=build)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("compare: "), r.stderr)
                self.assertIn(words, r.stderr)
                self.assertFalse(build.exists(), "something was built")
                self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    unittest.main()
