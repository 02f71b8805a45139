"""The results folder: only ours is used, and each file is replaced at once."""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from bench.answer import presenting
from bench.kit.outdir import OutFolder, write_atomic
from bench.kit.tools import Refusal

ROOT = Path(__file__).resolve().parents[2]
RUN = presenting.run_files(("velmit", "drassel"))


def out_folder(out):
    return OutFolder(out, RUN, "a comparison's results")


class Replacing(unittest.TestCase):
    def test_an_earlier_runs_files_go(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = Path(tmp) / "out"
            out.mkdir()
            for name in ("results.json", "counts.svg", "drassel.folded", ".results.md.9.tmp"):
                (out / name).write_text("old")
            folder = out_folder(out)
            folder.write("results.json", "new")
            folder.clear(keep=("results.json",))
            self.assertEqual(sorted(p.name for p in out.iterdir()), ["results.json"])
            self.assertEqual((out / "results.json").read_text(), "new")

    def test_a_folder_holding_anything_else_is_refused_whatever_else_it_holds(self):
        # A user's own files beside a run's, even ones named like a run's kinds.
        for theirs in (["notes.txt"], ["architecture.svg", "report.md"], ["hosts"],
                       ["results.json.bak"]):
            with self.subTest(theirs=theirs), tempfile.TemporaryDirectory() as tmp:
                (Path(tmp) / "results.json").write_text("{}")
                for name in theirs:
                    (Path(tmp) / name).write_text("mine")
                with self.assertRaisesRegex(Refusal, "holds files that are not a comparison's "
                                            f"results \\({theirs[0]}"):
                    out_folder(tmp)
                self.assertEqual(sorted(p.name for p in Path(tmp).iterdir()),
                                 sorted(["results.json", *theirs]))

    def test_a_write_replaces_the_file_whole_and_leaves_no_part(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "results.json"
            path.write_text("old")
            inode = os.stat(tmp).st_ino
            write_atomic(path, "new")
            self.assertEqual(path.read_text(), "new")
            self.assertEqual(os.stat(tmp).st_ino, inode, "the folder itself was replaced")
            with self.assertRaises(OSError):
                write_atomic(Path(tmp) / "no" / "such", "x")
            self.assertEqual(sorted(p.name for p in Path(tmp).iterdir()), ["results.json"])

    def test_refused_folders(self):
        with tempfile.TemporaryDirectory() as tmp:
            (Path(tmp) / "notes").write_text("mine")
            cases = [(tmp, "not a comparison's results"), ("", "is empty"),
                     (str(Path(tmp) / "notes"), "not a folder"),
                     (str(Path(tmp) / "notes" / "out"), "cannot be made")]
            for out, words in cases:
                with self.subTest(out=out), self.assertRaisesRegex(Refusal, words):
                    out_folder(out)
            # An empty folder is anyone's to fill.
            empty = Path(tmp) / "empty"
            empty.mkdir()
            out_folder(empty)
            self.assertEqual(list(empty.iterdir()), [])
            # A new one is made when there is something to put in it, not before.
            new = out_folder(Path(tmp) / "a" / "b")
            self.assertFalse((Path(tmp) / "a").exists())
            new.make()
            self.assertTrue((Path(tmp) / "a" / "b").is_dir())

    def test_a_folder_past_one_this_user_may_not_search_is_refused_in_one_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            os.chmod(tmp, 0o755)
            locked = Path(tmp) / "locked"
            (locked / "inner").mkdir(parents=True)
            locked.chmod(0)
            try:
                out = locked / "inner" / "out"
                code = ("from bench.kit.tools import Refusal\n"
                        "from bench.tests.test_outdir import out_folder\n"
                        f"try:\n    out_folder({str(out)!r})\n"
                        "except Refusal as e:\n    print(e)\n")
                # Root may search any folder: the case is another user's, who
                # may not reach an interpreter under root's home.
                python = "/usr/bin/python3" if os.geteuid() == 0 else sys.executable
                r = subprocess.run([python, "-c", code], capture_output=True, text=True,
                                   cwd=ROOT, user=65534 if os.geteuid() == 0 else None)
            finally:
                locked.chmod(0o700)
            self.assertEqual((r.stdout, r.stderr),
                             (f"--out {out} cannot be reached: Permission denied\n", ""))


if __name__ == "__main__":
    unittest.main()
