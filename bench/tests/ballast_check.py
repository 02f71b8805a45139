"""The ballast library, preloaded into the programs: it holds what it is asked
to hold, on the page kind asked for, reports one line a run, and leaves each
program's output and status as they were.

Usage: ballast_check.py BUILD_DIR UNITS   (the folder holding the programs
and libballast.so, and the units they were built for)
"""

import os
import resource
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

BUILD = UNITS = None
MIB = 1 << 20
THP = Path("/sys/kernel/mm/transparent_hugepage/enabled")


def run(program, **settings):
    """A program run with the library; its status, output, errors and report."""
    with tempfile.TemporaryDirectory() as tmp:
        report = Path(tmp) / "report"
        env = dict(os.environ, LD_PRELOAD=str(BUILD / "libballast.so"),
                   BALLAST_REPORT=str(report), **{f"BALLAST_{k.upper()}": str(v)
                                                   for k, v in settings.items()})
        r = subprocess.run([str(BUILD / program)], env=env, capture_output=True, text=True,
                           timeout=120)
        lines = report.read_text().splitlines() if report.exists() else []
    reports = [{k: int(v) for k, v in (p.split("=") for p in line.split())} for line in lines]
    return r, reports


def smaps_entries(pid):
    """Each mapping of a process with its Rss and AnonHugePages, in kB."""
    entries, current = [], None
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        head = line.split()
        if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
            current = {"range": head[0]}
            entries.append(current)
        elif head[0] in ("Rss:", "AnonHugePages:"):
            current[head[0][:-1]] = int(head[1])
    return entries


def fd_flags(pid, fd):
    for line in Path(f"/proc/{pid}/fdinfo/{fd}").read_text().splitlines():
        if line.startswith("flags:"):
            return int(line.split()[1], 8)
    return 0


