"""The table and the answer lines read as a person expects."""

import unittest

from bench.answer import words
from bench.kit.terminal import Status
from bench.model.programs import FIGURES
from bench.model.results import Config, ProgramRuns, Ratio, Settings

RUNNING, CPU = FIGURES


def config(count=1000, cpus=2, ci=True, pinned=False):
    def program(ms, cpu_ms):
        return ProgramRuns(
            count=count, median_s=ms / 1e3, q1_s=ms * 0.9 / 1e3, q3_s=ms * 1.1 / 1e3,
            min_s=ms * 0.8 / 1e3, max_s=ms * 1.2 / 1e3,
            per_unit_us={"running": ms / count * 1e3, "cpu": cpu_ms / count * 1e3},
            user_s=0.01, sys_s=0.05, minor_faults_per_unit=2.0,
            voluntary_switches_per_unit=0.4, involuntary_switches_per_unit=0.01,
            peak_rss_kb=9000, accounted_runs=3, runs_s=[ms / 1e3],
            rounds_s={"running": [ms / 1e3], "cpu": [cpu_ms / 1e3]})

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
        self.assertEqual(words.answer(cfg, RUNNING, "drassel"),
                         "running time: a process costs 3.19x a thread (95% interval "
                         "3.13 to 3.25): 48.0 µs a thread, 153.0 µs a process; "
                         "1000 units, 2 CPUs")
        self.assertTrue(words.answer(cfg, CPU, "drassel").startswith(
            "CPU time: a process costs 4.50x a thread"))

    def test_too_few_rounds_say_so_instead_of_an_interval(self):
        line = words.answer(config(ci=False), RUNNING, "drassel")
        self.assertIn("too few rounds for an interval: 3, at least 6 needed", line)
        self.assertNotIn("95%", line)

    def test_how_the_rounds_ended(self):
        cfg = config()
        self.assertIn("within the ±2% target", words.ending(cfg, SETTINGS))
        cfg.ended_by = "max-time"
        self.assertIn("--max-time 60 s ran out before the ±2% target",
                      words.ending(cfg, SETTINGS))

    def test_a_pinned_run_names_its_cpus(self):
        line = words.answer(config(cpus=5, pinned=True), RUNNING, "drassel")
        self.assertTrue(line.endswith("; 1000 units, 5 CPUs (4-8)"), line)
        self.assertEqual(words.cpu_numbers([0, 1, 3, 8, 9, 10, 12]), "0,1,3,8-10,12")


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


if __name__ == "__main__":
    unittest.main()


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
        from bench.model.results import PointProgram, ScanPoint
        rng = random.Random(1)
        out = []
        for gib, y, e in zip((0, 0.25, 1), ys, errors):
            rounds = [(y + rng.gauss(0, e)) * 1000 / 1e6 for _ in range(10)]
            prog = PointProgram(count=1000, per_unit_us={"running": y, "cpu": y},
                                per_unit_ci95={"running": (y - e, y + e), "cpu": (y - e, y + e)},
                                whole_s=1, setup_s=0, windows_s={"running": rounds, "cpu": rounds},
                                huge_share=None, maps=30)
            out.append(ScanPoint(bytes=int(gib * 2 ** 30), pages="4k", mappings=0,
                                 huge_share=None, programs={name: prog}, ratios={}, rounds=10,
                                 ended_by="precision", elapsed_s=1))
        return out

    def test_a_slope_whose_interval_holds_zero_is_never_a_cost(self):
        from bench.scan import fit, words as scan_words
        pts = self.points([100, 101, 99], [3, 3, 3])
        said = scan_words.growth_lines(pts, fit.size_fits(pts)["4k"], lambda p: p.bytes / 2 ** 30,
                                       "a GiB", str)
        self.assertIn("not told from 0", said[0])
        self.assertNotIn("adds", said[0])
        self.assertIn("stays flat", said[-1])

    def test_points_that_bend_beyond_their_intervals_say_so(self):
        from bench.scan import fit, words as scan_words
        pts = self.points([100, 12600, 40000], [5, 5, 5])  # 50 ms, then 36.5 ms a GiB
        said = scan_words.growth_lines(pts, fit.size_fits(pts)["4k"], lambda p: p.bytes / 2 ** 30,
                                       "a GiB", lambda g: f"{g:g} GiB")
        self.assertIn("the points bend beyond their intervals: 50 ms a GiB from 0 GiB to 0.25 GiB, "
                      "then 36.5 ms a GiB from 0.25 GiB to 1 GiB", said[0])
        straight = self.points([100, 12600, 50100], [30, 30, 30])
        said = scan_words.growth_lines(straight, fit.size_fits(straight)["4k"],
                                       lambda p: p.bytes / 2 ** 30, "a GiB", str)
        self.assertRegex(said[0], r"CPU time adds 50 ms \([\d.]+ to [\d.]+\) a GiB")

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
        # After the pilots: how long a round takes, against the time left.
        cases = [(11, 300, None, None), (11, 300, 8, None),
                 (11, 90, None, "hold 7, fewer than the 10 after which the precision is first "
                  "looked at: the points will fall short of ±5%"),
                 (11, 40, None, "hold 2, fewer than the 6 an interval needs, which it will run "
                  "anyway: it will end about 37 s late")]
        for round_s, left, rounds, words in cases:
            with self.subTest(left=left, rounds=rounds):
                said = scan_words.room_line(round_s, left, rounds, 0.05)
                if words is None:
                    self.assertIsNone(said)
                else:
                    self.assertIn(f"a round takes about 11 s, and the {left} s --max-time "
                                  f"leaves {words}", said)
        # At the first look at the precision: how wide, what, and how long it would take.
        widest = (0.2, "256 MiB, 4 KiB pages", "drassel", "cpu")
        self.assertIsNone(scan_words.short_line(widest, 10, 0.05, 10, 1600))
        self.assertIsNone(scan_words.short_line((0.04, *widest[1:]), 10, 0.05, 10, 0))
        self.assertEqual(scan_words.short_line(widest, 10, 0.05, 10, 300),
                         "scan: after 10 rounds the widest interval is ±20.0% (256 MiB, 4 KiB "
                         "pages, drassel CPU time); ±5% would take about 160 rounds, 27 min, "
                         "past the 300 s --max-time leaves: the points will fall short of it")
