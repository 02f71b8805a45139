"""bench/shape on real processes: one made with known groups read back group
by group, with nothing of its paths or names in the file, and the processes
it cannot read refused in one line."""

import json
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from bench.like import shapefile
from bench.tests.harness import command, scratch

PAGE, MIB = 4096, 1 << 20
NOBODY = 65534
THP = Path("/sys/kernel/mm/transparent_hugepage/enabled")
SECRET = "envvalue-9f2c61"  # in the subject's environment, never in its shape

# Each region's size is its own, so that the test can find its mapping.
ANON_4K = 24 * MIB + 3 * PAGE
ANON_HUGE = 40 * MIB
FILE_READ = 12 * MIB + 2 * PAGE
FILE_WRITTEN, WRITTEN = 8 * MIB + 5 * PAGE, 3 * MIB
SHARED_FILE = 16 * MIB + PAGE
SHARED_MEMORY = 6 * MIB + PAGE
DONTFORK = 2 * MIB + 7 * PAGE
WIPEONFORK = 1 * MIB + 9 * PAGE

SUBJECT = f"""
import ctypes, mmap, os, sys, threading
libc = ctypes.CDLL(None, use_errno=True)
libc.prctl(15, b"shapesubject", 0, 0, 0)  # PR_SET_NAME
folder, mode = sys.argv[1], sys.argv[2]
stop = threading.Event()
for _ in range(5):
    threading.Thread(target=stop.wait, daemon=True).start()
held = []

def region(size, advice=(), fd=-1, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS,
           prot=mmap.PROT_READ | mmap.PROT_WRITE, read=0, write=0):
    m = mmap.mmap(fd, size, flags=flags, prot=prot)
    if fd != -1:
        os.close(fd)  # the mmap module keeps a descriptor of its own, close-on-exec
    for a in advice:
        m.madvise(a)
    for i in range(0, read, {PAGE}):
        m[i]
    for i in range(0, write, {PAGE}):
        m[i] = 1
    held.append(m)

def file(name, size):
    fd = os.open(os.path.join(folder, name), os.O_RDWR | os.O_CREAT, 0o600)
    os.ftruncate(fd, size)
    return fd

if mode == "known":
    region({ANON_4K}, [mmap.MADV_NOHUGEPAGE], write={ANON_4K})
    if "[never]" not in open("{THP}").read():
        region({ANON_HUGE}, [mmap.MADV_HUGEPAGE], write={ANON_HUGE})
    region({FILE_READ}, fd=file("read", {FILE_READ}), flags=mmap.MAP_PRIVATE,
           prot=mmap.PROT_READ, read={FILE_READ})
    region({FILE_WRITTEN}, fd=file("written", {FILE_WRITTEN}), flags=mmap.MAP_PRIVATE,
           read={FILE_WRITTEN}, write={WRITTEN})
    region({SHARED_FILE}, fd=file("shared", {SHARED_FILE}), flags=mmap.MAP_SHARED,
           write={SHARED_FILE})
    region({SHARED_MEMORY}, flags=mmap.MAP_SHARED | mmap.MAP_ANONYMOUS, write={SHARED_MEMORY})
    region({DONTFORK}, [mmap.MADV_NOHUGEPAGE, mmap.MADV_DONTFORK], write={DONTFORK})
    # 18: MADV_WIPEONFORK, which the mmap module does not name.
    region({WIPEONFORK}, [mmap.MADV_NOHUGEPAGE, 18], write={WIPEONFORK})
    fds = [os.open("/dev/null", os.O_RDONLY) for _ in range(20)]  # close-on-exec, as Python opens
    for fd in fds[:8]:
        os.set_inheritable(fd, True)
    os.dup2(fds[-1], 900, inheritable=False)
elif mode == "undumpable":
    libc.prctl(4, 0, 0, 0, 0)  # PR_SET_DUMPABLE
print("ready", flush=True)
sys.stdin.read()
"""


class Subject:
    """The subject running in a folder of its own until the block ends;
    user, another uid to run it as."""

    def __init__(self, folder, mode, user=None):
        script = Path(folder) / "shape-subject.py"
        script.write_text(SUBJECT)

        def become():
            if user is not None:
                os.setgroups([])
                os.setgid(user)
                os.setuid(user)
        python = "/usr/bin/python3" if user is not None else sys.executable
        self.proc = subprocess.Popen([python, str(script), str(folder), mode],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=dict(os.environ, SHAPE_TEST=SECRET), preexec_fn=become)
        if self.proc.stdout.readline() != "ready\n":
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the subject never got ready")
        self.pid = self.proc.pid

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        self.proc.stdout.close()


def shape(pid, *args, user=None):
    return command("shape", pid, *args, build=False, user=user, timeout=120)


def of_size(res, size):
    found = [m for m in res["mappings"] if m["size"] == size]
    assert len(found) == 1, f"{len(found)} mappings of {size} bytes"
    return found[0]


