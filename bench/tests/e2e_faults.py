"""The harness tried adversarially: broken tools, hostile paths and labels, a
full disk, a mount point. Each case ends with one line, the right status,
nothing measured lost and no traceback."""

import json
import os
import shutil
import subprocess
import unittest
from pathlib import Path

from bench.tests import harness
from bench.tests.harness import FEW, compare, complaints, fake_tool, report, scratch
from bench.tests.synthetic import TWO

QUICK = ("--rounds", "6", "--warmup", "0", "--quiet")  # progress is no line of a fault
# A gnuplot that says its version, as the provenance asks, and fails to draw.
FAILING_GNUPLOT = ('[ "$1" = --version ] && { echo "gnuplot 5.4 patchlevel 4"; exit 0; }\n'
                   'cat >/dev/null; echo "line 1: no terminal here" >&2; exit 1')
# One that ends with 0 but leaves its chart cut short, as on a full disk.
CUTTING_GNUPLOT = ('[ "$1" = --version ] && { echo "gnuplot 5.4 patchlevel 4"; exit 0; }\n'
                   "cat >/dev/null; printf '<svg xmlns=\"http://www.w3.org/2000/svg\"><g>' "
                   "> chart.svg; exit 0")


def hyperfine_writing(json_text):
    """A hyperfine that runs nothing and exports this."""
    return ('[ "$1" = --version ] && { echo "hyperfine 1.15.0"; exit 0; }\n'
            'while [ $# -gt 0 ]; do [ "$1" = --export-json ] && out=$2; shift; done\n'
            f"cat > \"$out\" <<'EOF'\n{json_text}\nEOF")


def one_line(test, r, status, *words):
    test.assertEqual(r.returncode, status, r.stdout + r.stderr)
    test.assertEqual(len([x for x in complaints(r.stderr) if x.strip()]), 1, r.stderr)
    test.assertNotIn("Traceback", r.stderr + r.stdout)
    for w in words:
        test.assertIn(w, r.stderr)


def stray(folder, allowed):
    return sorted(p.name for p in Path(folder).iterdir() if p.name not in allowed)


class ResultsFirst(unittest.TestCase):
    """A failure after the timing never costs the figures."""

    def test_a_gnuplot_that_cannot_draw(self):
        for script, why in ((FAILING_GNUPLOT, "gnuplot: line 1: no terminal here"),
                            (CUTTING_GNUPLOT, "gnuplot wrote no whole SVG file")):
            with self.subTest(why), scratch() as tmp:
                tools = Path(tmp) / "tools"
                tools.mkdir()
                fake_tool(tools, "gnuplot", script)
                out = Path(tmp) / "out"
                r = compare(*QUICK, *FEW, "--out", out, path_first=tools)
                one_line(self, r, 1, f"compare: results saved in {out}; the ratio chart "
                         f"could not be drawn: {why}; the runs chart could not be drawn: ",
                         f"; bench/report {out}/results.json draws them again")
                self.assertEqual(sorted(p.name for p in out.iterdir()),
                                 ["results.html", "results.json", "results.md"],
                                 "a chart or a part of one was left")
                saved = json.loads((out / "results.json").read_text())
                self.assertEqual(saved["rounds"], 6)
                self.assertIn("Not on this page: the ratio chart",
                              (out / "results.html").read_text())
                self.assertIn("running time: a process ", r.stdout, "the answer was told")
                # The rest drawn again from the saved results, with a gnuplot that works.
                again = report(out / "results.json", "--out", Path(tmp) / "again")
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertTrue((Path(tmp) / "again" / "runs.svg").is_file())

    def test_a_failing_strace_after_the_timing(self):
        if os.geteuid() != 0 or not shutil.which("perf"):
            self.skipTest("--profile needs root and perf")
        with scratch() as tmp:
            fake_tool(tmp, "strace", "echo 'strace: ptrace(PTRACE_SEIZE): Operation not "
                                     "permitted' >&2; exit 1")
            out = Path(tmp) / "out"
            r = compare(*QUICK, *FEW, "--profile", "--out", out, path_first=tmp)
            one_line(self, r, 1, f"compare: results saved in {out}; the profile could not "
                     "be made: strace on velmit ended with status 1: strace: ptrace")
            self.assertNotIn("nothing was timed", r.stderr)
            self.assertTrue((out / "results.json").is_file())
            self.assertFalse((out / "profile.json").exists())
            self.assertTrue((out / "ratios.svg").is_file(), "the charts are still drawn")


