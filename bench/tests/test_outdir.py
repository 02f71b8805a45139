"""The results folder is replaced whole, and only if it is ours."""

import tempfile
import unittest
from pathlib import Path

from bench.outdir import Staging
from bench.tools import Refusal


class Replacing(unittest.TestCase):
    def test_new_results_replace_the_old_whole(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = Path(tmp) / "out"
            out.mkdir()
            (out / "results.json").write_text("old")
            (out / "counts.svg").write_text("old")
            s = Staging(out)
            (s.path / "results.json").write_text("new")
            self.assertEqual((out / "results.json").read_text(), "old",
                             "the old results went before the new were ready")
            s.commit()
            self.assertEqual(sorted(p.name for p in out.iterdir()), ["results.json"])
            self.assertEqual((out / "results.json").read_text(), "new")
            self.assertEqual(sorted(p.name for p in Path(tmp).iterdir()), ["out"])

    def test_a_discarded_run_leaves_nothing(self):
        with tempfile.TemporaryDirectory() as tmp:
            s = Staging(Path(tmp) / "a" / "b")
            (s.path / "results.json").write_text("half")
            s.discard()
            self.assertEqual(list((Path(tmp) / "a").iterdir()), [])

    def test_someone_elses_folder_is_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            (Path(tmp) / "notes").write_text("mine")
            with self.assertRaisesRegex(Refusal, "not a comparison's results"):
                Staging(tmp)
            # An empty folder is anyone's to fill.
            empty = Path(tmp) / "empty"
            empty.mkdir()
            Staging(empty).discard()


if __name__ == "__main__":
    unittest.main()
