"""--like's pieces that need no run: the shape in words, the option a
fleet rewrites to name the shape file it ships to every host, and a
process read at its exit."""

import subprocess
import sys
import unittest
from pathlib import Path

from bench.commands import fleet, shape as shape_command
from bench.kit.tools import Refusal
from bench.like import at, proc
from bench.tests.test_shape import made

# Touches this much and, told to, exits: its teardown takes a while.
EXITING = """
import mmap, os, sys
m = mmap.mmap(-1, int(sys.argv[1]))
m.madvise(mmap.MADV_NOHUGEPAGE)
for i in range(0, len(m), 4096):
    m[i] = 1
print("ready", flush=True)
sys.stdin.read()
os._exit(0)
"""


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

    def test_server_like_names_its_own_shipped_file_and_leaves_like_alone(self):
        cases = [(["--server-like", "1234", "--like", "a.json"],
                  ["--server-like", "SERVER_LIKE.json", "--like", "a.json"]),
                 (["--server-like=b.json"], ["--server-like", "SERVER_LIKE.json"]),
                 (["--serv", "1234"], ["--server-like", "SERVER_LIKE.json"]),
                 (["--like", "a.json"], ["--like", "a.json"])]
        for given, want in cases:
            with self.subTest(given=given):
                self.assertEqual(fleet.with_like(given, "SERVER_LIKE.json", "--server-like"),
                                 want)
        # Each option's own file, whichever comes first.
        both = fleet.with_like(fleet.with_like(cases[0][0], "LIKE.json"), "SERVER_LIKE.json",
                               "--server-like")
        self.assertEqual(both, ["--server-like", "SERVER_LIKE.json", "--like", "LIKE.json"])


def exiting(pid):
    """PF_EXITING in /proc/PID/stat's flags, the ninth field."""
    text = Path(f"/proc/{pid}/stat").read_text()
    return int(text[text.rindex(")") + 2:].split()[6]) & 0x4


class Exiting(unittest.TestCase):
    def test_a_process_tearing_down_its_memory_is_exiting_not_a_kernel_thread(self):
        """Caught after it let go of its memory (no VmSize) and before it is a
        zombie: where a try misses that window, another is made."""
        seen = []
        for _ in range(40):
            child = subprocess.Popen([sys.executable, "-c", EXITING, str(1 << 30)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                self.assertEqual(child.stdout.readline(), "ready\n")
                child.stdin.close()
                while not exiting(child.pid):
                    pass
                for read in (lambda: at.read(str(child.pid), shape_command.take),
                             lambda: proc.read(child.pid)):
                    try:
                        read()
                    except Refusal as e:
                        seen.append(str(e))
            finally:
                child.wait()
                child.stdout.close()
            if any("exiting" in s or "kernel thread" in s for s in seen):
                break
        self.assertEqual([s for s in seen if "kernel thread" in s], [])
        self.assertIn(f"process {child.pid} is exiting: its memory is going or gone",
                      [s.removeprefix(f"--like {child.pid}: ") for s in seen])


if __name__ == "__main__":
    unittest.main()
