"""bench/compare --like with shapes this machine cannot hold: each refused
in one line, status 2, before anything is built or timed, for what it
asks (made with the shape file's own writer, so that its digest holds);
and the hugetlb a replica leaves out, said and kept."""

import hashlib
import json
import unittest
from pathlib import Path

from bench.like import shapefile
from bench.like.shapefile import Descriptors, Mapping, Read
from bench.model import files
from bench.tests.e2e_faults import one_line
from bench.tests.e2e_hostile import cgroup_of_own
from bench.tests.harness import compare, scratch

PAGE, MIB, TIB = 4096, 1 << 20, 1 << 40
READ = Read(pid=4242, at="2026-01-01T00:00:00Z", smaps_s=0.01, took_s=0.02)
HEAP = Mapping(1, "anonymous", "rw-", 2 * MIB, {"4k": 2 * MIB})
CHEAP = ("--rounds", "6", "--warmup", "0", "--max-time", "10", "--quiet")


def shape(*mappings, threads=1, descriptors=Descriptors(3, 2, 0)):
    return shapefile.make([HEAP, *mappings], threads, descriptors, READ)


def distinct(n):
    """A shape of n mappings no two alike, written as bench/shape writes one:
    the mappings encoded straight, the rest by the writer's own encoding, so
    that a file of 700 000 takes seconds to make, not a gigabyte."""
    maps, size = [], 1
    while len(maps) < n:
        maps += [Mapping(1, "anonymous", "rw-", PAGE * size, {"4k": PAGE * p} if p else {})
                 for p in range(min(size, n - len(maps)))]
        size += 1
    groups = shapefile.groups_of(maps)
    whole = shapefile.Shape(schema=shapefile.SCHEMA, note=shapefile.NOTE, digest="", read=READ,
                            threads=1, descriptors=Descriptors(3, 2, 0),
                            totals=shapefile.totals_of(maps, groups), groups=groups, mappings=[])
    data = files.encode(whole)
    data["mappings"] = [{"count": m.count, "kind": m.kind, "perms": m.perms, "size": m.size,
                         "pages": m.pages} for m in maps]
    bare = {k: v for k, v in data.items() if k not in ("note", "digest", "read")}
    data["digest"] = hashlib.sha256(json.dumps(bare, sort_keys=True, separators=(",", ":"))
                                    .encode()).hexdigest()
    return json.dumps(data, separators=(",", ":"))


def pid_max():
    return int(Path("/proc/sys/kernel/pid_max").read_text())


class Refused(unittest.TestCase):
    """Each shape is refused by what it asks, and nothing is built."""

    @classmethod
    def setUpClass(cls):
        cls.many = distinct(700_000)

    def refused(self, text, *words, cgroup=None):
        with scratch() as tmp:
            path = Path(tmp) / "shape.json"
            path.write_text(text)
            r = compare(*CHEAP, "--like", path, "--out", Path(tmp) / "out",
                        build=Path(tmp) / "build", cgroup=cgroup)
            one_line(self, r, 2, *words)
            self.assertFalse((Path(tmp) / "build").exists(), "something was built")

    def test_what_a_shape_asks_past_this_machine(self):
        empty = {}
        cases = [
            ("1 EiB mostly empty",
             shape(Mapping(1, "anonymous", "rw-", 1 << 60, empty)),
             ["--like: the shape's mappings take 1 EiB of address space (2 MiB of it "
              "resident), and a replica may reserve 64 TiB"]),
            ("100 TiB mostly empty",
             shape(Mapping(1, "anonymous", "rw-", 100 * TIB, {"4k": MIB})),
             ["--like: the shape's mappings take 100 TiB of address space (3 MiB of it "
              "resident)"]),
            ("hugetlb on a page size not offered",
             shape(Mapping(1, "hugetlb", "rw-", 8 * MIB, {"hugetlb": 8 * MIB},
                           page_size=4 * MIB)),
             ["--like: the shape's hugetlb mappings on pages of 4 MiB: this kernel does not "
              "offer that page size (it offers "]),
            ("threads past kernel.pid_max",
             shape(threads=pid_max() + 1),
             [f"--like: the shape's {pid_max() + 1} threads: with the 1000 units a program "
              "may start beside them they take", "kernel.pid_max is"]),
            ("descriptors.highest of 10^9",
             shape(descriptors=Descriptors(3, 10 ** 9, 0)),
             ["--like: the shape's highest descriptor, 1000000000: past "]),
            ("700 000 mappings", None,
             ["mappings: more than 65530, past vm.max_map_count, 65530: no replica could hold "
              "them (read no further)"]),
        ]
        for name, made, words in cases:
            with self.subTest(name):
                if "700 000" in name and Path("/proc/sys/vm/max_map_count").read_text() \
                        .strip() != "65530":
                    words = ["past vm.max_map_count"]
                self.refused(self.many if made is None else shapefile.text(made), *words)

    def test_in_a_cgroup_of_300_MiB(self):
        """Where today the harness took a gigabyte reading the file, and was
        killed without a word; and a shape whose threads' kernel memory
        alone passes what the cgroup leaves, parts or not."""
        with cgroup_of_own(self, "memory", ("memory.max", "memory.limit_in_bytes"),
                           300 << 20) as (procs, limit):
            with self.subTest("700 000 mappings"):
                self.refused(self.many, "past vm.max_map_count", cgroup=procs)
            with self.subTest("the threads' kernel memory"):
                self.refused(shapefile.text(shape(threads=10_000)),
                             "--like: the shape's 10000 threads, ", "of the kernel's memory",
                             f"the cgroup's {limit.name} of 300 MiB", cgroup=procs)


class LeftOut(unittest.TestCase):
    def test_hugetlb_not_reserved_is_said_and_kept(self):
        size = next((int(p.name.split("-")[1][:-2]) * 1024 for p in
                     sorted(Path("/sys/kernel/mm/hugepages").glob("hugepages-*kB"))
                     if (p / "nr_hugepages").read_text().strip() == "0"), None)
        if size is None:
            self.skipTest("every hugetlb page size here has pages reserved")
        with scratch() as tmp:
            path, out = Path(tmp) / "shape.json", Path(tmp) / "out"
            path.write_text(shapefile.text(shape(Mapping(1, "hugetlb", "rw-", size,
                                                         {"hugetlb": size}, page_size=size))))
            r = compare(*CHEAP, "--like", path, "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            said = (f"the replica leaves out {size >> 20} MiB of the shape's {size >> 20} MiB of "
                    "hugetlb mappings, this machine having none of their pages reserved")
            if size >= 1 << 30:
                said = said.replace(f"{size >> 20} MiB", f"{size >> 30} GiB")
            self.assertIn(said, r.stdout)
            self.assertIn(said, (out / "results.md").read_text())
            programs = json.loads((out / "results.json").read_text())["like"]["point"]["programs"]
            self.assertEqual({n: q["hugetlb_left_kb"] for n, q in programs.items()},
                             {n: size // 1024 for n in programs})


if __name__ == "__main__":
    unittest.main()