class Holding(unittest.TestCase):
    def test_each_program_keeps_its_output_and_status(self):
        cases = [("velmit", "This is thread "), ("drassel", "This is process ")]
        settings = [{}, {"bytes": 64 * MIB, "pages": "4k"}, {"mappings": 1000},
                    {"bytes": 8 * MIB, "pages": "huge", "mappings": 100}, {"fds": 1000}]
        for program, prefix in cases:
            for s in settings:
                with self.subTest(program=program, settings=s):
                    r, reports = run(program, **s)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stderr, "")
                    lines = r.stdout.splitlines()
                    self.assertEqual(len(lines), UNITS)
                    self.assertTrue(all(line.startswith(prefix) for line in lines))
                    # drassel's children ran the library's exit hook too: one line only.
                    self.assertEqual(len(reports), 1)
                    rep = reports[0]
                    self.assertGreater(rep["window_ns"], 0)
                    self.assertGreater(rep["cpu_us"], 0)
                    self.assertEqual(rep["cpu_us"], rep["self_cpu_us"] + rep["children_cpu_us"])
                    if program == "velmit":
                        self.assertEqual(rep["children_cpu_us"], 0)
                    else:
                        # Each child's own first writes fault: the reaped children's count.
                        self.assertGreaterEqual(rep["minflt"], UNITS)
                    self.assertGreater(rep["minflt"], 0)
                    self.assertEqual(rep["rss_kb"], s.get("bytes", 0) // 1024)
                    self.assertGreaterEqual(rep["maps"], s.get("mappings", 0))
                    self.assertGreaterEqual(rep["fds"], 3 + s.get("fds", 0))

    def test_the_asked_page_kind_and_mappings_as_the_kernel_shows_them(self):
        kinds = ["4k"] + ([] if "[never]" in THP.read_text() else ["huge"])
        for pages in kinds:
            with self.subTest(pages=pages), tempfile.TemporaryDirectory() as tmp:
                env = dict(os.environ, LD_PRELOAD=str(BUILD / "libballast.so"),
                           BALLAST_REPORT=str(Path(tmp) / "r"), BALLAST_BYTES=str(64 * MIB),
                           BALLAST_PAGES=pages, BALLAST_MAPPINGS="2000")
                plain = subprocess.Popen(["sleep", "5"])
                held = subprocess.Popen(["sleep", "5"], env=env)
                try:
                    time.sleep(1.0)
                    mine = [e for e in smaps_entries(held.pid) if e.get("Rss") == 64 * 1024]
                    self.assertEqual(len(mine), 1, "no mapping holds the 64 MiB")
                    huge = mine[0]["AnonHugePages"]
                    if pages == "huge":
                        self.assertGreaterEqual(huge, 0.9 * 64 * 1024, "few huge pages")
                    else:
                        self.assertEqual(huge, 0)
                    more = (len(Path(f"/proc/{held.pid}/maps").read_text().splitlines())
                            - len(Path(f"/proc/{plain.pid}/maps").read_text().splitlines()))
                    # The library's own code and data, the memory, and 2000 one-page mappings.
                    self.assertGreaterEqual(more, 2001)
                    self.assertLess(more, 2001 + 10)
                finally:
                    for p in (plain, held):
                        p.kill()
                        p.wait()

    def test_descriptors_as_the_kernel_shows_them(self):
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ, LD_PRELOAD=str(BUILD / "libballast.so"),
                       BALLAST_REPORT=str(Path(tmp) / "r"), BALLAST_FDS="1000")
            plain = subprocess.Popen(["sleep", "5"])
            held = subprocess.Popen(["sleep", "5"], env=env)
            try:
                time.sleep(1.0)
                mine, theirs = (set(map(int, os.listdir(f"/proc/{p.pid}/fd")))
                                for p in (held, plain))
                # From the lowest free one up: the count and the highest alike.
                self.assertEqual(mine - theirs, set(range(max(theirs) + 1, max(theirs) + 1001)))
                self.assertEqual(theirs - mine, set())
                self.assertFalse(any(fd_flags(held.pid, fd) & os.O_CLOEXEC for fd in mine - theirs))
            finally:
                for p in (plain, held):
                    p.kill()
                    p.wait()

    def test_descriptors_past_the_hard_limit_refused_in_one_line(self):
        def low():
            resource.setrlimit(resource.RLIMIT_NOFILE, (100, 100))
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ, LD_PRELOAD=str(BUILD / "libballast.so"),
                       BALLAST_REPORT=str(Path(tmp) / "r"), BALLAST_FDS="1000")
            r = subprocess.run([str(BUILD / "drassel")], env=env, capture_output=True,
                               text=True, preexec_fn=low)
            self.assertEqual(r.returncode, 125)
            self.assertEqual(r.stdout, "")
            self.assertRegex(r.stderr, r"^ballast: descriptor \d+ passes RLIMIT_NOFILE's hard "
                             r"limit, 100\n$")

    def test_it_acts_in_the_first_process_only(self):
        # A program that execs another passes the environment on: the library
        # takes itself and its settings out of it, so that no unit loads it.
        with tempfile.TemporaryDirectory() as tmp:
            report = Path(tmp) / "report"
            env = dict(os.environ, LD_PRELOAD=str(BUILD / "libballast.so"),
                       BALLAST_REPORT=str(report), BALLAST_BYTES=str(MIB), BALLAST_FDS="10")
            r = subprocess.run(["/usr/bin/env"], env=env, capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            left = [v for v in r.stdout.splitlines() if v.startswith(("LD_PRELOAD=", "BALLAST_"))]
            self.assertEqual(left, [], "what a unit would inherit")
            self.assertEqual(len(report.read_text().splitlines()), 1)

    def test_without_a_report_file_it_does_nothing(self):
        env = dict(os.environ, LD_PRELOAD=str(BUILD / "libballast.so"),
                   BALLAST_BYTES=str(64 * MIB))
        r = subprocess.run([str(BUILD / "velmit")], env=env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(len(r.stdout.splitlines()), UNITS)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    BUILD, UNITS = Path(sys.argv[1]).resolve(), int(sys.argv[2])
    sys.argv[1:3] = []
    unittest.main(verbosity=2)
