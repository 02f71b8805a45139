"""The table and the answer lines read as a person expects."""

import unittest

from bench import output


def config(count=1000, cpus=2, ci=True):
    def program(ms, cpu_ms):
        return {"count": count, "median_s": ms / 1e3, "q1_s": ms * 0.9 / 1e3,
                "q3_s": ms * 1.1 / 1e3, "per_unit_us": ms / count * 1e6 / 1e3,
                "cpu_s": cpu_ms / 1e3, "cpu_per_unit_us": cpu_ms / count * 1e6 / 1e3,
                "minor_faults_per_unit": 2.0, "voluntary_switches_per_unit": 0.4,
                "involuntary_switches_per_unit": 0.01, "peak_rss_kb": 9000}

    def ratio(r):
        return {"median": r, "ci95": [r * 0.98, r * 1.02] if ci else None,
                "half_width": 0.02 if ci else None, "rounds": 40 if ci else 3}

    return {"count": count, "cpus": cpus, "rounds": 40, "ended_by": "precision",
            "elapsed_s": 21.0,
            "programs": {"velmit": program(48, 61), "drassel": program(153, 275)},
            "ratio": ratio(3.19), "cpu_ratio": ratio(4.5)}


class Table(unittest.TestCase):
    def test_no_column_repeats_another(self):
        head = output.table([config()])[0].split("  ")
        head = [h.strip() for h in head if h.strip()]
        self.assertNotIn("µs/unit", head, "at 1000 units it repeats median ms")
        self.assertNotIn("units", head)
        self.assertNotIn("CPUs", head)
        self.assertIn("quartiles ms", head)

    def test_several_counts_and_cpu_sets_add_their_columns(self):
        lines = output.table([config(10, 1), config(1000, 1), config(10, 2), config(1000, 2)])
        for col in ("CPUs", "units", "µs/unit"):
            self.assertIn(col, lines[0])
        self.assertEqual(len(lines), 1 + 8)

    def test_quartiles_read_as_a_range(self):
        row = output.table([config()])[1]
        self.assertIn("43.2 to 52.8", row)


class Answer(unittest.TestCase):
    def test_each_headline_is_labelled(self):
        cfg = config()
        self.assertEqual(output.answer(cfg, "ratio"),
                         "running time: a process costs 3.19x a thread (95% interval "
                         "3.13 to 3.25): 48.0 µs a thread, 153.0 µs a process; "
                         "1000 units, 2 CPUs")
        self.assertTrue(output.answer(cfg, "cpu_ratio").startswith(
            "CPU time: a process costs 4.50x a thread"))

    def test_too_few_rounds_say_so_instead_of_an_interval(self):
        line = output.answer(config(ci=False), "ratio")
        self.assertIn("too few rounds for an interval: 3, at least 6 needed", line)
        self.assertNotIn("95%", line)

    def test_how_the_rounds_ended(self):
        settings = {"precision": 0.02, "max_time": 60}
        cfg = config()
        self.assertIn("within the ±2% target", output.ending(cfg, settings))
        cfg["ended_by"] = "max-time"
        self.assertIn("--max-time 60 s ran out before the ±2% target",
                      output.ending(cfg, settings))


if __name__ == "__main__":
    unittest.main()
