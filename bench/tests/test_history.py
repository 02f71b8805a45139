"""The history folder: runs kept whole under names of their own, read back
whatever the names, and the broken ones passed over."""

import copy
import tempfile
import threading
import unittest
from pathlib import Path

from bench import history
from bench.tests import synthetic


class Keeping(unittest.TestCase):
    def test_runs_at_once_keep_a_file_each(self):
        res = synthetic.load()
        with tempfile.TemporaryDirectory() as tmp:
            threads = [threading.Thread(target=history.keep, args=(res, tmp))
                       for _ in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            names = sorted(p.name for p in Path(tmp).iterdir())
            self.assertEqual(len(names), 8, names)
            self.assertTrue(all(n.startswith("20261222T055336Z-e2d18011ca48") for n in names))
            self.assertEqual(len(history.read(tmp).runs), 8)

    def test_broken_foreign_and_unknown_files_are_named_and_passed_over(self):
        res = synthetic.load()
        with tempfile.TemporaryDirectory() as tmp:
            history.keep(res, tmp)
            bad = {"cut.json": (Path(synthetic.TWO).read_text()[:300], "broken JSON"),
                   "notes.txt": ("my notes", "broken JSON"),
                   "old.json": ('{"schema": 1}', "version 1"),
                   "list.json": ("[1]", "it has no schema")}
            for name, (text, _) in bad.items():
                (Path(tmp) / name).write_text(text)
            got = history.read(tmp)
            self.assertEqual(len(got.runs), 1)
            self.assertEqual(len(got.skipped), len(bad))
            for name, (_, words) in bad.items():
                line = next(s for s in got.skipped if name in s)
                self.assertIn(words, line)
                self.assertTrue(line.endswith("passed over"))
            self.assertEqual(history.read(Path(tmp) / "none").runs, [])

    def test_only_the_same_binaries_settings_and_machine_are_pooled(self):
        res = synthetic.load()
        kinds = {"other binaries": lambda r: r.provenance.sha256.update(velmit="0" * 64),
                 "another machine": lambda r: setattr(r.provenance, "machine_id", "other"),
                 "another kernel": lambda r: setattr(r.provenance, "kernel", "7.0"),
                 "other units": lambda r: setattr(r, "count", 100),
                 "a scan": lambda r: setattr(r.settings, "sizes", [0, 1 << 30]),
                 "another host name only": lambda r: setattr(r.provenance, "hostname", "x")}
        with tempfile.TemporaryDirectory() as tmp:
            for change in kinds.values():
                other = copy.deepcopy(res)
                change(other)
                history.keep(other, tmp)
            earlier, _ = history.earlier(res, tmp)
            self.assertEqual(len(earlier), 1, "only the host name differs in one of them")
            self.assertEqual(earlier[0].provenance.hostname, "x")
            self.assertEqual(len(history.read(tmp).runs), len(kinds), "all are kept")


if __name__ == "__main__":
    unittest.main()
