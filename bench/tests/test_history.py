"""The history folder: runs kept whole under names of their own, read back
whatever the names, the broken ones passed over, copies one run, and the
earlier runs read from an index that follows the files."""

import copy
import json
import os
import shutil
import tempfile
import threading
import time
import unittest
from pathlib import Path

from bench.history import store as history
from bench.like import shapefile
from bench.tests import synthetic

# A fork server's shape (--server-like), as bench/shape would write one.
SERVER = shapefile.make([shapefile.Mapping(1, "anonymous", "rw-", 1 << 21, {"4k": 1 << 21})],
                        1, shapefile.Descriptors(3, 2, 0),
                        shapefile.Read(pid=4242, at="2026-01-01T00:00:00Z", smaps_s=0.01,
                                       took_s=0.02))


def run_at(res, i):
    """The run as if made i minutes later, with a figure of its own."""
    r = copy.deepcopy(res)
    r.provenance.started = f"2026-12-22T{6 + i // 60:02d}:{i % 60:02d}:00Z"
    r.ratios["drassel"]["running"].median *= 1 + i / 1000
    return r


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
            # The same run kept eight times is still one run.
            self.assertEqual(len(history.read(tmp).runs), 1)
            self.assertEqual(len(history.earlier(res, tmp)[0]), 1)

    def test_broken_foreign_and_unknown_files_are_named_and_passed_over(self):
        res = synthetic.load()
        deep = "[" * 100000 + "]" * 100000
        huge = synthetic.TWO.read_text().replace('"count": 1000', '"count": 1' + "0" * 400, 1)
        with tempfile.TemporaryDirectory() as tmp:
            history.keep(res, tmp)
            bad = {"cut.json": (synthetic.TWO.read_text()[:300], "broken JSON"),
                   "old.json": ('{"schema": 1}', "version 1"),
                   "list.json": ("[1]", "it has no schema"),
                   "deep.json": (deep, "nested too deep"),
                   "huge.json": (huge, "a number of 401 digits"),
                   "nan.json": ('{"schema": NaN}', "schema: version nan")}
            for name, (text, _) in bad.items():
                (Path(tmp) / name).write_text(text)
            (Path(tmp) / "notes.txt").write_text("my notes: not a run, and left alone")
            for got in (history.read(tmp), history.Read(*history.summaries(tmp))):
                self.assertEqual(len(got.runs), 1)
                self.assertEqual(len(got.skipped), len(bad), got.skipped)
                for name, (_, words) in bad.items():
                    line = next(s for s in got.skipped if name in s)
                    self.assertIn(words, line)
                    self.assertTrue(line.endswith("passed over"))
            self.assertEqual(history.read(Path(tmp) / "none").runs, [])

    def test_a_runs_results_folder_is_not_a_history(self):
        with tempfile.TemporaryDirectory() as tmp:
            self.assertIsNone(history.problem(tmp))
            self.assertIsNone(history.problem(Path(tmp) / "not yet"))
            (Path(tmp) / "results.json").write_text("{}")
            (Path(tmp) / "ratios.svg").write_text("<svg/>")
            self.assertIn("is a run's results folder", history.problem(tmp))

    def test_only_the_same_binaries_settings_and_machine_are_pooled(self):
        res = synthetic.load()
        kinds = {"other binaries": lambda r: r.provenance.sha256.update(velmit="0" * 64),
                 "another machine": lambda r: setattr(r.provenance, "machine_id", "other"),
                 "another kernel": lambda r: setattr(r.provenance, "kernel", "7.0"),
                 "other units": lambda r: setattr(r, "count", 100),
                 "a scan": lambda r: setattr(r.settings, "sizes", [0, 1 << 30]),
                 "an open files scan": lambda r: setattr(r.settings, "fds", [0, 1000]),
                 "a fork server at a shape": lambda r: setattr(r, "server_shape", SERVER),
                 "another host name only": lambda r: setattr(r.provenance, "hostname", "x")}
        with tempfile.TemporaryDirectory() as tmp:
            for change in kinds.values():
                other = copy.deepcopy(res)
                change(other)
                history.keep(other, tmp)
            earlier, _ = history.earlier(res, tmp)
            self.assertEqual(len(earlier), 1, "only the host name differs in one of them")
            self.assertEqual(earlier[0].ratios, res.ratios)
            self.assertEqual(len(history.read(tmp).runs), len(kinds), "all are kept")


