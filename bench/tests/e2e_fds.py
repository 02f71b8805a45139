"""An open files scan against a plain C loop holding as many descriptors:
what each 1000 add to a fork and to a posix_spawn, from bench/compare
--fds, agrees with what they add to the plain loop's forks and spawns.

The loop's rounds go before and after the scan's, alternating its points,
so that both see the machine's drift alike. The figures that meet the 20%
target on a quiet machine are the benchmark's (docs/sizes.md); here the
agreement is checked loosely, since the machine is busy.
"""

import json
import statistics
import subprocess
import unittest
from pathlib import Path

from bench.measure import build
from bench.model import files
from bench.model.programs import DEFAULT_COUNT, lineup
from bench.tests import drawn, harness
from bench.tests.harness import compare, scratch
from bench.tests.replica_benchmark import LOOP

FDS = 4000
UNITS = 200
ROUNDS = 3  # of the loop, before the scan and after it
AGREE = 1.5  # the slopes' ratio may be this far off 1 either way on a busy machine


def loop_slopes(loop, unit, rounds):
    """Each round's CPU a unit the FDS descriptors add, in µs per 1000, by mode."""
    def cpu(mode, n):
        r = subprocess.run([str(loop), mode, str(n), str(UNITS), str(unit)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                           check=True, timeout=120)
        return int(r.stderr) / UNITS
    out = {"fork": [], "spawn": []}
    for _ in range(rounds):
        for mode in out:
            at = {n: cpu(mode, n) for n in (0, FDS)}
            out[mode].append((at[FDS] - at[0]) / (FDS / 1000))
    return out


class Descriptors(unittest.TestCase):
    def test_slopes_agree_with_a_plain_loop(self):
        with scratch() as tmp:
            tmp = Path(tmp)
            (tmp / "loop.c").write_text(LOOP)
            subprocess.run(["cc", "-O2", "-o", str(tmp / "loop"), str(tmp / "loop.c")],
                           check=True)
            # The scan's own build, made first, so that the loop's rounds can go before it.
            unit = build.build(harness.BUILD, DEFAULT_COUNT, lineup(["drassel-spawn"])) \
                / "drassel-unit"
            before = loop_slopes(tmp / "loop", unit, ROUNDS)
            r = compare("--fds", f"0,{FDS}", "--programs", "drassel,drassel-spawn",
                        "--rounds", "6", "--warmup", "0", "--quiet", "--out", tmp / "out")
            self.assertEqual(r.returncode, 0, r.stderr)
            after = loop_slopes(tmp / "loop", unit, ROUNDS)
            res = json.loads((tmp / "out" / "results.json").read_text())
            self.assertEqual(drawn.missing_points((tmp / "out" / "sizes.svg").read_text(),
                                                  files.load(tmp / "out" / "results.json")), [])
            self.assertEqual(res["settings"]["fds"], [0, FDS])
            self.assertEqual([p["fds"] for p in res["scans"]["fds"]["points"]], [0, FDS])
            for p in res["scans"]["fds"]["points"]:
                for prog in p["programs"].values():
                    # Its own three and those it inherits, besides the library's.
                    self.assertGreaterEqual(prog["fds"], p["fds"] + 3)
            self.assertIn("open files: a process: ", r.stdout)
            self.assertIn("open files scan, per unit in the units' window:", r.stdout)
            for program, mode in (("drassel", "fork"), ("drassel-spawn", "spawn")):
                with self.subTest(program=program):
                    ours = res["scans"]["fds"]["fits"]["4k"]["cpu"][program]["slope"]
                    plain = statistics.median(before[mode] + after[mode])
                    harness.bound(self, ours / plain, 1 / AGREE, AGREE,
                                  f"{program}'s slope over the plain loop's: {ours:.1f} µs "
                                  f"per 1000 open files, the loop's {plain:.1f} µs")
            # The thread's table is the process's own: velmit stays flat.
            fit = res["scans"]["fds"]["fits"]["4k"]["cpu"]
            velmit, drassel = (fit[n] for n in ("velmit", "drassel"))
            harness.bound(self, abs(velmit["slope"]), None, 0.2 * drassel["slope"],
                          f"velmit's slope, in µs per 1000 open files (interval "
                          f"{velmit['slope_ci95']}), against a fifth of drassel's")


if __name__ == "__main__":
    unittest.main()
