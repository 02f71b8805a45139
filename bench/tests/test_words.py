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
