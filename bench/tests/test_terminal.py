"""The progress line on a real terminal (a pseudo-terminal): redrawn in
place where the terminal reads control sequences, plain lines where it
does not."""

import os
import pty
import subprocess
import sys
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# Two updates and the end, as a run's rounds send them.
SHOW = """
from bench.kit.terminal import Status
s = Status()
s.update("round 1", force=True)
s.update("round 2", force=True)
s.done()
"""


def on_terminal(term):
    """What a process writes on its stderr, a terminal, with TERM=term."""
    leader, follower = pty.openpty()
    env = {k: v for k, v in os.environ.items() if k != "TERM"}
    if term is not None:
        env["TERM"] = term
    p = subprocess.Popen([sys.executable, "-c", SHOW], cwd=ROOT, env=env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=follower)
    os.close(follower)
    seen = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # EIO: the last writer has closed it
            break
        if not chunk:
            break
        seen += chunk
    os.close(leader)
    p.wait()
    return seen.decode()


class Progress(unittest.TestCase):
    def test_redrawn_only_where_the_terminal_reads_it(self):
        # The terminal turns each \n into \r\n on its way out.
        for term, expected in [("xterm", "\r\x1b[Kround 1\r\x1b[Kround 2\r\x1b[K"),
                               ("dumb", "round 1\r\nround 2\r\n")]:
            with self.subTest(TERM=term):
                self.assertEqual(on_terminal(term), expected)


if __name__ == "__main__":
    unittest.main()
