"""The table and the answer lines read as a person expects."""

import dataclasses
import unittest

from bench.answer import words
from bench.kit.terminal import Status
from bench.model.axes import SIZES
from bench.model.programs import FIGURES, program
from bench.model.results import Config, ProgramRuns, Ratio, Settings
from bench.tests import synthetic
from bench.tests.synthetic import FIXTURES

RUNNING, CPU = FIGURES
DRASSEL = program("drassel")


def config(count=1000, cpus=2, ci=True, pinned=False):
    def program(ms, cpu_ms):
        return ProgramRuns(
            count=count, median_s=ms / 1e3, q1_s=ms * 0.9 / 1e3, q3_s=ms * 1.1 / 1e3,
            min_s=ms * 0.8 / 1e3, max_s=ms * 1.2 / 1e3,
            per_unit={"running": ms / count * 1e3, "cpu": cpu_ms / count * 1e3},
            user_s=0.01, sys_s=0.05, minor_faults_per_unit=2.0,
            voluntary_switches_per_unit=0.4, involuntary_switches_per_unit=0.01,
            peak_rss_kb=9000, accounted_runs=3, runs_s=[ms / 1e3],
            per_round={"running": [ms / 1e3], "cpu": [cpu_ms / 1e3]})

    def ratio(r):
        return Ratio(median=r, ci95=(r * 0.98, r * 1.02) if ci else None,
                     half_width=0.02 if ci else None, rounds=40 if ci else 3)

    ratios = {"drassel": {"running": ratio(3.19), "cpu": ratio(4.5)}}
    return Config(count=count, cpus=cpus, cpu_list=list(range(4, 4 + cpus)), pinned=pinned,
                  rounds=40, ended_by="precision", elapsed_s=21.0, timed_share=0.9,
                  programs={"velmit": program(48, 61), "drassel": program(153, 275)},
                  ratios=ratios, ratio=ratios["drassel"]["running"],
                  cpu_ratio=ratios["drassel"]["cpu"], round_log_ratios={})


SETTINGS = Settings(precision=0.02, max_time=60, rounds=None, runs=1, warmup=2,
                    counts=[1000], cpus=[2], build="build", out="build/bench",
                    programs=["velmit", "drassel"])


class Table(unittest.TestCase):
    def test_no_column_repeats_another(self):
        head = words.terminal_table([config()])[0].split("  ")
        head = [h.strip() for h in head if h.strip()]
        self.assertNotIn("µs/unit", head, "at 1000 units it repeats median ms")
        self.assertNotIn("units", head)
        self.assertNotIn("CPUs", head)
        self.assertIn("quartiles ms", head)

    def test_several_counts_and_cpu_sets_add_their_columns(self):
        lines = words.terminal_table([config(10, 1), config(1000, 1), config(10, 2), config(1000, 2)])
        for col in ("CPUs", "units", "µs/unit"):
            self.assertIn(col, lines[0])
        self.assertEqual(len(lines), 1 + 8)

    def test_quartiles_read_as_a_range(self):
        row = words.terminal_table([config()])[1]
        self.assertIn("43.2 to 52.8", row)


class Answer(unittest.TestCase):
    def test_each_headline_is_labelled(self):
        cfg = config()
        self.assertEqual(words.answer(cfg, RUNNING, DRASSEL),
                         "running time: a process costs 3.19x a thread (95% interval "
                         "3.13 to 3.25): 48.0 µs a thread, 153 µs a process; "
                         "1000 units, 2 CPUs")
        self.assertTrue(words.answer(cfg, CPU, DRASSEL).startswith(
            "CPU time: a process costs 4.50x a thread"))

    def test_an_interval_that_leaves_1_out_is_never_written_from_1(self):
        self.assertEqual(words.verdict(RUNNING, program("drassel-spawn"), a_ratio(1.17, 1.003, 1.41)),
                         "running time: a process by posix_spawn costs 1.17x a thread (95% "
                         "interval 1.003 to 1.410)")

    def test_too_few_rounds_say_so_instead_of_an_interval(self):
        line = words.answer(config(ci=False), RUNNING, DRASSEL)
        self.assertIn("too few rounds for an interval: 3, at least 6 needed", line)
        self.assertNotIn("95%", line)

    def test_how_the_rounds_ended(self):
        cfg = config()
        self.assertIn("within the ±2% target", words.ending(cfg, SETTINGS))
        cfg.ended_by = "max-time"
        self.assertIn("--max-time 60 s ran out before the ±2% target",
                      words.ending(cfg, SETTINGS))

    def test_a_pinned_run_names_its_cpus(self):
        line = words.answer(config(cpus=5, pinned=True), RUNNING, DRASSEL)
        self.assertTrue(line.endswith("; 1000 units, 5 CPUs (4-8)"), line)
        self.assertEqual(words.cpu_numbers([0, 1, 3, 8, 9, 10, 12]), "0,1,3,8-10,12")


class WhatToDo(unittest.TestCase):
    """The one line of what to do that heads each page and results.md."""

    def test_the_line_of_each_kind_of_run(self):
        plain, scan = synthetic.load(), synthetic.load(FIXTURES / "scan-all.json")
        us = {name: program(name) for name in ("velmit", "drassel", "drassel-forkserver",
                                                "drassel-shared", "drassel-spawn")}
        every = {us["velmit"]: 65.0, us["drassel"]: 400.0, us["drassel-forkserver"]: 120.0,
                 us["drassel-shared"]: 70.0, us["drassel-spawn"]: 1100.0}
        cases = [
            (words.what_to_do(plain),
             "For a unit of work here, in a small parent, a thread costs 45.2 µs of running "
             "time; of the ways a unit that needs the C library can use, a process is the "
             "only other one here: 157 µs, 3.22x a thread."),
            # The furthest point, on 4 KiB pages where both page kinds were scanned.
            (words.what_to_do(scan),
             "For a unit of work in a parent of 256 MiB, 4 KiB pages, a thread costs 114 µs "
             "of CPU time; of the ways a unit that needs the C library can use, a process is "
             "the only other one here: 14.0 ms, 125x a thread."),
            # The shared clone is cheaper, but closed to such a unit.
            (words.advice("at the shape of process 7", CPU, every, {}),
             "For a unit of work at the shape of process 7, a thread costs 65.0 µs of CPU "
             "time; of the ways a unit that needs the C library can use, a process from a "
             "fork server is the cheapest at 120 µs (1.85x a thread); a process costs 3.33x "
             "it."),
            (words.advice("here", CPU, {us["velmit"]: 65.0, us["drassel-spawn"]: 1100.0},
                          {us["drassel-spawn"]: 16.5}),
             "For a unit of work here, a thread costs 65.0 µs of CPU time; a process by "
             "posix_spawn 1.10 ms, 16.5x it."),
        ]
        for got, want in cases:
            with self.subTest(want=want[:40]):
                self.assertEqual(got, want)

    def test_it_heads_results_md(self):
        r = synthetic.load()
        self.assertEqual(words.markdown(r).splitlines()[:2],
                         [f"**{words.what_to_do(r)}**", ""])


