"""bench/compare end to end: its results, its refusals, and how it stops."""

import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path
from xml.etree import ElementTree

from bench.kit import outdir
from bench.model import files, results
from bench.tests import harness, screen
from bench.tests.harness import FEW, compare, fake_build, report, scratch, start, wait_for
from bench.tests.synthetic import FIXTURES


class EndToEnd(unittest.TestCase):
    counted = None  # (its scratch folder, out, the run): made once, read by each case

    @classmethod
    def counts_run(cls):
        """--counts 10,1000 --cpus 1,all, with progress on, into a folder an
        earlier run's files are in."""
        if cls.counted is None:
            tmp = scratch()
            out = Path(tmp.name) / "out"
            out.mkdir()
            # An earlier run's files must not outlive the new one's.
            (out / "results.json").write_text("{}")
            (out / "counts.svg").write_text("<svg/>")
            r = compare("--rounds", "6", "--warmup", "0",
                        "--counts", "10,1000", "--cpus", "1,all", "--out", out)
            cls.counted = tmp, out, r
        return cls.counted[1:]

    @classmethod
    def tearDownClass(cls):
        if cls.counted is not None:
            cls.counted[0].cleanup()

    def test_counts_and_cpus_with_every_file(self):
        out, r = self.counts_run()
        self.assertEqual(r.returncode, 0, r.stderr)
        several = len(os.sched_getaffinity(0)) > 1
        charts = ["counts.svg"] + ["cpus.svg"] * several + ["ratios.svg", "runs.svg"]
        self.assertEqual(sorted(p.name for p in out.iterdir()),
                         sorted(charts + ["results.html", "results.json", "results.md"]))
        # Into a pipe, progress on stderr at most every few seconds, not a
        # line a round; the answer alone on stdout.
        self.assertLess(r.stderr.count("round "), 4 * 3, r.stderr)
        self.assertNotIn("round ", r.stdout)
        for label, named in (("running time", r"95% interval "), ("CPU time", "")):
            # Six rounds on a loaded machine may not tell a process from a thread.
            self.assertRegex(r.stdout, rf"\n{label}: a process (costs [\d.]+x a thread "
                                       rf"\({named}|is not told from a thread's cost "
                                       rf"\([\d.]+x, {named})[\d.]+ to [\d.]+\): "
                                       r"[\d.]+ µs a thread, [\d.]+ µs a process; "
                                       r"1000 units, \d+ CPUs?( \([\d,-]+\))?\n")
        self.assertRegex(r.stdout, r"\n1000 units, 1 CPU \(\d+\): ", "which CPU it pinned to")
        self.assertEqual(r.stdout.count("after 6 rounds, as --rounds asked"), 4,
                         "each configuration's precision")
        self.assertIn("one more thread cost", r.stdout)
        self.assertRegex(r.stdout, r"\ncode: commit [0-9a-f]{12}")
        self.assertNotIn(" us ", r.stdout)

        results = json.loads((out / "results.json").read_text())
        self.assertEqual(results["schema"], 6)
        for name in ("velmit", "drassel"):
            p = results["programs"][name]
            self.assertEqual(p["count"], 1000)
            self.assertEqual(len(p["runs_s"]), 6)
            self.assertAlmostEqual(p["per_unit"]["running"], p["median_s"] / 1000 * 1e6)
            self.assertGreater(p["per_unit"]["cpu"], 0)
        for key, legacy in (("running", "ratio"), ("cpu", "cpu_ratio")):
            ratio = results["ratios"]["drassel"][key]
            lo, hi = ratio["ci95"]
            self.assertLessEqual(lo, ratio["median"], key)
            self.assertLessEqual(ratio["median"], hi, key)
            self.assertEqual(results[legacy], ratio, "kept where scripts read it")
        prov = results["provenance"]
        for key in ("commit", "local_changes", "build_type", "cache_flags", "compiler",
                    "sha256", "started", "hostname", "kernel", "glibc", "cpu_model",
                    "cpus_usable", "cpus_online", "load_before", "load_after",
                    "settings", "tools"):
            self.assertIn(key, prov)
        self.assertEqual(prov["build_type"], "RelWithDebInfo")
        self.assertEqual(set(prov["sha256"]), {"velmit", "drassel"})
        self.assertRegex(prov["started"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(sorted((c["count"], c["cpus"] == 1) for c in results["configs"]),
                         [(10, False), (10, True), (1000, False), (1000, True)])
        md = (out / "results.md").read_text()
        self.assertIn("| velmit |", md)
        self.assertIn("Where the figure came from:", md)
        self.assertIn(prov["commit"][:12], md)
        for chart in out.glob("*.svg"):
            self.assertIn("<svg", chart.read_text(), chart.name)
        self.assertEqual([p.name for p in out.parent.iterdir()], ["out"], "scratch left")

    def test_stdout_holds_the_answer_alone(self):
        """With progress and planning on, into a pipe: each line of stdout is a
        line of results.md, in order, and no line of stderr is on stdout."""
        cases = [  # (options, None for the class's --counts run; a line of stderr's)
            (("--counts", "10", "--rounds", "6"), "files: results.json"),
            # 20 s holds no six rounds of the two points: the first line says so.
            (("--sizes", "0,16M", "--max-time", "20"),
             "scan: 2 points of 2 programs: the 6 rounds an interval needs at every point "
             "cannot fit in the 20 s of --max-time; it will take about"),
            # Each configuration's answer, and the progress line that names them.
            (None, "10 units, 1 CPU: drassel running time "),
        ]
        for args, planned in cases:
            with self.subTest(args=args), scratch() as tmp:
                if args is None:
                    out, r = self.counts_run()
                else:
                    out = Path(tmp) / "out"
                    r = compare(*args, "--warmup", "0", "--out", out)
                self.assertEqual(r.returncode, 0, r.stderr)
                harness.answer_alone(self, r, out)
                self.assertIn(planned, r.stderr)

    def test_rounds_end_at_the_precision(self):
        with scratch() as tmp:
            r = compare("--precision", "50%", "--warmup", "0", "--quiet", "--out", tmp + "/out")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertRegex(r.stdout, r"after 10 rounds in \d+ s: within the ±50% target")
            self.assertNotIn("round 1", r.stdout + r.stderr, "--quiet printed progress")
            results = json.loads((Path(tmp) / "out" / "results.json").read_text())
            self.assertEqual(results["ended_by"], "precision")
            self.assertEqual(results["rounds"], 10)


class Terminal(unittest.TestCase):
    def test_an_80_column_terminal_shows_one_progress_line_and_tables_within_it(self):
        if shutil.which("script") is None:
            self.skipTest("script(1) is missing (Debian: bsdutils)")
        with scratch() as tmp:
            written, status = screen.run(
                [sys.executable, harness.BENCH / "compare", "--build", harness.BUILD,
                 "--no-history", "--programs", "all", "--rounds", "8", "--warmup", "0",
                 *FEW, "--out", Path(tmp) / "out"], cols=80)
            self.assertEqual(status, 0, written)
            shown = screen.Screen(80)
            self.assertEqual(shown.feed(written, watch=r"round \d+/8"), 1,
                             "progress lines at once on the screen")
            self.assertFalse([r for r in shown.lines() if re.search(r"round \d+/8", r)],
                             "a progress line was left on the screen")
            lines = shown.logical()
            heads = [i for i, rows in enumerate(lines) if rows[0].startswith("program ")]
            self.assertGreater(len(heads), 1, "the runs table in one piece, wider than 80")
            table = [rows for i in heads for rows in lines[i:i + 6]]
            self.assertEqual([rows for rows in table if len(rows) > 1], [],
                             "table rows wrapped")
            text = "\n".join(rows[0] for rows in table)
            for word in ("median ms", "peak MB", "drassel-shared", "drassel-spawn"):
                self.assertIn(word, text)


class BusyCpus(unittest.TestCase):
    def test_a_loop_on_the_runs_own_cpu_is_noted_on_stderr(self):
        if shutil.which("taskset") is None:
            self.skipTest("taskset is missing (Debian: util-linux)")
        cpu = sorted(os.sched_getaffinity(0))[0]  # the one --cpus 1 pins the run to
        loop = subprocess.Popen(["taskset", "-c", str(cpu), "sh", "-c", "while :; do :; done"],
                                start_new_session=True)
        try:
            with scratch() as tmp:
                r = compare("--cpus", "1", "--rounds", "6", "--warmup", "0", "--quiet", *FEW,
                            "--out", Path(tmp) / "out")
        finally:
            os.killpg(loop.pid, signal.SIGKILL)
            loop.wait()
        self.assertEqual(r.returncode, 0, r.stderr)
        # A line of its own, wherever a wait for another run's build puts it.
        self.assertRegex(r.stderr, rf"(?m)^compare: the run's CPUs were busy before it: other "
                                   rf"work used [\d.]+ of its 1 CPU over the second before the "
                                   rf"first round, most on CPU {cpu} at \d+%")
        self.assertIn("compare: note: the run's CPUs were busy", r.stderr, "said again at the end")
        self.assertNotIn("busy", r.stdout, "the note beside the answer")


class BadArguments(unittest.TestCase):
    def test_are_refused_with_status_2_before_anything_runs(self):
        too_many = str(len(os.sched_getaffinity(0)) + 1)
        cases = [
            (["--rounds", "0"], "positive whole number"),
            (["--rounds", "many"], "positive whole number"),
            (["--counts", "10,-5"], "positive whole number"),
            (["--counts", "1.5"], "positive whole number"),
            (["--counts", "100001"], "over 100000"),
            (["--cpus", too_many], "CPUs asked for"),
            (["--cpus", "0"], "number of CPUs"),
            (["--cpus", "half"], "number of CPUs"),
            (["--precision", "0"], "precision between"),
            (["--precision", "60%"], "precision between"),
            (["--precision", "two"], "precision between"),
            (["--max-time", "-1"], "positive number of seconds"),
            (["--max-time", "inf"], "positive number of seconds"),
            (["--out", ""], "--out: an empty path"),
            (["--frobnicate"], "unrecognized arguments"),
            (["stray"], "unrecognized arguments"),
        ]
        for args, words in cases:
            with self.subTest(args=args), scratch() as tmp:
                build = Path(tmp) / "build"
                r = compare(*args, build=build)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("compare: "), r.stderr)
                self.assertIn(words, r.stderr)
                self.assertFalse(build.exists(), "something was built")
                self.assertEqual(list(Path(tmp).iterdir()), [])
        r = compare("--build", "", build=False)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--build: an empty path", r.stderr)

    def test_help_names_the_options_and_their_limits(self):
        r = compare("--help")
        self.assertEqual(r.returncode, 0)
        for option in ("--precision", "--max-time", "--rounds", "--counts", "--cpus", "--out",
                       "--quiet", "100000", "50%"):
            self.assertIn(option, r.stdout)


class Refusals(unittest.TestCase):
    """What cannot be done is said in one line, status 2, with nothing done."""

    def check(self, r, words, build):
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertTrue(r.stderr.startswith("compare: "), r.stderr)
        self.assertIn(words, r.stderr)
        self.assertFalse((build / "velmit").exists(), "something was built")

    def test_outputs_that_cannot_be_made_or_are_not_ours(self):
        with scratch() as tmp:
            a_file = Path(tmp) / "file"
            a_file.write_text("mine\n")
            theirs = Path(tmp) / "theirs"
            theirs.mkdir()
            (theirs / "notes.txt").write_text("mine\n")
            cases = [
                ("/proc/nope", "cannot be made"),
                (str(a_file / "out"), "cannot be made"),
                (str(a_file), "not a folder"),
                (str(theirs), "not a comparison's results"),
            ]
            for out, words in cases:
                with self.subTest(out=out):
                    build = Path(tmp) / "build"
                    self.check(compare("--out", out, build=build), words, build)
            self.assertEqual(a_file.read_text(), "mine\n")
            self.assertEqual([p.name for p in theirs.iterdir()], ["notes.txt"])

    def test_a_build_that_is_not_the_shipped_one(self):
        cases = [("Debug", "", "configured as Debug, not RelWithDebInfo"),
                 ("Release", "", "configured as Release, not RelWithDebInfo"),
                 ("RelWithDebInfo", "SANITIZE:STRING=thread\n", "thread sanitizer"),
                 ("RelWithDebInfo", "SPAWN_COUNT:STRING=10\n", "configured for 10 units")]
        for kind, extra, words in cases:
            with self.subTest(words), scratch() as tmp:
                build = fake_build(tmp, kind, extra)
                r = compare("--out", tmp + "/out", build=build)
                self.check(r, words, build)
                self.assertFalse((Path(tmp) / "out").exists())
        # A count folder whose cache has no count in it at all.
        with scratch() as tmp:
            build = fake_build(tmp, "RelWithDebInfo")
            (build / "count-10").mkdir()
            (build / "count-10" / "CMakeCache.txt").write_text(
                "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n")
            r = compare("--counts", "10", "--out", tmp + "/out", build=build)
            self.check(r, "configured for 1000 units, not 10", build)

    def test_a_count_beyond_this_machines_limits(self):
        maps = int(Path("/proc/sys/vm/max_map_count").read_text())
        pids = int(Path("/proc/sys/kernel/pid_max").read_text())
        count = min(maps // 2 + 1, pids)
        if count > 100000:
            self.skipTest("this machine's limits allow 100000 units")
        with scratch() as tmp:
            build = Path(tmp) / "build"
            r = compare("--counts", str(count), "--out", tmp + "/out", build=build)
            self.check(r, f"{count} units", build)
            self.assertRegex(r.stderr, r"vm\.max_map_count|kernel\.pid_max")
            self.assertFalse(build.exists())


class Stopping(unittest.TestCase):
    """A signal ends the run cleanly: children gone, nothing half-written."""

    def setUp(self):
        harness.become_subreaper()

    def test_sigterm_and_sighup_while_timing(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sig.name), scratch() as tmp:
                # Rounds of a second or more, so that the signal comes in the middle of one.
                p = start("--rounds", "50", "--runs", "8", "--warmup", "0", "--out", tmp + "/out")
                wait_for(p, "round 1")
                time.sleep(0.5)
                p.send_signal(sig)
                _, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 128 + sig, err)
                self.assertIn(f"stopped by {sig.name}; nothing was written", err)
                time.sleep(0.3)
                self.assertEqual(harness.running_orphans(), [], "processes outlived the run")
                self.assertEqual(list(Path(tmp).iterdir()), [], "files left behind")

    def whole(self, *folders):
        """Every file a stopped run left is whole: results parse, charts are
        XML, the page ends, no scratch file is left beside them."""
        for folder in folders:
            for f in sorted(Path(folder).iterdir()) if Path(folder).is_dir() else ():
                self.assertFalse(outdir.left_over(f.name), f"a write's scratch file: {f}")
                if f.suffix == ".json" and not f.name.startswith("."):
                    files.load(f, results.Profile if f.name == "profile.json" else None)
                elif f.suffix == ".svg":
                    ElementTree.parse(f)
                elif f.suffix == ".html":
                    self.assertTrue(f.read_text().rstrip().endswith("</html>"), f)

    def ended_by(self, status, sig, err):
        """A command a signal reached once its script began: no traceback, and
        128 + the signal, or 0 where it came after the last step."""
        self.assertNotIn("Traceback", err)
        self.assertIn(status, (128 + sig, 0), err)

    def test_a_signal_at_any_moment_of_a_run(self):
        signals = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
        with scratch() as tmp:
            history = Path(tmp) / "history"
            run = ("--rounds", "6", "--warmup", "0", *FEW, "--history", history)
            # How long a whole run takes here and now, to spread the moments over.
            began = time.monotonic()
            first = compare(*run, "--out", Path(tmp) / "first")
            took = time.monotonic() - began
            self.assertEqual(first.returncode, 0, first.stderr)
            # In a fresh build folder, the first moments fall in the build.
            build = Path(tmp) / "fresh"
            moments = [(build, 0.5), (build, 2.0), (build, 5.0)]
            moments += [(harness.BUILD, took * k) for k in (0.1, 0.3, 0.5, 0.7, 0.8, 0.9,
                                                            0.95, 1.0)]
            for i, (folder, after) in enumerate(moments):
                sig = signals[i % 3]
                with self.subTest(build=folder.name, after=round(after, 1), signal=sig.name):
                    out = Path(tmp) / f"out-{i}"
                    p = subprocess.Popen(
                        [sys.executable, str(harness.BENCH / "compare"), "--build", folder,
                         *map(str, run), "--out", out], stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True)
                    harness.handlers_in(p)
                    time.sleep(after)
                    p.send_signal(sig)
                    _, err = p.communicate(timeout=300)
                    self.ended_by(p.returncode, sig, err)
                    if p.returncode > 0 and err:  # none where it stopped in its imports
                        self.assertIn(f"compare: stopped by {sig.name}; ", err)
                    self.assertEqual(harness.running_orphans(), [], "processes outlived it")
                    self.whole(out, history)
            # A build stopped part way builds whole next time.
            r = compare(*run, "--out", Path(tmp) / "last", build=build)
            self.assertEqual(r.returncode, 0, r.stderr)

    def test_a_signal_at_any_moment_of_a_report(self):
        with scratch() as tmp:
            began = time.monotonic()
            first = report(FIXTURES, "--out", Path(tmp) / "first")
            took = time.monotonic() - began
            self.assertEqual(first.returncode, 0, first.stderr)
            for i, k in enumerate((0.2, 0.4, 0.6, 0.8, 0.95)):
                sig = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)[i % 3]
                with self.subTest(after=k, signal=sig.name):
                    out = Path(tmp) / f"out-{i}"
                    p = subprocess.Popen([sys.executable, str(harness.BENCH / "report"),
                                          str(FIXTURES), "--out", str(out)],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True)
                    harness.handlers_in(p)
                    time.sleep(took * k)
                    p.send_signal(sig)
                    _, err = p.communicate(timeout=120)
                    self.ended_by(p.returncode, sig, err)
                    if p.returncode > 0 and err:  # none where it stopped in its imports
                        self.assertEqual(err, f"report: stopped by {sig.name}; the files it had "
                                         f"written in {out} are whole, the rest were not "
                                         "made\n")
                    self.assertEqual(harness.running_orphans(), [])
                    self.whole(out)

    def test_a_burst_of_signals_while_it_cleans_up(self):
        with scratch() as tmp:
            p = start("--rounds", "50", "--runs", "8", "--warmup", "0", "--out", tmp + "/out")
            wait_for(p, "round 1")
            for _ in range(30):
                p.send_signal(signal.SIGTERM)
                time.sleep(0.002)
            _, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 128 + signal.SIGTERM, err)
            self.assertNotIn("Traceback", err)
            self.assertEqual(len(harness.complaints(err.strip())), 1, err)
            time.sleep(0.3)
            self.assertEqual(harness.running_orphans(), [])

    def test_a_second_run_waits_for_the_first_and_says_so(self):
        with scratch() as tmp:
            build = fake_build(tmp, "RelWithDebInfo")
            with open(build / ".compare.lock", "w") as held:
                fcntl.flock(held, fcntl.LOCK_EX)
                held.write("4242\n")
                held.flush()
                p = start("--out", tmp + "/out", build=build)
                seen = wait_for(p, "waiting")
                self.assertIn(f"waiting for the comparison that is using {build} (pid 4242)",
                              seen)
                time.sleep(0.5)
                self.assertIsNone(p.poll(), "it did not wait")
                p.terminate()
                _, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 128 + signal.SIGTERM, err)
            self.assertFalse((Path(tmp) / "out").exists())


