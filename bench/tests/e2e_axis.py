"""A scan axis is one entry: registered, it reaches every output of a real
scan, a report, the history's series and the fleet's options.

The axis is one the preloaded library does not know: its variable asks for
nothing, so the programs hold the same at each of its points and its lines
run flat; what is tested is that the one entry is all it takes for the
option, the points, the fits, the words with its unit ("per 1000 pauses"),
results.json, results.md, the page and its chart, the report, the
history's key and bench/fleet's check and passed-on options to carry it."""

import json
import subprocess
import sys
import textwrap
import unittest
from pathlib import Path

from bench.tests import harness
from bench.tests.harness import BENCH, scratch

LAUNCHER = textwrap.dedent(f"""\
    import json
    import sys
    sys.path.insert(0, {str(BENCH.parent)!r})
    from bench.model import axes

    axes.AXES.append(axes.Axis(
        "pauses", "pauses", "BALLAST_PAUSES", "scan pauses: each program makes as many",
        axes.number_list("pauses"), 1000, "per 1000 pauses", "1000 pauses", "pauses",
        "pauses scan", lambda n: f"{{n}} pauses", "pauses the parent makes (log scale)",
        (str, str), "p", 0.0, 0, adds="CPU 1000 pauses add", unit_of="pauses",
        doc="pauses each program made", asked="the pause counts scanned, or null"))

    from bench.commands import compare, fleet, report
    from bench.history import store
    from bench.model import files

    def key(argv):
        print(json.dumps(store.run_key(files.load(argv[0]))))
        return 0

    def passed_on(argv):
        print(json.dumps(fleet.parse(argv).options))
        return 0

    sys.exit({{"compare": compare.main, "report": report.main, "key": key,
               "fleet": passed_on}}[sys.argv[1]](sys.argv[2:]))
""")


class Axis(unittest.TestCase):
    def run_it(self, tmp, command, *args, status=0):
        launcher = Path(tmp) / "launch.py"
        launcher.write_text(LAUNCHER)
        extra = ["--build", str(harness.BUILD)] if command == "compare" else []
        r = subprocess.run([sys.executable, str(launcher), command, *extra, *map(str, args)],
                           capture_output=True, text=True, timeout=900)
        self.assertEqual(r.returncode, status, r.stdout + r.stderr)
        return r

    def test_one_more_axis_reaches_every_output(self):
        with scratch() as tmp:
            scan, rep, history = (Path(tmp) / n for n in ("scan", "report", "history"))
            said = self.run_it(tmp, "compare", "--programs", "drassel", "--pauses", "0,2000",
                               "--rounds", "6", "--warmup", "0", "--history", history,
                               "--out", scan).stdout
            for words in ("pauses scan, per unit in the units' window:", "\n2000 pauses ",
                          "pauses: a process: ", " per 1000 pauses"):
                self.assertIn(words, said)

            res = json.loads((scan / "results.json").read_text())
            self.assertEqual(res["settings"]["pauses"], [0, 2000])
            along = res["scans"]["pauses"]
            self.assertEqual([p["pauses"] for p in along["points"]], [0, 2000])
            self.assertEqual(set(along["fits"]["4k"]["cpu"]), {"velmit", "drassel"})
            self.assertNotIn("sizes", res["scans"])
            md = (scan / "results.md").read_text()
            self.assertIn("| 2000 pauses |", md)
            self.assertIn("per 1000 pauses", md)
            page = (scan / "results.html").read_text()
            self.assertIn("per 1000 pauses", page)
            self.assertIn("pauses the parent makes (log scale)", (scan / "sizes.svg").read_text())

            self.run_it(tmp, "report", scan / "results.json", "--out", rep)
            self.assertIn("CPU 1000 pauses add", (rep / "report.md").read_text())
            self.assertTrue("<th class=k>1000 pauses</th>" in (rep / "report.html").read_text(),
                            "the report's table of slopes has a column of the axis")

            # The history keeps the run in the series of its pauses, as it was
            # asked: the key ends with them, where a later axis's stand.
            key = json.loads(self.run_it(tmp, "key", scan / "results.json").stdout)
            self.assertEqual(key[-1], [0, 2000])
            kept = [json.loads(p.read_text()) for p in history.glob("*.json")
                    if p.name[0].isdigit()]
            self.assertEqual([k["settings"]["pauses"] for k in kept], [[0, 2000]])

            # bench/fleet checks it as bench/compare does and passes it on.
            options = json.loads(self.run_it(tmp, "fleet", Path(tmp) / "inventory", "--pauses",
                                             "0,2000", "--rounds", "6").stdout)
            self.assertEqual(options, ["--pauses", "0,2000", "--rounds", "6"])
            script = Path(tmp) / "script"
            script.write_text("#!/bin/sh\nexec true\n")
            script.chmod(0o755)
            refused = self.run_it(tmp, "fleet", Path(tmp) / "inventory", "--pauses", "0,2000",
                                  "--program", f"x={script}", status=2)
            self.assertIn("is a script", refused.stderr)
            self.assertEqual(len(refused.stderr.strip().splitlines()), 1, refused.stderr)
            bad = self.run_it(tmp, "fleet", Path(tmp) / "inventory", "--pauses", "many",
                              status=2)
            self.assertIn("not a number of pauses: 'many'", bad.stderr)


if __name__ == "__main__":
    unittest.main()