class Progress(unittest.TestCase):
    class Sink:
        def __init__(self):
            self.text = ""

        def isatty(self):
            return False

        def write(self, text):
            self.text += text

        def flush(self):
            pass

    def test_into_a_pipe_at_most_a_line_every_few_seconds(self):
        sink = self.Sink()
        status = Status(sink)
        for n in range(300):
            status.update(f"round {n}")
        self.assertEqual(sink.text, "round 0\n", "hundreds of lines into a pipe")
        status.update("profile: sampling", force=True)
        self.assertEqual(sink.text.count("\n"), 2)

    def test_quiet_prints_none(self):
        sink = self.Sink()
        status = Status(sink, quiet=True)
        status.update("round 1", force=True)
        status.done()
        self.assertEqual(sink.text, "")


class Rules(unittest.TestCase):
    """Each sentence says no more than its figures: a rule a test."""

    def ratio(self, median, lo, hi):
        return Ratio(median=median, ci95=(lo, hi), half_width=max(hi / median - 1,
                                                                   1 - lo / median), rounds=40)

    def test_runs_whose_intervals_do_not_meet_never_agree(self):
        from bench.history import pooling, words as history_words
        earlier = [self.ratio(3.33, 3.27, 3.39), self.ratio(3.05, 3.00, 3.10),
                   self.ratio(3.2, 3.1, 3.3)]
        p = pooling.pooled(self.ratio(3.2, 3.15, 3.25), earlier)
        self.assertTrue(p.apart)
        self.assertNotIn("agree", history_words.agree(p))
        self.assertIn("do not meet", history_words.agree(p))
        close = [self.ratio(3.2, 3.1, 3.3)] * 3
        self.assertIn("agree", history_words.agree(pooling.pooled(self.ratio(3.2, 3.1, 3.3),
                                                                   close)))

    def points(self, ys, errors, name="drassel"):
        """Scan points at 0, 256 MiB and 1 GiB with these CPU figures (µs), as
        10 rounds of 1000 units whose figures scatter by these errors."""
        import random
        from bench.model.results import Point, PointProgram, ScanPoint
        rng = random.Random(1)
        out = []
        for gib, y, e in zip((0, 0.25, 1), ys, errors):
            rounds = [(y + rng.gauss(0, e)) * 1000 / 1e6 for _ in range(10)]
            prog = PointProgram(count=1000, per_unit={"running": y, "cpu": y},
                                per_unit_ci95={"running": (y - e, y + e), "cpu": (y - e, y + e)},
                                whole_s=1, setup_s=0, windows={"running": rounds, "cpu": rounds},
                                huge_share=None, maps=30)
            out.append(ScanPoint(point=Point(int(gib * 2 ** 30), "4k", 0),
                                 huge_share=None, programs={name: prog}, ratios={}, rounds=10,
                                 ended_by="precision", elapsed_s=1))
        return out

    def test_a_slope_whose_interval_holds_zero_is_never_a_cost(self):
        from bench.scan import fit, words as scan_words
        pts = self.points([100, 101, 99], [3, 3, 3])
        said = scan_words.growth_lines(pts, fit.axis_fit(SIZES, pts)["4k"], "a GiB", str)
        self.assertIn("not told from 0", said[0])
        self.assertNotIn("adds", said[0])
        self.assertIn("stays flat", said[-1])

    def test_points_that_bend_say_so_and_the_summary_reads_the_same_verdicts(self):
        """Every pair's slope with its interval; which ways grow from the
        lines' own verdicts: at a bend, grows where even the pairs' lower
        ends together add 5% of the first point's cost over the range, else
        it cannot tell, and never flat."""
        from bench.scan import fit, words as scan_words
        cases = [
            ("bends, growing all the way", [100, 12600, 40000],
             "CPU time: the points bend beyond their intervals: it adds 50.0 ms (49.99 to "
             "50.03) a GiB from 0 GiB to 0.25 GiB, then adds 36.5 ms (36.53 to 36.54) a GiB "
             "from 0.25 GiB to 1 GiB", "by CPU time: drassel grows with the parent"),
            ("grows, then flat", [100, 12600, 12600],
             "CPU time: the points bend beyond their intervals: it adds 50.0 ms (49.99 to "
             "50.03) a GiB from 0 GiB to 0.25 GiB, then is not told from 0 (-5.25 µs to "
             "6.72 µs a GiB) from 0.25 GiB to 1 GiB",
             "by CPU time: drassel grows with the parent"),
            ("grows, then falls", [100, 12600, 9000], "then takes off 4.80 ms (4.79 to 4.81) a "
             "GiB from 0.25 GiB to 1 GiB", "by CPU time: drassel grows with the parent"),
            ("grows, then falls back", [100, 12600, 100], "then takes off 16.7 ms",
             "by CPU time: for drassel it cannot tell: the points bend"),
            ("straight", [100, 12600, 50100], "CPU time adds 50.0 ms (49.999 to 50.005) a GiB",
             "by CPU time: drassel grows with the parent"),
        ]
        for what, ys, line, verdict in cases:
            with self.subTest(what):
                pts = self.points(ys, [5, 5, 5])
                said = scan_words.growth_lines(pts, fit.axis_fit(SIZES, pts)["4k"], "a GiB",
                                               lambda g: f"{g:g} GiB")
                self.assertIn(line, said[0])
                self.assertEqual(said[-1], verdict)
                self.assertNotIn("flat", said[-1])

    def test_a_way_grows_only_where_the_range_adds_the_share_of_its_cost(self):
        """What the range adds as a share of a unit's cost at its first point:
        a slope told from 0 that adds a few percent over the range is no
        growth; flat says within what; the rest cannot be told, with the
        figures. One rule on every axis, and --grows-at moves it."""
        from bench.kit import text
        from bench.model.axes import axis
        from bench.model.results import FitLine, PairSlope
        from bench.scan import words as scan_words

        def line(at_first, slope, ci, points=(0, 0.25, 1)):
            pairs = [PairSlope(a, b, slope, ci) for a, b in zip(points, points[1:])]
            return FitLine(at_zero=at_first - slope * points[0], at_zero_ci95=None,
                           slope=slope, slope_ci95=ci, pairs=pairs, bends=[], rounds=10)

        gib = lambda g: text.size_text(round(g * SIZES.step))  # noqa: E731
        maps = axis("mappings")
        mappings = lambda k: maps.said(round(k * maps.step))  # noqa: E731
        cases = [
            ("a thread's +2.64 µs a GiB (0.0895 to 7.49) on 65 µs is not said to grow",
             "velmit", line(65, 2.64, (0.0895, 7.49)), 0.05, gib,
             "for velmit it cannot tell whether it grows by 5% over 1 GiB (0.14% to 12% of "
             "its 65.0 µs)"),
            ("+2.6 µs (1.0 to 3.0) on 65 µs", "velmit", line(65, 2.6, (1.0, 3.0)), 0.05, gib,
             "velmit stays flat: within 4.6% over 1 GiB"),
            ("posix_spawn's +30 µs (10 to 50) a GiB on 1.1 ms", "drassel-spawn",
             line(1100, 30, (10, 50)), 0.05, gib,
             "drassel-spawn stays flat: within 4.5% over 1 GiB"),
            ("fork's +47 ms (43 to 51) a GiB on 0.4 ms", "drassel",
             line(400, 47000, (43000, 51000)), 0.05, gib, "drassel grows with the parent"),
            ("a fall by more than the share", "drassel", line(10000, -2000, (-2500, -1500)),
             0.05, gib, "drassel falls as the parent grows"),
            ("a fall it cannot tell", "velmit", line(65, -3.5, (-8, 1)), 0.05, gib,
             "for velmit it cannot tell whether it falls by 5% over 1 GiB (-12% to 1.5% of "
             "its 65.0 µs)"),
            ("the range is the scan's own, from its first point", "velmit",
             line(65, 2.6, (1.0, 3.0), (0.25, 1)), 0.05, gib,
             "velmit stays flat: within 3.5% over 768 MiB"),
            ("--grows-at 15%", "velmit", line(65, 2.64, (0.0895, 7.49)), 0.15, gib,
             "velmit stays flat: within 12% over 1 GiB"),
            ("mappings by the same rule", "drassel", line(100, 0.8, (0.6, 1.0), (0, 1, 10)),
             0.05, mappings, "drassel grows with the parent"),
            ("mappings, over their own range", "velmit", line(60, 0.2, (-0.1, 0.25),
                                                             (0, 1, 10)), 0.05, mappings,
             "velmit stays flat: within 4.2% over 10000 mappings"),
        ]
        for what, name, fitted, share, over, said in cases:
            with self.subTest(what):
                self.assertEqual(scan_words.growth_summary({"cpu": {name: fitted}}, [name],
                                                           share=share, over=over),
                                 [f"by CPU time: {said}"])

    def test_the_library_check_names_what_differs_or_says_none_is_told_apart(self):
        from bench.scan import words as scan_words
        head = ("the library itself, whole runs at 0 bytes with it loaded over the plain runs "
                "in the same rounds: ")
        cases = [("none differs", (0.98, 1.02), "not told apart in any program or figure: "
                  "the library adds nothing the intervals can see"),
                 ("one differs", (1.01, 1.05), "drassel-spawn CPU time 1.03x (1.01 to 1.05) "
                  "differs; the other 7 are not told apart"),
                 ("one without an interval", None, "too few rounds for intervals to tell "
                  "whether they agree")]
        for what, moved, reads in cases:
            with self.subTest(what):
                scan = synthetic.load(FIXTURES / "scan-v4.json")
                for figs in scan.library_check.shift.values():
                    for r in figs.values():
                        r.median, r.ci95 = 1.0, (0.98, 1.02)
                spawn = scan.library_check.shift["drassel-spawn"]["cpu"]
                spawn.median, spawn.ci95 = 1.03, moved
                self.assertEqual(scan_words.library_words(scan), [head + reads])

    def test_a_step_between_runs_of_one_commit_never_names_it_as_the_cause(self):
        from bench.history import series
        from bench.tests import synthetic
        one = synthetic.series(10, step_at=5)
        lines, _ = series.lines(series.groups(one), lambda s: s)
        text = "\n".join(lines)
        self.assertIn("it changed between the runs of", text)
        self.assertIn("nothing the results record changed between them", text)
        self.assertNotIn("at commit", text)
        two = synthetic.series(10, step_at=5, commit_at=5)
        text = "\n".join(series.lines(series.groups(two), lambda s: s)[0])
        self.assertIn("between them changed the commit (e2d18011ca48 to ffffffffffff)", text)

    def test_a_point_that_ran_out_of_time_is_marked(self):
        from bench.scan import words as scan_words
        pts = self.points([100, 200, 300], [1, 1, 1])
        for pt, width in zip(pts, (0.03, 0.07, None)):
            pt.ratios = {"drassel": {"cpu": Ratio(median=2, ci95=(1.9, 2.1) if width else None,
                                                  half_width=width, rounds=8)}}
            pt.ended_by = "max-time"
        self.assertEqual([scan_words.short_of(pt, 0.05) for pt in pts],
                         ["", "±7.0%, short of ±5%: --max-time ran out",
                          "no interval: --max-time ran out"])

    def test_a_scan_that_will_not_meet_its_target_says_so_before_its_end(self):
        from bench.scan import words as scan_words
        # After the pilots: how long a round takes, against the time the run
        # has left, said beside --max-time and never as it.
        cases = [(11, 300, None, None), (11, 300, 8, None),
                 (11, 90, None, "hold about 7, fewer than the 10 after which the precision is "
                  "first looked at: the points will fall short of ±5%"),
                 (11, 40, None, "hold about 2, fewer than the 6 an interval needs, which it "
                  "will run anyway: it will end about 37 s late")]
        for round_s, left, rounds, words in cases:
            with self.subTest(left=left, rounds=rounds):
                said = scan_words.room_line(round_s, left, rounds, 0.05, 244)
                if words is None:
                    self.assertIsNone(said)
                else:
                    self.assertIn(f"a round takes about 11 s, and the {left} s left of the "
                                  f"244 s --max-time {words}", said)
        # At the first look at the precision: how wide, what, and how long it would take.
        widest = (0.2, "256 MiB, 4 KiB pages", "drassel", "cpu")
        self.assertIsNone(scan_words.short_line(widest, 10, 0.05, 10, 1600, 1800))
        self.assertIsNone(scan_words.short_line((0.04, *widest[1:]), 10, 0.05, 10, 0, 300))
        self.assertEqual(scan_words.short_line(widest, 10, 0.05, 10, 300, 400),
                         "scan: after 10 rounds the widest interval is ±20.0% (256 MiB, 4 KiB "
                         "pages, drassel CPU time); ±5% would take about 150 more rounds, "
                         "25 min, past the 300 s left of the 400 s --max-time: the points "
                         "will fall short of it")

    def test_the_planning_figures_are_what_the_run_has_and_holds(self):
        """The figures a scan's planning lines gave, each as it should have been."""
        from bench.scan import words as scan_words
        widest = (0.168, "16 MiB, 4 KiB pages", "drassel", "running")
        rows = [
            # --max-time 244 s, 54 s of it left at the first look: the 54 s
            # is what is left, not --max-time.
            (lambda: scan_words.short_line(widest, 10, 0.05, 10.4, 54, 244),
             "±5% would take about 103 more rounds, 18 min, past the 54 s left of the 244 s "
             "--max-time: the points will fall short of it"),
            # 1 s left, less than a round: no more rounds, not "past the 1 s".
            (lambda: scan_words.short_line(widest, 10, 0.05, 2.0, 1, 30),
             "±5% would take about 103 more rounds, 3 min, and the 30 s --max-time holds no "
             "more: the points will fall short of it"),
            # 21 s left held 8 rounds by the pilots' judgement, and 11 ran:
            # what was said is held to, or the line after the rounds says why not.
            (lambda: scan_words.ran_line(8, 11, 2.2, 1.6),
             "scan: 11 rounds ran, not the 8 said: a round took about 1.6 s, not the 2.2 s "
             "judged from the pilots"),
            (lambda: scan_words.ran_line(8, 8, 2.2, 2.2), None),
            (lambda: scan_words.ran_line(3, 6, 9.0, 9.1), None),  # the 6 it said it runs anyway
            # A 10-point scan with --max-time 150 that takes 255 s: the first
            # line says so, not "at most 150 s in all".
            (lambda: scan_words.plan_line(10, 3, 150, 255),
             "scan: 10 points of 3 programs: the 6 rounds an interval needs at every point "
             "cannot fit in the 150 s of --max-time; it will take about 255 s, the headline "
             "and the pilots included"),
            (lambda: scan_words.plan_line(10, 3, 150, 300, rounds=8),
             "scan: 10 points of 3 programs: the 8 rounds --rounds asks at every point cannot "
             "fit in the 150 s of --max-time; it will take about 300 s, the headline and the "
             "pilots included"),
            (lambda: scan_words.plan_line(10, 3, 600, 255),
             "scan: 10 points of 3 programs, at most 600 s in all (--max-time), the headline "
             "and the pilots included"),
        ]
        for i, (line, words) in enumerate(rows):
            with self.subTest(row=i):
                said = line()
                if words is None:
                    self.assertIsNone(said)
                else:
                    self.assertIsNotNone(said)
                    self.assertTrue(said.endswith(words), said)

    def test_the_first_line_judges_the_request_by_its_fewest_rounds(self):
        """A 10-point scan with --max-time 150: six rounds of every point cannot
        fit, which the request alone shows."""
        from bench.commands import request, scanning
        args = ["--sizes", "0,64M,128M,256M,512M,1G,2G,4G,8G,16G", "--max-time", "150"]
        req = request.parse(args)
        self.assertGreater(scanning.floor_s(req), 150)
        fits = request.parse(["--sizes", "0,16M", "--max-time", "600"])
        self.assertLess(scanning.floor_s(fits), 600)