def on_memory_fs(folder):
    """Whether files in folder are memory (tmpfs): a shared mapping of one is shared memory."""
    r = subprocess.run(["stat", "-f", "-c", "%T", str(folder)], capture_output=True, text=True)
    return r.stdout.strip() in ("tmpfs", "ramfs")


class Known(unittest.TestCase):
    def test_a_process_of_known_groups_read_back_group_by_group(self):
        huge = "[never]" not in THP.read_text()
        with scratch() as tmp:
            folder = Path(tmp) / "subject-data"
            folder.mkdir()
            with Subject(folder, "bare") as bare:
                r = shape(bare.pid)
                self.assertEqual(r.returncode, 0, r.stderr)
                base = json.loads(r.stdout)
            out = Path(tmp) / "known.json"
            with Subject(folder, "known") as known:
                r = shape(known.pid, "--out", out)
                self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr, "")
            self.assertRegex(r.stdout, rf"^process {known.pid}: .* resident in \d+ mappings: "
                             r".*; 6 threads, \d+ open descriptors \(highest 900, \d+ "
                             r"close-on-exec\); smaps read in [\d.]+ m?s; the shape in ")
            text = out.read_text()
            res = json.loads(text)

            with self.subTest("nothing of its paths or names"):
                for word in (tmp, "subject", "shapesubject", "python", SECRET, "dev/null",
                             "/usr/", ".so"):
                    self.assertNotIn(word, text)
                self.assertIn("No path, name, command line or environment", res["note"])

            with self.subTest("each region its own mapping, of its kind and pages"):
                self.assertEqual(of_size(res, ANON_4K), {
                    "count": 1, "kind": "anonymous", "perms": "rw-", "size": ANON_4K,
                    "pages": {"4k": ANON_4K}})
                if huge:
                    m = of_size(res, ANON_HUGE)
                    self.assertEqual(m["kind"], "anonymous")
                    self.assertEqual(sum(m["pages"].values()), ANON_HUGE)
                    self.assertGreaterEqual(m["pages"].get("huge", 0), ANON_HUGE // 2,
                                            "the kernel gave few huge pages")
                self.assertEqual(of_size(res, FILE_READ), {
                    "count": 1, "kind": "file", "perms": "r--", "size": FILE_READ,
                    "pages": {"read": FILE_READ}})
                self.assertEqual(of_size(res, FILE_WRITTEN), {
                    "count": 1, "kind": "file", "perms": "rw-", "size": FILE_WRITTEN,
                    "pages": {"read": FILE_WRITTEN - WRITTEN, "written": WRITTEN}})
                m = of_size(res, SHARED_FILE)
                self.assertEqual(m["kind"], "shared-memory" if on_memory_fs(folder)
                                 else "shared-file")
                # Written, but the kernel may have written it back since: clean then.
                self.assertEqual(sum(m["pages"].values()), SHARED_FILE)
                self.assertEqual(of_size(res, SHARED_MEMORY), {
                    "count": 1, "kind": "shared-memory", "perms": "rw-", "size": SHARED_MEMORY,
                    "pages": {"written": SHARED_MEMORY}})
                self.assertEqual(of_size(res, DONTFORK)["flags"], ["dc"])
                self.assertEqual(of_size(res, WIPEONFORK)["flags"], ["wf"])

            with self.subTest("the groups: what the regions add to a bare interpreter's"):
                g, b = res["groups"], base["groups"]

                def added(name):
                    return (g[name]["mappings"] - b[name]["mappings"],
                            g[name]["bytes"] - b[name]["bytes"])
                huge_bytes = of_size(res, ANON_HUGE)["pages"].get("huge", 0) if huge else 0
                # The interpreter's own heap and libraries move a little between
                # two runs, its arenas' mappings by a few; the regions are megabytes.
                slack = 512 * 1024
                expect = {
                    "private_anonymous_4k": (None, ANON_4K + DONTFORK + WIPEONFORK
                                             + (ANON_HUGE if huge else 0) - huge_bytes),
                    "private_anonymous_huge": (int(huge_bytes > 0), huge_bytes),
                    "private_file_clean": (2, FILE_READ + FILE_WRITTEN - WRITTEN),
                    "private_file_written": (1, WRITTEN),
                    "shared": (2, SHARED_FILE + SHARED_MEMORY),
                    "do_not_copy": (1, DONTFORK),
                    "wipe_on_fork": (1, WIPEONFORK),
                    "hugetlb": (0, 0),
                }
                for name, (maps, size) in expect.items():
                    with self.subTest(group=name):
                        got_maps, got_bytes = added(name)
                        if maps is not None:
                            self.assertEqual(got_maps, maps, name)
                        self.assertLessEqual(abs(got_bytes - size), slack, name)
                resident = sum(g[n]["bytes"] for n in shapefile.RESIDENT_GROUPS)
                self.assertEqual(res["totals"]["resident"], resident)
                self.assertEqual(res["totals"]["mappings"],
                                 sum(m["count"] for m in res["mappings"]))

            with self.subTest("threads and descriptors"):
                self.assertEqual(res["threads"], 6)
                d, db = res["descriptors"], base["descriptors"]
                self.assertEqual(d["highest"], 900)
                # 20 and the one at 900, and the mmap module's of each file mapped.
                self.assertEqual(d["open"] - db["open"], 21 + 3)
                self.assertEqual(d["close_on_exec"] - db["close_on_exec"], 13 + 3)

            with self.subTest("the file reads back, its digest its own"):
                self.assertEqual(shapefile.load(out).digest, res["digest"])
                res["groups"]["shared"]["bytes"] += PAGE
                changed = Path(tmp) / "changed.json"
                changed.write_text(json.dumps(res))
                with self.assertRaisesRegex(shapefile.files.Invalid, "sums of the file's own"):
                    shapefile.load(changed)

    def test_stdout_and_out(self):
        with scratch() as tmp, Subject(tmp, "bare") as bare:
            cases = [
                ("to stdout", [], 0, None),
                ("over a shape written before", ["--out", Path(tmp) / "again.json"], 0, None),
                ("a folder", ["--out", tmp], 2, "is a folder: give a file"),
                ("a file of the user's", ["--out", Path(tmp) / "shape-subject.py"], 2,
                 "exists and is not a shape: give another file"),
                ("no such folder", ["--out", Path(tmp) / "none" / "s.json"], 2, "no folder"),
            ]
            shape(bare.pid, "--out", Path(tmp) / "again.json")
            for what, args, status, words in cases:
                with self.subTest(what):
                    r = shape(bare.pid, *args)
                    self.assertEqual(r.returncode, status, r.stderr)
                    if words:
                        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                        self.assertIn(words, r.stderr)
                        self.assertEqual(r.stdout, "")
                    elif not args:
                        self.assertEqual(json.loads(r.stdout)["read"]["pid"], bare.pid)
                        self.assertRegex(r.stderr, rf"^shape: process {bare.pid}: [^\n]*\n$")
            self.assertEqual((Path(tmp) / "shape-subject.py").read_text(), SUBJECT)
            with open("/dev/full", "w") as full:
                r = subprocess.run([sys.executable, str(Path(__file__).parents[1] / "shape"),
                                    str(bare.pid)], stdout=full, stderr=subprocess.PIPE,
                                   text=True)
            self.assertEqual(r.returncode, 1)
            self.assertRegex(r.stderr, r"^shape: the shape could not be written to stdout: "
                             r"No space left on device\n$")


