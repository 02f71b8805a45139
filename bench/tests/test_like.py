"""--like's pieces that need no run: the shape in words, and the option a
fleet rewrites to name the shape file it ships to every host."""

import unittest

from bench.commands import fleet
from bench.like import at
from bench.tests.test_shape import made


class Words(unittest.TestCase):
    def test_the_shape_in_a_few_words(self):
        self.assertEqual(
            at.summary(made()),
            "62 MiB private, 64% of it on huge pages, 12 KiB of files read, 4 KiB written, "
            "16 MiB shared, 8 mappings, 3 threads, 12 open files")


class Fleet(unittest.TestCase):
    def test_like_names_the_shipped_file_however_it_was_written(self):
        cases = [(["--like", "1234", "--rounds", "6"], ["--like", "LIKE.json", "--rounds", "6"]),
                 (["--rounds", "6", "--like=shape.json"], ["--rounds", "6", "--like",
                                                          "LIKE.json"]),
                 (["--lik", "1234"], ["--like", "LIKE.json"]),
                 (["--rounds", "6"], ["--rounds", "6"])]
        for given, want in cases:
            with self.subTest(given=given):
                self.assertEqual(fleet.with_like(given, "LIKE.json"), want)


if __name__ == "__main__":
    unittest.main()