class BusyNote(unittest.TestCase):
    """The note judges the run's own CPUs, from their busy time in /proc/stat."""

    @staticmethod
    def stat(busy, idle):
        """/proc/stat's text: each CPU's user and idle jiffies."""
        lines = ["cpu  0 0 0 0 0 0 0 0 0 0"]
        lines += [f"cpu{c} {b} 0 0 {i} 0 0 0 0 0 0" for c, (b, i) in enumerate(zip(busy, idle))]
        return "\n".join(lines + ["intr 1 2 3", "ctxt 100"]) + "\n"

    def test_only_the_runs_own_cpus_count(self):
        from bench.measure import provenance
        before = provenance.cpu_times(self.stat([0] * 16, [100] * 16))
        cases = [
            # the rest of the machine full, the run's two CPUs idle: quiet
            ("pinned to idle CPUs", [0, 0] + [100] * 14, [0, 1], None),
            ("a little of everyone's", [5] * 16, list(range(16)), None),
            ("its one CPU at 90%", [0, 90] + [0] * 14, [1],
             "the run's CPUs were busy before it: other work used 0.9 of its 1 CPU over the "
             "second before the first round, most on CPU 1 at 90%; the figure will be noisier "
             "and may be off"),
            ("two of its four in part", [30, 0, 20, 0] + [100] * 12, [0, 1, 2, 3],
             "the run's CPUs were busy before it: other work used 0.5 of its 4 CPUs over the "
             "second before the first round, most on CPU 0 at 30%; the figure will be noisier "
             "and may be off"),
        ]
        for what, busy, cpus, said in cases:
            with self.subTest(what):
                # A second of 100 jiffies each: busy for some, idle for the rest.
                after = provenance.cpu_times(self.stat(busy, [200 - b for b in busy]))
                self.assertEqual(provenance.judged(before, after, cpus), said)