def statuses():
    """(pid, status text) of every process still there when read."""
    for p in Path("/proc").glob("[0-9]*"):
        try:
            yield p.name, (p / "status").read_text()
        except OSError:
            continue


class Refused(unittest.TestCase):
    """Each process bench/shape cannot read: one line naming why, status 2."""

    def assertRefused(self, r, words):
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        self.assertRegex(r.stderr, rf"^shape: {words}")

    def test_a_process_that_is_gone_or_ended(self):
        done = subprocess.Popen(["true"])
        done.wait()
        zombie = subprocess.Popen(["true"])
        try:
            while not Path(f"/proc/{zombie.pid}/status").read_text().count("State:\tZ"):
                os.sched_yield()
            for what, pid, words in [
                    ("gone", done.pid, f"no process {done.pid}$"),
                    ("ended, not reaped", zombie.pid,
                     f"process {zombie.pid} has ended and not yet been reaped"),
                    ("not a process id", "12ab", "argument PID: not a process id: '12ab'"),
                    ("zero", "0", "argument PID: not a process id: '0'")]:
                with self.subTest(what):
                    self.assertRefused(shape(pid), words)
        finally:
            zombie.wait()

    def test_another_users_process(self):
        if os.geteuid() == 0:
            # As nobody, against a process of root's own.
            with scratch() as tmp, Subject(tmp, "bare") as theirs:
                self.assertRefused(shape(theirs.pid, user=NOBODY),
                                   f"cannot read process {theirs.pid}: it runs as uid 0 and "
                                   f"this as uid {NOBODY}, without CAP_SYS_PTRACE")
            return
        others = [pid for pid, status in statuses()
                  if "VmSize" in status and f"Uid:\t{os.geteuid()}\t" not in status]
        if not others:
            self.skipTest("no process of another user to try")
        self.assertRefused(shape(others[0]), f"cannot read process {others[0]}: it runs as uid")

    def test_a_process_not_dumpable(self):
        # Its own user may not read it: as root, both run as nobody.
        user = NOBODY if os.geteuid() == 0 else None
        with tempfile.TemporaryDirectory() as tmp:
            os.chmod(tmp, 0o755)
            with Subject(tmp, "undumpable", user=user) as subject:
                self.assertRefused(shape(subject.pid, user=user),
                                   f"cannot read process {subject.pid}: it is not dumpable")


if __name__ == "__main__":
    unittest.main()