class Index(unittest.TestCase):
    def test_follows_the_files_added_changed_and_removed(self):
        res = synthetic.load()
        with tempfile.TemporaryDirectory() as tmp:
            paths = [history.keep(run_at(res, i), tmp) for i in range(3)]
            first, _ = history.earlier(res, tmp)
            self.assertTrue((Path(tmp) / history.INDEX).is_file())
            self.assertEqual([e.started for e in first],
                             sorted(r.provenance.started for r in map(synthetic.load, paths)))
            # A file changed in place (a later mtime), one removed, one added.
            changed = json.loads(paths[0].read_text())
            changed["ratios"]["drassel"]["running"]["median"] = 9.5
            changed["ratios"]["drassel"]["running"]["ci95"] = [9.0, 10.0]
            paths[0].write_text(json.dumps(changed))
            os.utime(paths[0], ns=(time.time_ns(), time.time_ns() + 10 ** 9))
            paths[1].unlink()
            history.keep(run_at(res, 7), tmp)
            again, _ = history.earlier(res, tmp)
            self.assertEqual(sorted(e.ratios["drassel"]["running"].median for e in again),
                             sorted([9.5, run_at(res, 2).ratios["drassel"]["running"].median,
                                     run_at(res, 7).ratios["drassel"]["running"].median]))
            # A broken index is only a slower read.
            (Path(tmp) / history.INDEX).write_text('{"version": 1, "files": {"x": 3}}')
            self.assertEqual(len(history.earlier(res, tmp)[0]), 3)

    def test_reading_grows_linearly_and_is_quick_once_indexed(self):
        res = synthetic.load()
        with tempfile.TemporaryDirectory() as tmp:
            source = history.keep(res, Path(tmp) / "seed")
            data = json.loads(source.read_text())

            def make(n):
                folder = Path(tmp) / f"h{n}"
                folder.mkdir()
                for i in range(n):
                    data["provenance"]["started"] = f"2026-01-01T00:00:{i % 60:02d}.{i}Z"
                    (folder / f"{i}.json").write_text(json.dumps(data))
                history.earlier(res, folder)  # the first read makes the index
                return folder

            small, large = make(20), make(200)
            # Counted, not timed: files read whole once indexed, none.
            reads = []
            real = history._bytes_and_record
            history._bytes_and_record = lambda p: reads.append(p) or real(p)
            try:
                runs, _ = history.earlier(res, large)
                self.assertEqual(len(runs), 200)
                self.assertEqual(reads, [], "an indexed history was read file by file")
                shutil.copy(large / "0.json", large / "copy.json")
                runs, _ = history.earlier(res, large)
                self.assertEqual(len(reads), 1)
                self.assertEqual(len(runs), 200, "a byte-identical copy is the same run")
                self.assertEqual(len(history.earlier(res, small)[0]), 20)
            finally:
                history._bytes_and_record = real


class Changing(unittest.TestCase):
    """Another hand changes the history while a run reads it: a file deleted,
    renamed, half written or added between the listing and the read. The
    run still reads the rest, and the index follows on the next read."""

    def changes(self, folder):
        """name -> what another hand does to the history, given the file listed."""
        half = synthetic.TWO.read_text()[:400]
        return {
            "deleted": lambda p: p.unlink(),
            "renamed": lambda p: p.rename(folder / f"moved-{p.name}"),
            "half written": lambda p: p.write_text(half),
            "made a FIFO": lambda p: (p.unlink(), os.mkfifo(p)),
            "the folder removed": lambda p: shutil.rmtree(folder),
        }

    def test_a_run_reads_the_history_as_it_changes_and_is_kept(self):
        res = synthetic.load()
        real_listing, real_read = history.run_files, history._bytes_and_record
        for moment in ("before the stat", "before the read"):
            for name in self.changes(Path("x")):
                with self.subTest(moment=moment, change=name), \
                        tempfile.TemporaryDirectory() as tmp:
                    folder = Path(tmp) / "history"
                    for i in range(4):
                        history.keep(run_at(res, i), folder)
                    victim = history.run_files(folder)[1]
                    change = self.changes(folder)[name]

                    def listing(f):
                        files = real_listing(f)
                        if moment == "before the stat":
                            change(victim)
                        return files

                    def read(path):
                        if moment == "before the read" and path == victim:
                            change(victim)
                        return real_read(path)

                    history.run_files, history._bytes_and_record = listing, read
                    try:
                        runs, skipped = history.earlier(res, folder)
                    finally:
                        history.run_files, history._bytes_and_record = real_listing, real_read
                    # The other files are read whatever became of this one.
                    left = 0 if name == "the folder removed" else 3
                    self.assertGreaterEqual(len(runs), left, (runs, skipped))
                    if name in ("deleted", "renamed", "the folder removed"):
                        self.assertEqual(skipped, [], "a file that is gone is no fault")
                    # The run is kept, and the index follows the change.
                    kept = history.keep(run_at(res, 9), folder)
                    self.assertTrue(kept.exists())
                    again, _ = history.earlier(res, folder)
                    self.assertEqual(len(again), len(history.read(folder).runs))


if __name__ == "__main__":
    unittest.main()