def a_ratio(median, lo, hi):
    return Ratio(median=median, ci95=(lo, hi),
                 half_width=max(hi / median - 1, 1 - lo / median), rounds=40)


def profile_of(categories, measured):
    from bench.model.results import ProgramProfile
    sampled = sum(categories.values())
    return ProgramProfile(
        syscalls_per_unit={}, syscalls_per_unit_by_who={}, cpu_us_per_unit=categories,
        cpu_us_per_unit_by_who={}, sampled_cpu_us_per_unit=sampled,
        measured_cpu_us_per_unit=measured, profiled_cpu_us_per_unit=measured,
        timed_cpu_us_per_unit=measured, sampled_share_of_profiled=sampled / measured,
        sampled_share_of_measured=sampled / measured, profiler_cost=0.0, runs=5, samples=500)


def sized_lines():
    """The profile's words at 1 GiB, beside the small parent's, for fork and
    exec and for posix_spawn, with the figures of docs/choosing.md's run."""
    from bench.model.results import Point, Profile, SizedProfile
    from bench.profile import words as profile_words
    plain = Profile(schema=3, count=1000, cpus=15, period_ns=1_000_000, sample_rate_hz=1000.0,
                    elapsed_s=9.0, programs={
                        "velmit": profile_of({"clone3": 36.0}, 141.0),
                        "drassel-exec": profile_of({"user space": 422.0, "page faults": 266.0,
                                                    "execve": 264.0, "clone": 180.0}, 1461.0),
                        "drassel-spawn": profile_of({"user space": 427.0, "page faults": 242.0,
                                                     "execve": 216.0, "exit_group": 120.0},
                                                    1387.0)})
    sized = SizedProfile(point=Point(1 << 30, "4k", 0), period_ns=1_000_000,
                         elapsed_s=5.0, programs={
                             "velmit": profile_of({"clone3": 36.0}, 141.0),
                             "drassel-exec": profile_of({"execve": 35760.0, "clone": 28140.0,
                                                         "user space": 430.0,
                                                         "page faults": 310.0}, 65824.0),
                             "drassel-spawn": profile_of({"user space": 322.0,
                                                          "page faults": 200.0, "execve": 159.0,
                                                          "exit_group": 133.0}, 1169.0)})
    return profile_words.sized_words(sized, plain)


