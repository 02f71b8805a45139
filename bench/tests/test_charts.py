"""What goes into a gnuplot script: outside text only as a string it cannot end."""

import unittest

from bench.kit import gnuplot as charts


class Quoting(unittest.TestCase):
    def test_no_text_can_end_its_string(self):
        cases = [
            ("vm", "'vm'"),
            ("it's", "'it''s'"),
            ("a'\nset output '/tmp/x", "'a'' set output ''/tmp/x'"),
            ("`rm -rf ~` and @macro", "'`rm -rf ~` and @macro'"),  # never read in '...'
            ('a"b\\c', "'a\"b\\c'"),
            ("tab\there\r\x00", "'tab here '"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                q = charts.quoted(text)
                self.assertEqual(q, expected)
                self.assertNotIn("\n", q)
                inner = q[1:-1].replace("''", "")
                self.assertNotIn("'", inner, "a quote left that ends the string")

    def test_a_data_block_holds_numbers_only(self):
        self.assertEqual(charts.block("d", [(1, 2.5), (3, 1e-7)]),
                         "$d << EOD\n1 2.5\n3 1e-07\nEOD\n")


class Ticks(unittest.TestCase):
    def test_one_two_five_between_the_ends(self):
        self.assertEqual(charts.nice_ticks(30, 700), [50, 100, 200, 500])
        self.assertEqual(charts.nice_ticks(0.8, 2.5), [1, 2])


if __name__ == "__main__":
    unittest.main()
