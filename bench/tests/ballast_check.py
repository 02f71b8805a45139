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

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from bench.like import replica, shapefile  # noqa: E402
from bench.tests import e2e_shape  # noqa: E402

BUILD = UNITS = None
PAGE, KIB, MIB = 4096, 1 << 10, 1 << 20
THP = Path("/sys/kernel/mm/transparent_hugepage/enabled")
SHAPE_TOOL = Path(__file__).resolve().parents[1] / "shape"
# A host that says when the library's set-up is done (it runs before main)
# and lives on until its stdin closes, then exits as a program does.
# (bash: dash ends by _exit, which runs no exit hook, and the library's report
# line is written in one.)
HOST = ["/bin/bash", "-c", "echo ready; read -r line || true"]


def run(program, preexec_fn=None, **settings):
    """A program run with the library; its status, output, errors and report."""
    with tempfile.TemporaryDirectory() as tmp:
        report = Path(tmp) / "report"
        env = dict(os.environ, LD_PRELOAD=str(BUILD / "libballast.so"),
                   BALLAST_REPORT=str(report), **{f"BALLAST_{k.upper()}": str(v)
                                                   for k, v in settings.items()})
        r = subprocess.run([str(BUILD / program)], env=env, capture_output=True, text=True,
                           timeout=120, preexec_fn=preexec_fn)
        lines = report.read_text().splitlines() if report.exists() else []
    reports = [{k: int(v) for k, v in (p.split("=") for p in line.split())} for line in lines]
    return r, reports


def smaps_entries(pid):
    """Each mapping of a process: its range, permissions, device and inode,
    its fields in kB and its VmFlags."""
    entries, current = [], None
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        head = line.split()
        if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
            start, end = (int(x, 16) for x in head[0].split("-"))
            current = {"range": head[0], "size": end - start, "perms": head[1],
                       "dev": head[3], "inode": int(head[4]), "flags": set()}
            entries.append(current)
        elif head[0] == "VmFlags:":
            current["flags"] = set(head[1:])
        elif len(head) >= 2 and head[1].isdigit():
            current[head[0][:-1]] = int(head[1])
    return entries


class Hosted:
    """HOST run with the library and these settings, ready, until the block
    ends: then its stdin closes and it exits, writing its report line."""

    def __init__(self, tmp, **settings):
        self.report = Path(tmp) / "report"
        env = dict(os.environ, LD_PRELOAD=str(BUILD / "libballast.so"),
                   BALLAST_REPORT=str(self.report), **settings) if settings else None
        self.proc = subprocess.Popen(HOST, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.pid = self.proc.pid
        self.ready = self.proc.stdout.readline() == "ready\n"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.end()

    def end(self):
        """Its status, its errors and its report, once it has ended."""
        if self.proc.returncode is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=120)
            self.errors = self.proc.stderr.read()
            self.proc.stdout.close()
            self.proc.stderr.close()
        lines = self.report.read_text().splitlines() if self.report.exists() else []
        return self.proc.returncode, self.errors, [
            {k: int(v) for k, v in (p.split("=") for p in line.split())} for line in lines]


def fd_table(pid):
    """A process's open descriptors and how many are close-on-exec."""
    fds = [int(n) for n in os.listdir(f"/proc/{pid}/fd")]
    return fds, sum(1 for fd in fds if fd_flags(pid, fd) & os.O_CLOEXEC)


def disk_folder():
    """A scratch folder on a disk, as the replica's files need: in the build
    folder, or else in the system's temporary folder."""
    kinds = []
    for where in (BUILD, None):
        try:
            tmp = tempfile.TemporaryDirectory(dir=where, prefix="replica-")
        except OSError:
            continue
        kind = subprocess.run(["stat", "-f", "-c", "%T", tmp.name], capture_output=True,
                              text=True).stdout.strip()
        if kind not in ("tmpfs", "ramfs"):
            return tmp
        kinds.append(kind)
        tmp.cleanup()
    raise unittest.SkipTest(f"no folder on a disk for the replica's files (the build folder "
                            f"and the temporary one: {', '.join(kinds) or 'not writable'})")