class Sentences(unittest.TestCase):
    """Each sentence a reader found saying more, or less, than its figures,
    with the text it now reads."""

    def test_what_each_now_reads(self):
        from types import SimpleNamespace
        from bench.answer import charts, side_by_side
        from bench.history import words as history_words
        from bench.kit import text
        from bench.model.results import Pooled
        from bench.profile import words as profile_words

        then = Pooled(runs=2, pooled=2.6, pooled_interval=None, between_run_sd=None,
                      prediction_interval=None, within=None, last=a_ratio(2.49, 2.44, 2.53))
        close = Pooled(runs=2, pooled=2.6, pooled_interval=None, between_run_sd=None,
                       prediction_interval=None, within=None, last=a_ratio(2.80, 2.75, 2.86))

        def beside_one(now, earlier):
            res = SimpleNamespace(
                ratios={"drassel": {"running": now}},
                repeatability=SimpleNamespace(earlier_runs=1,
                                              pooled={"drassel": {"running": earlier}}))
            return history_words.lines(res)[0]

        from bench.scan import words as scan_words
        scan = synthetic.load(FIXTURES / "scan-v4.json")
        fit, names = scan.fit(SIZES)["4k"], list(scan.points(SIZES)[0].programs)
        short = config()
        short.ended_by = "max-time"
        scan_settings = Settings(precision=0.05, max_time=477.0, rounds=None, runs=1, warmup=2,
                                 counts=[1000], cpus=[2], build="build", out="build/bench",
                                 programs=["velmit", "drassel"], sizes=[0, 1 << 30],
                                 pages=["4k"])

        thread = profile_of({"clone3": 40.0}, 65.0)
        process = profile_of({"exit_group": 90.0, "page faults": 70.0, "clone": 50.0}, 236.0)
        cases = [
            ("a ratio whose interval holds 1",
             words.verdict(RUNNING, program("drassel-spawn"), a_ratio(1.17, 0.82, 1.41)),
             "running time: a process by posix_spawn is not told from a thread's cost "
             "(1.17x, 95% interval 0.820 to 1.41)"),
            ("the same in a report's and a list's words",
             words.ratio_words(a_ratio(1.17, 0.82, 1.41)),
             "1.17x (0.820 to 1.41), not told from a thread's cost"),
            ("two runs whose intervals do not meet",
             beside_one(a_ratio(2.78, 2.73, 2.83), then),
             "beside the one earlier run of these binaries here: running time 2.78x (2.73 to "
             "2.83) now, 2.49x (2.44 to 2.53) then: the intervals do not meet"),
            ("two runs whose intervals meet",
             beside_one(a_ratio(2.78, 2.73, 2.83), close),
             "beside the one earlier run of these binaries here: running time 2.78x (2.73 to "
             "2.83) now, 2.80x (2.75 to 2.86) then, not told apart"),
            ("a difference that read as a reversed interval",
             profile_words.difference(thread, process, program("drassel")),
             "profile: a process takes 3.63x a thread's CPU time, 171 µs more a unit (236 µs "
             "against 65.0 µs); most of the difference is exit_group (+90.0 µs: tearing the "
             "copied address space down at exit), page faults (+70.0 µs: copy-on-write after "
             "the fork, page by page) and clone (+50.0 µs: copying the address space and its "
             "page tables)"),
            ("'11x (10.4 to 11.3)'", text.estimate_text(a_ratio(11.0, 10.4, 11.3)),
             "11.0x (10.4 to 11.3)"),
            ("'9.54x (8.35 to 12)'", text.estimate_text(a_ratio(9.54, 8.35, 12.0)),
             "9.54x (8.35 to 12.0)"),
            ("'11.9x (95% interval 11.62 to 12.18)'",
             words.verdict(RUNNING, DRASSEL, a_ratio(11.92, 11.62, 12.18)),
             "running time: a process costs 11.9x a thread (95% interval 11.6 to 12.2)"),
            ("the chart's '11.92x' beside the text's '11.9x'",
             charts.Series("running time", "#333333", None).text(11.92), "11.9x"),
            ("'13.3x (13 to 13.6)'", text.estimate_text(a_ratio(13.3, 13.0, 13.6)),
             "13.3x (13.0 to 13.6)"),
            ("ends that three figures cannot tell from the estimate",
             text.estimate_text(a_ratio(1.41, 1.4054, 1.4212)), "1.41x (1.405 to 1.421)"),
            ("a slope in a report whose interval holds 0",
             side_by_side.fit_text((32.3e3, -5.88e3, 58.8e3)),
             "not told from 0 (-5.88 ms to 58.8 ms)"),
            ("a slope in a report", side_by_side.fit_text((32.3e3, 5.88e3, 58.8e3)),
             "32.3 ms (5.88 to 58.8)"),
            ("'execve 35760 µs (loading the new program)' at 1 GiB", sized_lines()[0],
             "profile at 1 GiB, 4 KiB pages, in the units' window: a process by fork and exec "
             "takes 65.8 ms of CPU a unit, most of it execve 35.8 ms (tearing down the copy of "
             "the parent that the fork made, then loading the new program), clone 28.1 ms "
             "(copying the address space and its page tables), user space 430 µs (the new "
             "program starting: its loader and the C library) and page faults 310 µs "
             "(copy-on-write until the exec, then the new program's pages)"),
            ("posix_spawn's 'exit_group (tearing the copied address space down at exit)'",
             sized_lines()[1],
             "profile at 1 GiB, 4 KiB pages, in the units' window: a process by posix_spawn "
             "takes 1.17 ms of CPU a unit, most of it user space 322 µs (the new program "
             "starting: its loader and the C library), page faults 200 µs (the new program's "
             "own pages), execve 159 µs (loading the new program) and exit_group 133 µs (the "
             "new program's end: its own small address space torn down)"),
            # The scan's sentences, from a real scan of every program whose
            # drassel-shared line bends and whose library check differs in part.
            ("velmit and drassel-shared 'bend beyond their intervals' and, one line later, "
             "'stay flat'", scan_words.growth_summary(
                 fit, names, " on 4 KiB pages", over=lambda g: text.size_text(round(
                     g * text.GIB)))[0],
             "by CPU time on 4 KiB pages: drassel and drassel-exec grow with the parent; "
             "velmit and drassel-spawn stay flat: within 4.9% and 3.4% over 1 GiB; for "
             "drassel-shared it cannot tell: the points bend"),
            ("where the points bend, each pair's slope given without an interval",
             scan_words.slope_words(fit, "drassel-shared", "cpu", "a GiB",
                                    lambda g: text.size_text(round(g * text.GIB))),
             "the points bend beyond their intervals: it adds 49.8 µs (23.7 to 75.2) a GiB "
             "from 0 bytes to 256 MiB, then is not told from 0 (-13.4 µs to 3.54 µs a GiB) from "
             "256 MiB to 1 GiB"),
            ("bench/report's one slope where compare said no one slope fits its points",
             side_by_side.slope_cell(("scan", scan, program("drassel-shared")), "4k"),
             "bends: 49.8 µs (23.7 to 75.2) from 0 bytes to 256 MiB, then not told from 0 "
             "(-13.4 µs to 3.54 µs) to 1 GiB; cannot tell"),
            ("'the library itself: ... they differ by more than the intervals allow' over "
             "eight pairs, most of which agree", scan_words.library_words(scan)[0],
             "the library itself, whole runs at 0 bytes with it loaded over the plain runs in "
             "the same rounds: drassel running time 1.09x (1.01 to 1.16), drassel CPU time "
             "1.05x (1.01 to 1.09) and drassel-exec running time 1.05x (1.002 to 1.127) "
             "differ; the other 5 are not told apart"),
            ("a slope's '(28 to 1577)' with no unit", scan_words.slope_text(476, (28, 1577),
                                                                            "a GiB"),
             "adds 476 µs (28.0 µs to 1.58 ms) a GiB"),
            ("a scan's headline saying '--max-time 477 s ran out', though it had a share",
             words.ending(short, scan_settings),
             "precision: running time ±2.0%, CPU time ±2.0% after 40 rounds in 21 s, the "
             "headline's share of the scan's --max-time 477 s: it ran out before the ±5% "
             "target"),
        ]
        # Every axis and --like has the headline's share, not only sizes and mappings.
        for axis, given in (("fds", {"fds": [0, 1000]}), ("mappings", {"mappings": [0, 300]}),
                            ("like", {"like": "1234"})):
            scanned = dataclasses.replace(scan_settings, sizes=None, pages=None, **given)
            cases.append((f"an --{axis} run's ending saying '--max-time 477 s ran out'",
                          words.ending(short, scanned), cases[-1][2]))
        for what, said, reads in cases:
            with self.subTest(what):
                self.assertEqual(said, reads)

    def test_an_exec_that_did_not_grow_keeps_its_small_parents_words(self):
        from bench.model.results import Point, Profile, SizedProfile
        from bench.profile import words as profile_words
        flat = {"velmit": profile_of({"clone3": 36.0}, 141.0),
                "drassel-exec": profile_of({"execve": 270.0}, 1400.0)}
        plain = Profile(schema=3, count=1000, cpus=2, period_ns=1_000_000,
                        sample_rate_hz=1000.0, elapsed_s=9.0, programs=flat)
        sized = SizedProfile(point=Point(1 << 30, "huge", 0), period_ns=1_000_000,
                             elapsed_s=5.0, programs=flat)
        line = profile_words.sized_words(sized, plain)[0]
        self.assertIn("execve 270 µs (loading the new program)", line)
        self.assertNotIn("tearing", line)