class HostileText(unittest.TestCase):
    """No path or label reaches gnuplot, or anything else, as a command."""

    NAMES = ["it's here", "two\nlines", "x'; system('touch PWNED'); '",
             "q\"uote`touch PWNED`"]

    def test_out_folders_with_quotes_and_newlines(self):
        for name in self.NAMES:
            with self.subTest(name=name), scratch() as tmp:
                out = Path(tmp) / name
                r = compare(*QUICK, *FEW, "--out", out, cwd=tmp)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(stray(tmp, {name}), [], "files beside --out")
                self.assertTrue((out / "ratios.svg").is_file())
                rep = report(out / "results.json", "--out", Path(tmp) / (name + "2"), cwd=tmp)
                self.assertEqual(rep.returncode, 0, rep.stderr)
                self.assertEqual(stray(tmp, {name, name + "2"}), [])

    def test_labels_from_a_results_file(self):
        data = json.loads(TWO.read_text())
        with scratch() as tmp:
            for i, host in enumerate(self.NAMES):
                data["provenance"]["hostname"] = host
                data["provenance"]["started"] = f"2026-12-22T0{i}:00:00Z"
                (Path(tmp) / f"{i}.json").write_text(json.dumps(data))
            r = report(*sorted(Path(tmp).glob("*.json")), "--out", Path(tmp) / "out", cwd=tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(stray(tmp, {"out", "0.json", "1.json", "2.json", "3.json"}), [])
            svg = (Path(tmp) / "out" / "ratios.svg").read_text()
            self.assertIn("s here", svg)
            self.assertIn("two lines", svg, "a newline in a label goes as a space")


class BrokenTools(unittest.TestCase):
    def test_hyperfine_output_the_harness_cannot_read(self):
        good = {"command": "velmit", "times": [0.06], "user": 0.01, "system": 0.05}
        cases = [("not json at all", "JSONDecodeError"),
                 ('{"results": []}', "no 1 runs of"),
                 (json.dumps({"results": [dict(good, times=[0.0]),
                                          dict(good, command="drassel")]}),
                  "a time of velmit that is not a positive number"),
                 (json.dumps({"results": [{"command": "velmit"}]}), "KeyError")]
        for text, words in cases:
            with self.subTest(words), scratch() as tmp:
                fake_tool(tmp, "hyperfine", hyperfine_writing(text))
                r = compare(*QUICK, "--out", Path(tmp) / "out", path_first=tmp)
                one_line(self, r, 1, "compare: hyperfine gave results this harness cannot "
                         "read", words)
                self.assertFalse((Path(tmp) / "out").exists())

    def test_a_unit_program_that_prints_nothing(self):
        with scratch() as tmp:
            build = Path(tmp) / "build"
            r = compare(*QUICK, "--programs", "drassel-exec", "--out", Path(tmp) / "first",
                        build=build)
            self.assertEqual(r.returncode, 0, r.stderr)
            # Newer than its sources: the next build leaves it as it is.
            fake_tool(build, "drassel-unit", "exit 0")
            out = Path(tmp) / "out"
            r = compare(*QUICK, "--programs", "drassel-exec", "--out", out, build=build)
            one_line(self, r, 1, "compare: drassel-exec's units printed nothing, not 1000 "
                     f"lines: its unit program {build}/drassel-unit ran and wrote no line")
            self.assertNotIn("stale build", r.stderr)
            self.assertFalse(out.exists())

    def test_a_build_folder_named_relatively(self):
        # The programs are run by their full path, never looked up on PATH; the
        # folder may be this module's first run's, not made yet.
        harness.BUILD.mkdir(parents=True, exist_ok=True)
        with scratch() as tmp:
            r = compare(*QUICK, *FEW, "--out", Path(tmp) / "out", build=".",
                        cwd=harness.BUILD)
            self.assertEqual(r.returncode, 0, r.stderr)


class Mounts(unittest.TestCase):
    """A mount point as --out, and a full disk there (root: tmpfs)."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        self.tmp = scratch()
        self.mnt = Path(self.tmp.name) / "mnt"
        self.mnt.mkdir()

    def tearDown(self):
        subprocess.run(["umount", self.mnt], stderr=subprocess.DEVNULL)
        self.tmp.cleanup()

    def mount(self, size):
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", self.mnt],
                       check=True)

    def test_a_mount_point_as_out_twice(self):
        self.mount("16m")
        for _ in range(2):
            r = compare(*QUICK, *FEW, "--out", self.mnt)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(p.name for p in self.mnt.iterdir()),
                         ["ratios.svg", "results.html", "results.json", "results.md",
                          "runs.svg"])
        self.assertEqual(stray(self.mnt.parent, {"mnt"}), [])

    def test_a_full_disk(self):
        self.mount("64k")
        filler = self.mnt / "filler"
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(fd, b"\0" * 4096):
                pass
        except OSError:
            pass
        os.close(fd)
        filler.rename(self.mnt / "results.json")  # an earlier run's, as far as --out knows
        r = compare(*QUICK, *FEW, "--out", self.mnt)
        one_line(self, r, 1, f"compare: the results could not be saved in {self.mnt}: "
                 "No space left on device")
        self.assertIn("running time: a process ", r.stdout, "the figures were told")
        self.assertEqual(sorted(p.name for p in self.mnt.iterdir()), ["results.json"])


if __name__ == "__main__":
    unittest.main()