# A replica of known lines: each mapping's size its own, so that the test
# finds it in smaps.
FORM = [
    ("anon", f"map a 3 {5 * MIB + 4 * PAGE} rw- 0 {5 * MIB} 0 4096 -"),
    ("huge", f"map a 1 {12 * MIB} rw- 0 {MIB} {8 * MIB} 4096 -"),
    ("file read", f"map f 2 {3 * MIB + PAGE} r-- {MIB} 0 0 4096 -"),
    ("file written", f"map f 1 {2 * MIB + 3 * PAGE} rw- {512 * KIB} {256 * KIB} 0 4096 -"),
    ("shared file", f"map s 1 {4 * MIB + 5 * PAGE} rw- {MIB} {2 * MIB} 0 4096 -"),
    ("shared memory", f"map m 1 {3 * MIB + 6 * PAGE} rw- 0 {3 * MIB} 0 4096 -"),
    ("do not copy", f"map a 1 {MIB + 7 * PAGE} rw- 0 {MIB} 0 4096 dc"),
    ("wipe on fork", f"map a 1 {MIB + 9 * PAGE} rw- 0 {64 * KIB} 0 4096 wf"),
    ("guards", "map a 4 4096 --- 0 0 0 4096 -"),
    ("hugetlb", f"map h 1 {2 * MIB} rw- 0 {2 * MIB} 0 {2 * MIB} -"),
]
FORM_TEXT = "threads 7\ndescriptors 40 700 25\n" + "".join(line + "\n" for _, line in FORM)


def read_shape(pid):
    """A process's shape, as bench/shape writes it."""
    r = subprocess.run([sys.executable, str(SHAPE_TOOL), str(pid)], capture_output=True,
                       text=True, timeout=120)
    if r.returncode:
        raise AssertionError(f"bench/shape {pid}: {r.stderr}")
    return shapefile.parse(r.stdout, f"the shape of {pid}")


def fd_flags(pid, fd):
    for line in Path(f"/proc/{pid}/fdinfo/{fd}").read_text().splitlines():
        if line.startswith("flags:"):
            return int(line.split()[1], 8)
    return 0


