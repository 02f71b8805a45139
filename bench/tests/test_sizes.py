"""A scan's request: sizes, page kinds and mappings read as written, and the
points this machine cannot run named before any timing."""

import argparse
import unittest

from bench.model.axes import SIZES, axis
from bench.scan import points as sizes
from bench.scan import run as scan_run
from bench.kit.text import GIB, MIB, size_text
from bench.scan.points import Point


class Reading(unittest.TestCase):
    def test_sizes_with_binary_suffixes(self):
        cases = [("0", [0]), ("4096", [4096]), ("16M", [16 * MIB]), ("1g", [GIB]),
                 ("0,16M,256M,1G", [0, 16 * MIB, 256 * MIB, GIB]), ("64k", [64 << 10]),
                 (" 2M , 2M ", [2 * MIB])]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(SIZES.read(text), expected)

    def test_sizes_that_are_not(self):
        for text in ("", "-1M", "1.5G", "1T", "1GiB", "G", "1 G B", "0x10", "1,,2"):
            with self.subTest(text=text), self.assertRaisesRegex(argparse.ArgumentTypeError,
                                                                 "not a size"):
                SIZES.read(text)

    def test_page_kinds_and_mappings(self):
        self.assertEqual(sizes.page_list("4k,huge,4K"), ["4k", "huge"])
        for bad in ("2m", "", "huge,1g"):
            with self.subTest(bad), self.assertRaisesRegex(argparse.ArgumentTypeError,
                                                           "not a page kind"):
                sizes.page_list(bad)
        self.assertEqual(axis("mappings").read("0,1000,10000"), [0, 1000, 10000])
        for bad in ("-5", "1e3", "many"):
            with self.subTest(bad), self.assertRaisesRegex(argparse.ArgumentTypeError,
                                                           "not a number of mappings"):
                axis("mappings").read(bad)

    def test_the_points_of_both_scans_once_each(self):
        pts = (sizes.points_of(SIZES, [0, GIB], ["4k", "huge"])
               + sizes.points_of(axis("mappings"), [0, 1000]))
        self.assertEqual(pts, [Point(0, "4k"), Point(GIB, "4k"), Point(0, "huge"),
                               Point(GIB, "huge"), Point(0, "4k"), Point(0, "4k", 1000)])
        # At 0 bytes no page kind is held: one run stands for both kinds and both scans.
        self.assertEqual(list(dict.fromkeys(p.run() for p in pts)),
                         [Point(0, "4k"), Point(GIB, "4k"), Point(GIB, "huge"),
                          Point(0, "4k", 1000)])
        self.assertEqual(Point(GIB, "huge").label(), "1 GiB, huge pages")
        self.assertEqual(size_text(3 * MIB + 1), "3145729 bytes")

    def test_a_writing_parents_points_at_the_size_held_on_each_page_kind(self):
        writes = axis("writes")
        pts = sizes.points_of(writes, [0, 64 * MIB], ["4k", "huge"], held=GIB)
        self.assertEqual(pts, [Point(GIB, "4k", writes=0), Point(GIB, "4k", writes=64 * MIB),
                               Point(GIB, "huge", writes=0),
                               Point(GIB, "huge", writes=64 * MIB)])
        # Its 0 is the size's own point: one run stands for both scans.
        self.assertEqual(pts[0], sizes.points_of(SIZES, [GIB], ["4k"])[0])
        self.assertEqual(pts[-1].label(), "1 GiB, huge pages, 64 MiB written")
        self.assertEqual(writes.read("0,16M,128M"), [0, 16 * MIB, 128 * MIB])
        # What the copies take besides: the latest unit's, and the one before.
        self.assertEqual(sizes.held_bytes(pts[1]), GIB + 128 * MIB)


class Piloting(unittest.TestCase):
    def test_a_pilot_takes_fewer_units_where_a_point_before_shows_them_slow(self):
        # (seconds a unit at the points before, or None, the pilot's count):
        # a hundred where that takes at most PILOT_S, else fewer of the series.
        for unit_s, count in ((None, 100), (0.001, 100), (0.02, 100), (0.05, 20),
                              (0.2, 10), (5.0, 10)):
            with self.subTest(unit_s=unit_s):
                self.assertEqual(scan_run.pilot_count(unit_s), count)


class Refusing(unittest.TestCase):
    ROOMY = 20 * GIB

    def test_each_reason_is_named(self):
        cases = [
            (Point(GIB, "4k"), {}, None),
            (Point(GIB, "huge"), {"thp": "always [madvise] never"}, None),
            (Point(GIB, "huge"), {"thp": "always madvise [never]"}, "transparent huge pages"),
            (Point(30 * GIB, "4k"), {}, "more than 80% of the"),
            (Point(0, "4k", 64000), {"map_limit": 65530}, "pass vm.max_map_count, 65530"),
            (Point(0, "4k", 60000), {"map_limit": 1 << 20}, None),
        ]
        for point, extra, words in cases:
            with self.subTest(point=point, extra=extra):
                why = sizes.problem(point, available=self.ROOMY,
                                    **{"thp": "[madvise]", "map_limit": 65530, **extra})
                if words is None:
                    self.assertIsNone(why)
                else:
                    self.assertIn(words, why)
                    self.assertNotIn("\n", why)

    def test_the_count_is_the_largest_that_fits_in_time_and_memory(self):
        cases = [(Point(0), 0.0001, self.ROOMY, 1000),   # 0.1 ms a fork: all 1000
                 (Point(GIB), 0.016, self.ROOMY, 50),    # 16 ms: 50 in 0.8 s
                 (Point(GIB), 0.2, self.ROOMY, 10),      # slower yet: the smallest
                 (Point(4 * GIB), 0.0001, 6 * GIB, 100),  # 8 MiB of tables a child
                 (Point(GIB, "huge"), 0.0007, self.ROOMY, 1000)]
        for point, unit_s, available, count in cases:
            with self.subTest(point=point, unit_s=unit_s):
                self.assertEqual(sizes.count_for(point, unit_s, available), count)


if __name__ == "__main__":
    unittest.main()