class ScanSummary(unittest.TestCase):
    def test_the_report_says_which_ways_grow_by_the_share_each_run_asked(self):
        from bench.answer import side_by_side
        res = synthetic.load(FIXTURES / "scan-v4.json")  # velmit within 4.9% over 1 GiB
        cases = [(0.05, "velmit and drassel-spawn stay flat: within 4.9% and 3.4% over 1 GiB"),
                 (0.03, "for drassel-spawn it cannot tell whether it grows by 3% over 1 GiB "
                        "(-1.3% to 3.4% of its 1.00 ms)")]
        for share, said in cases:
            with self.subTest(share=share):
                mine = dataclasses.replace(res, settings=dataclasses.replace(
                    res.settings, grows_at=share))
                says = dict(side_by_side.Report([("scan.json", mine)]).says())
                lines = says["Which ways grow with the parent, by what the range scanned adds "
                             "to a unit's cost at its first point:"]
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(said, lines[0])
                self.assertIn(said, " ".join(side_by_side.Report([("scan.json", mine)])
                                             .markdown().split()))

    def test_each_report_cell_says_its_lines_verdict_beside_its_slope(self):
        """By the share its run asked, in report.md's cell and the page's."""
        from bench.answer import side_by_side
        v4 = synthetic.load(FIXTURES / "scan-v4.json")  # drassel-spawn within 3.4% over 1 GiB
        older = synthetic.load(FIXTURES / "scan-all.json")  # no range: judged against 0
        cases = [  # (result, its --grows-at, program, kind, the cell)
            (v4, 0.05, "drassel", "4k", "46.6 ms (42.9 to 51.6); grows"),
            (v4, 0.05, "drassel-spawn", "4k",
             "not told from 0 (-12.7 µs to 33.9 µs); stays flat: within 3.4%"),
            (v4, 0.03, "drassel-spawn", "4k", "not told from 0 (-12.7 µs to 33.9 µs); cannot tell"),
            (v4, 0.05, "drassel-shared", "4k",
             "bends: 49.8 µs (23.7 to 75.2) from 0 bytes to 256 MiB, then not told from 0 "
             "(-13.4 µs to 3.54 µs) to 1 GiB; cannot tell"),
            (older, 0.05, "drassel-shared", "huge", "64.1 µs (4.43 to 124); grows"),
            (older, 0.05, "drassel-spawn", "huge",
             "not told from 0 (-58.7 µs to 513 µs); stays flat"),
        ]
        for res, share, name, kind, cell in cases:
            with self.subTest(name=name, share=share, kind=kind):
                mine = dataclasses.replace(res, settings=dataclasses.replace(
                    res.settings, grows_at=share))
                rep = side_by_side.Report([("scan.json", mine)])
                row = next(r for r in rep.rows if r[2].name == name)
                self.assertEqual(side_by_side.slope_cell(row, kind), cell)
                md = next(line for line in rep.markdown().splitlines()
                          if line.startswith(f"| vm, 15 CPUs | {name} |"))
                self.assertIn(f"| {cell} |", md)
                # The page's row of all points; a bent line's pairs have rows of their own.
                self.assertEqual(side_by_side.key_cell((row, None), kind),
                                 "bends: pair by pair below; cannot tell" if "bends" in cell
                                 else cell)
        # On the page, the verdict under its slope: the cell no wider for it.
        self.assertIn("<span><span class=k>46.6 ms (42.9 to 51.6)</span><br>"
                      "<span class=k>grows</span></span>",
                      side_by_side.Report([("scan.json", v4)]).html(None))

    def test_a_scans_summary_says_what_its_brackets_hold_at_its_first_figure(self):
        """Of sizes and mappings, the sizes line comes first, and says it."""
        from bench.scan import words as scan_words
        for name in ("scan.json", "scan-all.json", "scan-v4.json"):
            with self.subTest(name):
                said = scan_words.summary(synthetic.load(FIXTURES / name))
                named = [i for i, line in enumerate(said) if "95% interval" in line]
                self.assertEqual(named, [0], said)
                self.assertTrue(said[0].startswith("sizes: "), said[0])

    def test_a_scans_summary_reads_every_axis_it_holds(self):
        from bench.scan import words as scan_words
        res = synthetic.load(FIXTURES / "scan-v4.json")
        said = scan_words.summary(res)
        points = scan_words.shown(res.points(SIZES))
        self.assertTrue(any(line.startswith("sizes: ") for line in said), said)
        self.assertRegex(said[-1], rf"^precision: \d+ of {len(points)} points within the "
                         r"±5% target")


