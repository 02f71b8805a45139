"""What the commands write on the terminal: the answer on stdout, and on
stderr complaints and one line of progress, redrawn in place on a terminal
and cut to its width; each line one line, whatever it holds."""

import math
import os
import sys
import time

from .text import visible

ERASE = "\r\x1b[K"


def width(stream):
    """A terminal's columns, read now (it may have been resized); None where
    the stream is not a terminal."""
    try:
        return os.get_terminal_size(stream.fileno()).columns if stream.isatty() else None
    except (OSError, ValueError, AttributeError):
        return None


def answer_width():
    """The columns the answer has on stdout: None into a pipe or a file."""
    return width(sys.stdout)


def redrawn(stream):
    """Whether a line can be redrawn in place on stream: a terminal that
    reads control sequences, which TERM=dumb says it does not."""
    return stream.isatty() and os.environ.get("TERM") != "dumb"


class Status:
    """One line of progress on stderr that updates in place on a terminal;
    elsewhere (a dumb terminal too) a plain line at most every few seconds,
    and none with quiet."""

    EVERY_S = 5.0
    shown = None  # the Status whose line is on the screen now

    def __init__(self, stream=None, quiet=False):
        self.stream, self.quiet = stream or sys.stderr, quiet
        self.tty = redrawn(self.stream)
        self.last = -math.inf

    def update(self, text, force=False):
        """text: the line, or a function that makes it to fit a width (None
        for any)."""
        if self.quiet:
            return
        make = text if callable(text) else (lambda room: text)
        if self.tty:
            # Short of the last column, so that the line never wraps: a
            # wrapped line's first row would stay on the screen.
            cols = width(self.stream)
            room = max(cols - 1, 1) if cols else None
            self.stream.write(ERASE + visible(make(room))[:room])
            Status.shown = self
        else:
            now = time.monotonic()
            if not force and now - self.last < self.EVERY_S:
                return
            self.last = now
            self.stream.write(visible(make(None)) + "\n")
        self.stream.flush()

    def erase(self):
        """Takes the line off the screen, for other lines or the end."""
        if Status.shown is self:
            self.stream.write(ERASE)
            self.stream.flush()
            Status.shown = None

    def done(self):
        self.erase()


def clear():
    """Takes any progress line off the screen before other text is written."""
    if Status.shown is not None:
        Status.shown.erase()


def say(*lines):
    """Lines on stdout, each one line, whatever a results file held."""
    clear()
    print(*map(visible, lines), sep="\n", flush=True)


def note(*lines):
    """Lines on stderr beside the answer: what the run is doing or met, never
    its figures, which a pipe from stdout must get alone."""
    clear()
    sys.stderr.write("".join(f"{visible(line)}\n" for line in lines))
    sys.stderr.flush()


def complain(prog, text):
    """One line on stderr naming the command: a path or name in it shown with
    its control characters escaped, so that it stays one line."""
    note(f"{prog}: {text}")
