"""A command run on a terminal of a given width, and what its screen showed.

The command runs under script(1) in a pseudo-terminal set to COLS columns;
what it wrote is replayed on a small terminal model (printing, carriage
return, line feed, erase to the end of the line, a line that wraps at the
last column), so that a test sees the rows a person saw, and how many
rows held a progress line at once.
"""

import re
import shlex
import subprocess

CSI = re.compile(r"\x1b\[([0-9;?]*)([@-~])")


def run(cmd, cols, rows=40, timeout=900, env=None):
    """Runs cmd (a list) on a terminal of cols columns; its output as written
    (stdout and stderr both reach the terminal) and its status."""
    inner = f"stty cols {cols} rows {rows}; exec {shlex.join(map(str, cmd))}"
    r = subprocess.run(["script", "-qfec", inner, "/dev/null"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                       env=env)
    return r.stdout.decode("utf-8", errors="replace"), r.returncode


class Screen:
    """The rows a terminal of cols columns holds after text, scrolled-off
    rows kept; and, after each write, the most rows that matched at once."""

    def __init__(self, cols):
        self.cols, self.rows, self.row, self.col = cols, [[]], 0, 0
        self.wrapped = set()  # rows a line ran on into from the one above

    def put(self, ch):
        if self.col >= self.cols:  # the wrap a full row waits for
            self.newline()
            self.wrapped.add(self.row)
        line = self.rows[self.row]
        line.extend(" " * (self.col - len(line)))
        if self.col < len(line):
            line[self.col] = ch
        else:
            line.append(ch)
        self.col += 1

    def newline(self):
        self.row += 1
        self.col = 0
        if self.row == len(self.rows):
            self.rows.append([])

    def feed(self, text, watch=None):
        """Replays text; watch: a pattern, whose most rows at once this returns."""
        most = 0
        i = 0
        while i < len(text):
            ch = text[i]
            m = CSI.match(text, i) if ch == "\x1b" else None
            if m:
                if m.group(2) == "K":
                    del self.rows[self.row][self.col:]
                i = m.end()
                continue
            if ch == "\r":
                self.col = 0
            elif ch == "\n":
                self.newline()
            elif ch == "\b":
                self.col = max(self.col - 1, 0)
            elif ch >= " ":
                self.put(ch)
            i += 1
            if watch is not None and ch in "\r\n":
                most = max(most, sum(bool(re.search(watch, r)) for r in self.lines()))
        return most

    def lines(self):
        return ["".join(r).rstrip() for r in self.rows]

    def logical(self):
        """The lines as written, each with the rows it wrapped onto."""
        out = []
        for i, text in enumerate(self.lines()):
            if i in self.wrapped and out:
                out[-1].append(text)
            else:
                out.append([text])
        return out
