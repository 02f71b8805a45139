"""The shape file read back: a whole one as written, and every way one from
outside can be wrong refused in one line naming the field; its page of
fields made from the model."""

import copy
from fractions import Fraction
import json
import re
import tempfile
import unittest
from pathlib import Path

from bench.like import parts, shapefile
from bench.like.shapefile import Descriptors, Mapping, Read
from bench.model.files import Invalid

DOCS = Path(__file__).resolve().parents[2] / "docs" / "shape.md"
MIB = 1 << 20


def made():
    maps = [Mapping(1, "anonymous", "rw-", 64 * MIB, {"4k": 20 * MIB, "huge": 40 * MIB}),
            Mapping(1, "anonymous", "rw-", 8 * MIB, {"4k": 8192}),
            Mapping(1, "anonymous", "rw-", 8 * MIB, {"4k": 8192}),
            Mapping(1, "file", "rw-", MIB, {"read": 4096 * 3, "written": 4096}),
            Mapping(1, "shared-file", "rw-", 16 * MIB, {"written": 16 * MIB}),
            Mapping(1, "anonymous", "rw-", 2 * MIB, {"4k": 2 * MIB}, ["dc"]),
            Mapping(2, "anonymous", "---", 4096, {})]
    return shapefile.make(maps, 3, Descriptors(12, 900, 5),
                          Read(pid=1234, at="2026-01-01T00:00:00Z", smaps_s=0.01, took_s=0.02))


class ShapeFile(unittest.TestCase):
    def test_read_back_whole_and_refused_where_wrong(self):
        shape = made()
        self.assertEqual(shape.mappings[1].count, 2, "alike mappings counted once")
        self.assertEqual(shape.groups.private_anonymous_4k.mappings, 4)
        self.assertEqual(shape.groups.private_file_clean.mappings, 1)
        self.assertEqual(shape.groups.private_file_written.mappings, 1)
        self.assertEqual(shape.groups.empty.mappings, 2)
        self.assertEqual(shape.totals.resident, 78 * MIB + 2 * 8192 + 4 * 4096)
        good = json.loads(shapefile.text(shape))

        def kind(m):
            m["mappings"][0]["kind"] = "heap"

        def pages(m):
            m["mappings"][0]["pages"]["read"] = 4096

        def over(m):
            m["mappings"][0]["pages"]["huge"] = 64 * MIB

        def groups(m):
            m["groups"]["shared"]["bytes"] += 4096

        def mappings(m):
            m["mappings"][0]["size"] += 4096

        def fds(m):
            m["descriptors"]["close_on_exec"] = 13

        def schema(m):
            m["schema"] = 2

        def digest(m):
            m["threads"] = 4

        cases = [(kind, r"mappings\[0\].kind: 'heap' is not one of"),
                 (pages, r"mappings\[0\]: 'read' pages in a mapping of kind anonymous"),
                 (over, r"mappings\[0\]: its pages, .* pass its size"),
                 (groups, "groups: not the sums of the file's own mappings"),
                 (mappings, "groups: not the sums"),
                 (fds, "descriptors: 12 open, 13 of them close-on-exec"),
                 (schema, "schema: version 2; this harness reads version 1"),
                 (digest, "digest: not that of the shape the file holds")]
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "shape.json"
            path.write_text(shapefile.text(shape))
            self.assertEqual(shapefile.load(path), shape)
            for change, words in cases:
                with self.subTest(change.__name__):
                    data = copy.deepcopy(good)
                    change(data)
                    path.write_text(json.dumps(data))
                    with self.assertRaisesRegex(Invalid, rf"^{re.escape(str(path))}: {words}"):
                        shapefile.load(path)
            for text, words in [("{", "broken JSON"), ('{"schema": 3}', "not a shape"),
                                ("[1]", "not a shape")]:
                with self.subTest(text):
                    path.write_text(text)
                    with self.assertRaisesRegex(Invalid, words):
                        shapefile.load(path)

    def test_mappings_past_a_bound_are_refused_as_they_are_read(self):
        """Counted as the file is read, each entry by its count: 8 mappings in
        7 entries."""
        text = shapefile.text(made())
        self.assertEqual(shapefile.parse(text, "shape.json", most=8).totals.mappings, 8)
        for most in (7, 1):
            with self.subTest(most=most), self.assertRaisesRegex(
                    Invalid, rf"^shape.json: mappings: more than {most}, past vm.max_map_count, "
                    rf"{most}: no replica could hold them \(read no further\)$"):
                shapefile.parse(text, "shape.json", most=most)

    def test_the_fields_page_is_made_from_the_model(self):
        self.assertEqual(DOCS.read_text(), shapefile.describe(DOCS.read_text()),
                         "docs/shape.md's fields are stale: python3 -m bench.like.shapefile "
                         "docs/shape.md")


if __name__ == "__main__":
    unittest.main()


class Parts(unittest.TestCase):
    """A shape bigger than the machine, in parts: its memory scaled, its
    threads, descriptors and mappings whole, and the parts chosen as far as
    they fit."""

    def test_a_part_scales_every_memory_group_and_nothing_else(self):
        whole = made()
        for f in parts.FACTORS:
            with self.subTest(factor=str(f)):
                part = parts.scaled(whole, f)
                self.assertEqual((part.threads, part.descriptors, part.totals.mappings),
                                 (whole.threads, whole.descriptors, whole.totals.mappings))
                for name in ("private_anonymous_4k", "private_anonymous_huge",
                             "private_file_clean", "shared"):
                    a, b = getattr(whole.groups, name).bytes, getattr(part.groups, name).bytes
                    # To whole pages of their kind: within a page (or 2 MiB) a mapping.
                    slack = (2 << 20 if name.endswith("huge") else 4096) * whole.totals.mappings
                    self.assertLessEqual(abs(b - a * f), slack, name)
                # A part is a whole shape of its own: its file reads back.
                self.assertEqual(shapefile.parse(shapefile.text(part), "part").digest,
                                 part.digest)

    def test_parts_as_far_as_they_fit(self):
        cases = [(1, []), (Fraction(1, 2), parts.FACTORS), (Fraction(1, 4), parts.FACTORS[:2]),
                 (Fraction(1, 8), (parts.BELOW, parts.FACTORS[0])), (Fraction(1, 16), None)]
        for largest, want in cases:
            with self.subTest(largest=str(largest)):
                got = parts.chosen(lambda f: f <= largest)
                self.assertEqual(got if got is None else list(got),
                                 want if want is None else list(want))