class Limits(unittest.TestCase):
    # A user ID with no task of its own: what RLIMIT_NPROC counts is its own.
    SPARE_UID = 64917

    def test_rlimit_nproc_is_judged_on_the_users_own_tasks(self):
        if os.geteuid() != 0:
            self.skipTest("running as a user with no other task needs root")
        with scratch() as tmp:
            os.chmod(tmp, 0o777)
            out = Path(tmp) / "out"
            # Room for 1000 units and the harness, though the machine runs more.
            r = compare("--rounds", "1", "--warmup", "0", "--out", out, build=Path(tmp) / "b",
                        user=self.SPARE_UID, nproc=1100, env={"HOME": tmp})
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("running time: a process costs", r.stdout)
            # git may refuse a checkout of another user's: the commit is then unknown.
            self.assertRegex(r.stdout, r"\ncode: commit (unknown|[0-9a-f]{12})[; ]")
            r = compare("--out", out, build=Path(tmp) / "b", user=self.SPARE_UID, nproc=1000,
                        env={"HOME": tmp})
            self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
            self.assertRegex(r.stderr, r"^compare: 1000 units: velmit and drassel each keep "
                                       r"every unit alive until all have started, so they need "
                                       r"1001 tasks at once; RLIMIT_NPROC is 1000 with \d in use")


class FailingProgram(unittest.TestCase):
    def test_stops_the_comparison_naming_the_program(self):
        # Under 300 MB of address space velmit cannot make its threads.
        with scratch() as tmp:
            out = Path(tmp) / "out"
            r = compare("--rounds", "1", "--out", out, limit_as=300 << 20)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertRegex("\n".join(harness.complaints(r.stderr)),
                             r"^compare: velmit failed with status 1: "
                             r"\(velmit\.cpp, \d+\): pthread_create: ")
            self.assertFalse(out.exists(), "a failed run left results")
            self.assertEqual(list(Path(tmp).iterdir()), [], "scratch left")


if __name__ == "__main__":
    unittest.main()
