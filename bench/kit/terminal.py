"""What the commands write on the terminal: lines, one line of progress that
updates in place, and complaints; each line one line, whatever it holds."""

import math
import sys
import time

from .text import visible


def say(*lines):
    """Lines on stdout, each one line, whatever a results file held."""
    print(*map(visible, lines), sep="\n", flush=True)


def complain(prog, text):
    """One line on stderr naming the command: a path or name in it shown with
    its control characters escaped, so that it stays one line."""
    sys.stderr.write(f"{prog}: {visible(text)}\n")


class Status:
    """One line that updates in place on a terminal; elsewhere a plain line at
    most every few seconds, and none with quiet."""

    EVERY_S = 5.0

    def __init__(self, stream=sys.stdout, quiet=False):
        self.stream, self.quiet = stream, quiet
        self.tty = stream.isatty()
        self.shown = False
        self.last = -math.inf

    def update(self, text, force=False):
        if self.quiet:
            return
        if self.tty:
            self.stream.write("\r\x1b[K" + visible(text))
            self.shown = True
        else:
            now = time.monotonic()
            if not force and now - self.last < self.EVERY_S:
                return
            self.last = now
            self.stream.write(visible(text) + "\n")
        self.stream.flush()

    def done(self):
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()
            self.shown = False