class Holding(unittest.TestCase):
    def test_each_program_keeps_its_output_and_status(self):
        cases = [("velmit", "This is thread "), ("drassel", "This is process ")]
        files = disk_folder()
        self.addCleanup(files.cleanup)
        form = Path(files.name) / "form"
        form.write_text(f"threads 4\ndescriptors 30 60 10\nmap a 2 {4 * MIB} rw- 0 {4 * MIB} 0 "
                        f"4096 -\nmap f 1 {MIB} r-x {MIB} 0 0 4096 -\n")
        settings = [{}, {"bytes": 64 * MIB, "pages": "4k"}, {"mappings": 1000},
                    {"bytes": 8 * MIB, "pages": "huge", "mappings": 100}, {"fds": 1000},
                    {"shape": form, "files": files.name}]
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
                    held = s.get("bytes", 0) + (9 * MIB if "shape" in s else 0)
                    self.assertEqual(rep["rss_kb"], held // 1024)
                    self.assertGreaterEqual(rep["maps"], s.get("mappings", 0))
                    self.assertGreaterEqual(rep["fds"], 30 if "shape" in s else
                                            3 + s.get("fds", 0))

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

    def test_a_low_soft_limit_is_raised_with_room_to_spare(self):
        """A soft RLIMIT_NOFILE of 1024 under a higher hard one, as a user
        other than root has: the descriptors fit, and so do those the program
        and the library open once they are held."""
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard < 3000:
            self.skipTest(f"RLIMIT_NOFILE's hard limit is {hard}")

        def low():
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
        for program in ("drassel", "drassel-forkserver", "velmit"):
            with self.subTest(program=program):
                r, reports = run(program, low, fds=2000)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertEqual(len(r.stdout.splitlines()), UNITS)
                self.assertGreaterEqual(reports[0]["fds"], 2003)

    def test_a_replica_as_the_kernel_shows_it(self):
        huge = "[never]" not in THP.read_text()
        free = int(next(line.split()[1] for line in Path("/proc/meminfo").read_text()
                        .splitlines() if line.startswith("HugePages_Free:")))
        with disk_folder() as files, tempfile.TemporaryDirectory() as tmp:
            disk = os.stat(files).st_dev
            form = Path(tmp) / "form"
            form.write_text(FORM_TEXT)
            with Hosted(tmp) as plain, Hosted(tmp, BALLAST_SHAPE=str(form),
                                                BALLAST_FILES=files) as held:
                if not held.ready:
                    self.fail(f"the host never got ready: {held.end()}")
                mine, theirs = smaps_entries(held.pid), smaps_entries(plain.pid)
                status = Path(f"/proc/{held.pid}/status").read_text()
                fds, close_on_exec = fd_table(held.pid)
            status_code, errors, reports = held.end()
        self.assertEqual((status_code, errors), (0, ""))
        self.assertEqual(len(reports), 1)
        disk_dev = f"{os.major(disk):02x}:{os.minor(disk):02x}"

        def of_size(size, perms=None):
            return [e for e in mine if e["size"] == size and (perms is None or
                                                             e["perms"] == perms)]
        expect = {
            # name: (size, perms, count, Rss, Anonymous, more checks)
            "anon": (5 * MIB + 4 * PAGE, "rw-p", 3, 5 * MIB, 5 * MIB),
            "huge": (12 * MIB, "rw-p", 1, 9 * MIB, 9 * MIB),
            "file read": (3 * MIB + PAGE, "r--p", 2, MIB, 0),
            "file written": (2 * MIB + 3 * PAGE, "rw-p", 1, 768 * KIB, 256 * KIB),
            "shared file": (4 * MIB + 5 * PAGE, "rw-s", 1, 3 * MIB, 0),
            "shared memory": (3 * MIB + 6 * PAGE, "rw-s", 1, 3 * MIB, 0),
            "do not copy": (MIB + 7 * PAGE, "rw-p", 1, MIB, MIB),
            "wipe on fork": (MIB + 9 * PAGE, "rw-p", 1, 64 * KIB, 64 * KIB),
        }
        for name, (size, perms, count, rss, anon) in expect.items():
            with self.subTest(name):
                found = of_size(size, perms)
                self.assertEqual(len(found), count, "not as many mappings, or merged")
                for e in found:
                    self.assertEqual((e["Rss"] * KIB, e["Anonymous"] * KIB), (rss, anon))
                    if name.startswith(("file", "shared file")):
                        self.assertNotEqual(e["inode"], 0)
                        self.assertEqual(e["dev"], disk_dev, "not a file of its own on the disk")
                    elif name != "shared memory":
                        self.assertEqual(e["inode"], 0)
                    if name == "huge":
                        self.assertGreaterEqual(e["AnonHugePages"] * KIB,
                                                0.9 * 8 * MIB if huge else 0)
                        self.assertLessEqual(e["AnonHugePages"] * KIB, 8 * MIB,
                                             "its 4 KiB part folded into huge pages")
                    elif name != "shared memory":
                        self.assertEqual(e["AnonHugePages"], 0)
                    self.assertEqual("dc" in e["flags"], name == "do not copy")
                    self.assertEqual("wf" in e["flags"], name == "wipe on fork")
        with self.subTest("guards: one-page mappings that hold nothing, unmerged"):
            guards = [e for e in theirs if e["size"] == PAGE and e["perms"] == "---p"]
            self.assertEqual(len(of_size(PAGE, "---p")) - len(guards), 4)
        with self.subTest("hugetlb: held where pages are reserved, else said left out"):
            hugetlb = [e for e in mine if "ht" in e["flags"]]
            if free:
                self.assertEqual([e["Private_Hugetlb"] * KIB for e in hugetlb], [2 * MIB])
                self.assertEqual(reports[0]["left_kb"], 0)
            else:
                self.assertEqual(hugetlb, [])
                self.assertEqual(reports[0]["left_kb"], 2 * MIB // KIB)
        with self.subTest("the report line: the replica's resident memory"):
            rss = sum(c * r for _, c, r, _ in ((s, c, r, a) for s, _, c, r, a in expect.values()))
            self.assertEqual(reports[0]["rss_kb"] * KIB, rss)
            self.assertEqual(reports[0]["hugetlb_kb"] * KIB, 2 * MIB if free else 0)
        with self.subTest("threads and descriptors"):
            self.assertIn("\nThreads:\t7\n", status)
            self.assertEqual((len(fds), max(fds), close_on_exec), (40, 700, 25))
            self.assertEqual(reports[0]["fds"], 40)

    def test_a_real_process_replicated_group_by_group(self):
        # A real interpreter's shape, read by bench/shape, held by the library
        # in a host, and read back: the host holds what the interpreter did.
        with disk_folder() as files, tempfile.TemporaryDirectory() as tmp:
            os.chmod(tmp, 0o755)
            with e2e_shape.Subject(tmp, "known") as subject:
                original = read_shape(subject.pid)
            form = Path(tmp) / "form"
            form.write_text(replica.form(original))
            with Hosted(tmp) as plain, Hosted(tmp, **replica.environment(form, files)) as held:
                if not held.ready:
                    self.fail(f"the host never got ready: {held.end()}")
                bare, copy = read_shape(plain.pid), read_shape(held.pid)
            self.assertEqual(held.end()[:2], (0, ""))
        # The host's own mappings are in both; beyond the original's, the copy
        # has the library's own (its code and data, its threads' stacks, the
        # heap their start makes), and no second vdso.
        mapped_more = {"private_anonymous_4k": 2, "private_file_clean": 5,
                       "private_file_written": 5}
        for name in shapefile.GROUP_PAGES:
            if name == "other":
                continue
            with self.subTest(group=name):
                want, got, base = (getattr(x.groups, name) for x in (original, copy, bare))
                more = got.mappings - base.mappings - want.mappings
                self.assertGreaterEqual(more, 0)
                self.assertLessEqual(more, mapped_more.get(name, 0))
                self.assertLessEqual(abs(got.bytes - base.bytes - want.bytes),
                                     MIB if name in mapped_more else
                                     0.1 * want.bytes if name == "private_anonymous_huge"
                                     else 0)
        for name in ("do_not_copy", "wipe_on_fork"):
            with self.subTest(group=name):
                self.assertEqual(getattr(copy.groups, name), getattr(original.groups, name))
        self.assertEqual(copy.threads, original.threads)
        self.assertEqual(copy.descriptors, original.descriptors)

    def test_a_replica_refused_in_one_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            form, bad = Path(tmp) / "form", Path(tmp) / "bad"
            form.write_text(FORM_TEXT)
            bad.write_text("threads 2\nmap q 1 4096 rw- 0 0 0 4096 -\n")
            memory = Path("/dev/shm")
            cases = [("no folder for its files", {"BALLAST_SHAPE": form},
                      "BALLAST_SHAPE has file mappings, and BALLAST_FILES names no folder "
                      "for them"),
                     ("a line it cannot read", {"BALLAST_SHAPE": bad},
                      "BALLAST_SHAPE holds a line this library cannot read"),
                     ("no such file", {"BALLAST_SHAPE": Path(tmp) / "none"},
                      "opening BALLAST_SHAPE failed")]
            if subprocess.run(["stat", "-f", "-c", "%T", str(memory)], capture_output=True,
                              text=True).stdout.strip() == "tmpfs":
                cases.append(("its files in memory", {"BALLAST_SHAPE": form,
                                                      "BALLAST_FILES": memory},
                              "BALLAST_FILES is in memory (tmpfs), not on a disk"))
            for what, settings, words in cases:
                with self.subTest(what):
                    env = dict(os.environ, LD_PRELOAD=str(BUILD / "libballast.so"),
                               BALLAST_REPORT=str(Path(tmp) / "r"),
                               **{k: str(v) for k, v in settings.items()})
                    r = subprocess.run([str(BUILD / "drassel")], env=env, capture_output=True,
                                       text=True)
                    self.assertEqual((r.returncode, r.stdout), (125, ""))
                    self.assertEqual(r.stderr, f"ballast: {words}\n")

    def test_it_acts_in_the_first_process_only(self):
        # A program that execs another passes the environment on: the library
        # takes itself and its settings out of it, so that no unit loads it.
        with tempfile.TemporaryDirectory() as tmp:
            report = Path(tmp) / "report"
            form = Path(tmp) / "form"
            form.write_text("threads 3\ndescriptors 20 40 5\n"
                            f"map a 1 {MIB} rw- 0 {MIB} 0 4096 -\n")
            env = dict(os.environ, LD_PRELOAD=str(BUILD / "libballast.so"),
                       BALLAST_REPORT=str(report), BALLAST_BYTES=str(MIB), BALLAST_FDS="10",
                       BALLAST_SHAPE=str(form), BALLAST_FILES=tmp)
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


class Writing(unittest.TestCase):
    """libballast-writes, preloaded after ballast as a --writes scan does."""

    def run_writing(self, program, writes, held=4 * MIB):
        with tempfile.TemporaryDirectory() as tmp:
            report = Path(tmp) / "report"
            env = dict(os.environ, BALLAST_REPORT=str(report), BALLAST_BYTES=str(held),
                       BALLAST_PAGES="4k", BALLAST_WRITES=str(writes),
                       LD_PRELOAD=f"{BUILD / 'libballast.so'} {BUILD / 'libballast-writes.so'}")
            r = subprocess.run([str(BUILD / program)], env=env, capture_output=True, text=True,
                               timeout=120)
            lines = report.read_text().splitlines() if report.exists() else []
        return r, [{k: int(v) for k, v in (p.split("=") for p in line.split())}
                   for line in lines]

    def test_each_way_pays_what_its_child_shares(self):
        # A page the parent writes after a fork faults in the parent, each
        # written page of each unit; a thread, a shared clone, a spawn and a
        # fork server's unit write-protect nothing of it, so its writes add
        # no fault. Beside the same program writing nothing, which waits the same.
        pages = MIB // PAGE
        for program, forked in (("velmit", False), ("drassel", True), ("drassel-exec", True),
                                ("drassel-spawn", False), ("drassel-shared", False),
                                ("drassel-forkserver", False)):
            with self.subTest(program=program):
                faults = []
                for writes in (0, MIB):
                    r, reports = self.run_writing(program, writes)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stderr, "")
                    lines = r.stdout.splitlines()
                    self.assertEqual(len(lines), UNITS)
                    self.assertEqual(len(set(lines)), UNITS)
                    self.assertEqual(len(reports), 1)
                    faults.append(reports[0]["minflt"])
                # The rest of a run's faults go as its children are scheduled,
                # by a few a unit: a tenth of the pages written stands apart.
                added, written = faults[1] - faults[0], UNITS * pages
                if forked:
                    self.assertGreaterEqual(added, written * 0.9)
                else:
                    self.assertLess(abs(added), written * 0.1)

    def test_more_than_is_held_is_refused_in_one_line(self):
        r, reports = self.run_writing("drassel", 8 * MIB)
        self.assertEqual((r.returncode, r.stdout, reports), (125, "", []))
        self.assertEqual(r.stderr, "ballast-writes: BALLAST_WRITES asks for more than "
                         "ballast holds\n")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    BUILD, UNITS = Path(sys.argv[1]).resolve(), int(sys.argv[2])
    sys.argv[1:3] = []
    unittest.main(verbosity=2)