class ReportOrder(unittest.TestCase):
    def test_named_results_keep_the_order_they_were_named_in(self):
        """A fleet's hosts in its inventory's order, however their runs
        started; results that are not named, by machine, then time."""
        from pathlib import Path
        from bench.answer.side_by_side import Report
        first, second = synthetic.load(), synthetic.load()
        first.provenance.started, second.provenance.started = (
            "2026-12-25T02:47:09Z", "2026-12-25T02:47:08Z")
        items = [(Path("/a/results.json"), first), (Path("/b/results.json"), second)]
        names = {Path("/a/results.json"): "local-a", Path("/b/results.json"): "local-b"}
        self.assertEqual(Report(items, names).names, ["local-a", "local-b"])
        self.assertEqual([p for p, _ in Report(items).items],
                         [Path("/b/results.json"), Path("/a/results.json")])


class Figures(unittest.TestCase):
    def test_three_figures_and_ends_told_apart(self):
        from bench.kit.text import bounds_text, cost_text, estimate_text, figure_text
        cases = [
            (figure_text(1234, (1100, 1400), "x"), "1230x (1100 to 1400)"),
            (figure_text(0.0593, (0.05, 0.07), "x"), "0.0593x (0.0500 to 0.0700)"),
            (figure_text(9.996), "10.0"),
            (figure_text(1.0, (1.0, 1.0), "x"), "1.00x (1.00 to 1.00)"),  # nothing to tell
            (figure_text(2.5, (2.6, 2.4), "x", named=True), "2.50x (95% interval 2.40 to 2.60)"),
            (bounds_text((3.051, 3.054)), "3.051 to 3.054"),
            (cost_text(999.7), "1.00 ms"),
            (cost_text(2.5e6), "2.50 s"),
            (cost_text(-3.24, (-3.5, 2.73)), "-3.24 µs (-3.50 to 2.73)"),
            (cost_text(-0.0001), "-0.000100 µs"),
            # An end that needs a larger unit than the estimate's is written in its own.
            (cost_text(476, (28, 1577)), "476 µs (28.0 µs to 1.58 ms)"),
            (cost_text(1200, (900, 1500)), "1.20 ms (0.900 to 1.50)"),
            # A ratio's ends told from 1, which the words judge it by.
            (estimate_text(a_ratio(1.05, 1.0023, 1.127)), "1.05x (1.002 to 1.127)"),
            (estimate_text(a_ratio(1.05, 0.9977, 1.127)), "1.05x (0.998 to 1.13)"),
        ]
        for said, reads in cases:
            with self.subTest(reads):
                self.assertEqual(said, reads)


class Widths(unittest.TestCase):
    def test_a_table_wider_than_the_terminal_stands_as_tables_that_fit(self):
        from bench.kit import tables
        cfg = config()
        cols, rows = words.run_columns([cfg]), words.run_rows([cfg])
        whole = tables.terminal(cols, rows, width=None)
        self.assertGreater(max(map(len, whole)), 80)
        for width in (80, 40):
            with self.subTest(width=width):
                lines = tables.terminal(cols, rows, width=width)
                self.assertLessEqual(max(map(len, lines)), width)
                text = "\n".join(lines)
                for c in cols:
                    self.assertIn(c.head, text)
                for prog in ("velmit", "drassel"):
                    # Every part names its rows.
                    self.assertEqual(text.count(prog), text.count("program"))
        blocks = tables.terminal(cols, rows, width=20)
        self.assertIn("quartiles ms: 138 to 168", blocks, "a row as labelled lines")

    def test_a_group_is_named_once_but_in_every_block_on_a_phone(self):
        from bench.kit import tables
        from bench.kit.tables import Column
        # A point's precision is a group within its point: the same words at
        # the next point are said again there.
        cols = [Column("point", lambda r: r[0], numeric=False, group=True),
                Column("program", lambda r: r[1], numeric=False),
                Column("precision", lambda r: r[2], numeric=False, group=True)]
        rows = [("0 bytes", "velmit", "short"), ("0 bytes", "drassel", "short"),
                ("1 GiB", "velmit", "short"), ("1 GiB", "drassel", "short")]
        self.assertEqual(tables.terminal(cols, rows, width=None),
                         ["point    program  precision", "0 bytes  velmit   short",
                          "         drassel", "1 GiB    velmit   short", "         drassel"])
        self.assertEqual(tables.markdown(cols, rows)[3], "|  | drassel |  |")
        # A terminal too narrow for any table: a block a row, each naming its group.
        self.assertEqual(tables.terminal(cols, rows, width=12)[-7:],
                         ["point: 1 GiB", "program: velmit", "precision: short", "",
                          "point: 1 GiB", "program: drassel", "precision: short"])
        html = tables.html_table(cols, rows)
        self.assertEqual(html.count('data-label="point" class=again>0 bytes<'), 1, html)
        self.assertEqual(html.count('data-label="point" class=again>1 GiB<'), 1, html)
        self.assertEqual(html.count('data-label="point">'), 2, html)
        self.assertEqual(html.count('data-label="precision">short<'), 2, html)

    def test_a_scans_table_names_its_point_in_every_block_on_a_phone(self):
        from bench.kit import tables
        from bench.scan import words as scan_words
        points = synthetic.load(FIXTURES / "scan-v4.json").points(SIZES)
        cols, rows = scan_words.columns(points, 0.05), scan_words.rows(points)
        html = tables.html_table(cols, rows)
        labels = [scan_words.point_label(pt) for pt, _ in rows]
        for label in dict.fromkeys(labels):
            with self.subTest(label):
                # Every row's block names it; a desktop shows it once, hiding the rest.
                self.assertEqual(html.count(f'data-label="point">{label}<')
                                 + html.count(f'data-label="point" class=again>{label}<'),
                                 labels.count(label))
                self.assertEqual(html.count(f'data-label="point">{label}<'), 1)
        lines = tables.terminal(cols, rows, width=None)
        self.assertEqual([line.split("  ")[0] for line in lines[1::5]],
                         ["0 bytes, 4 KiB pages", "256 MiB, 4 KiB pages", "1 GiB, 4 KiB pages"])
        self.assertTrue(all(line.startswith(" ") for i, line in enumerate(lines[1:]) if i % 5))

    def test_progress_too_wide_for_the_terminal_gives_its_widest_interval(self):
        ratios = {name: {"running": a_ratio(r, r * 0.9, r * 1.1), "cpu": a_ratio(r, r * 0.99,
                                                                             r * 1.01)}
                  for name, r in (("drassel", 1.6), ("drassel-exec", 2.1),
                                  ("drassel-spawn", 3.7), ("drassel-shared", 1.5))}
        ratios["drassel-spawn"]["running"] = a_ratio(3.7, 3.0, 4.4)
        wide = words.progress("", 12, None, 8, ratios, 0.02)
        self.assertGreater(len(wide), 200)
        self.assertEqual(words.progress("", 12, None, 8, ratios, 0.02, width=79),
                         "round 12 · 8 s · widest ±19.0% (drassel-spawn running time) · "
                         "target ±2%")


if __name__ == "__main__":
    unittest.main()
