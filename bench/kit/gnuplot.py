"""gnuplot as the charts use it: one SVG chart a run of it, wide for a
desktop or narrow for a phone, and the pieces of its scripts.

No path and no outside text ever reaches gnuplot as a command: it draws
into a fixed name in a scratch folder of its own, and every label (a host
name, a configuration) goes in as a single-quoted string, which gnuplot
takes as it stands, with its quotes doubled and control characters gone;
data blocks hold numbers only.
"""

import math
import re
import signal
import subprocess
import tempfile
import xml.etree.ElementTree as ET
from dataclasses import dataclass
from pathlib import Path

from .stops import deferred
from .text import wrapped
from .tools import Failure

CHART = "chart.svg"


@dataclass(frozen=True)
class Layout:
    width: int
    narrow: bool = False

    def height(self, wide_height):
        return round(wide_height * (0.85 if self.narrow else 1.0))


# A phone's chart is drawn near the width it is shown at, so that its text
# stays as large as it was drawn: 12 px of 380 on a 390 px screen.
WIDE, NARROW = Layout(820), Layout(380, narrow=True)


def quoted(text):
    """Any text as a gnuplot string that can only ever be that text."""
    return "'" + re.sub(r"[\x00-\x1f\x7f]+", " ", str(text)).replace("'", "''") + "'"


def terminal(layout, height, font=12, width=None):
    """The SVG terminal; height is a wide chart's, and narrow ones are lower."""
    return (f"set terminal svg size {width or layout.width},{layout.height(height)} dynamic "
            f"noenhanced font 'sans,{font}' background '#ffffff'\n"
            f"set encoding utf8\nset output '{CHART}'\nset grid lc '#e4e4e4'\n")


def gnuplot(script):
    """Runs a script that draws one chart; returns the chart's SVG text."""
    with tempfile.TemporaryDirectory(prefix="chart-") as tmp:
        p = None
        try:
            # Started whole, or not at all, under a stop: one that came as
            # it started would leave it running with no one to end it. In a
            # group of its own, only the command decides when it ends.
            with deferred() as before:
                p = subprocess.Popen(
                    ["gnuplot"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, cwd=tmp, text=True, process_group=0,
                    preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_SETMASK, before))
            _, err = p.communicate(script, timeout=120)
        except (OSError, subprocess.TimeoutExpired) as e:
            raise Failure(f"gnuplot: {getattr(e, 'strerror', None) or e}") from None
        finally:
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        said = [line.strip() for line in err.splitlines() if line.strip()]
        if p.returncode:
            raise Failure(f"gnuplot: {said[-1] if said else f'status {p.returncode}'}")
        try:
            svg = (Path(tmp) / CHART).read_text()
            if not ET.fromstring(svg).tag.endswith("svg"):
                raise ValueError("not SVG")
        except (OSError, UnicodeDecodeError, ET.ParseError, ValueError):
            # gnuplot ends with 0 even when its file was cut short (a full disk).
            raise Failure("gnuplot wrote no whole SVG file") from None
        return svg


def block(name, rows):
    """A data block of numbers only: text never goes into one, nor into its
    name, which is made from indexes (a program's name may hold a '.', which
    ends a gnuplot name, or differ from another's by a '-' alone)."""
    if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
        raise ValueError(f"not a gnuplot data block's name: {name!r}")
    return f"${name} << EOD\n" + "".join(" ".join(f"{v:.6g}" for v in r) + "\n"
                                         for r in rows) + "EOD\n"


def joined(lines):
    """Lines as one gnuplot string expression, each quoted as it stands."""
    return '."\\n".'.join(quoted(line) for line in lines)


def title(text, layout):
    """set title with a title that fits the chart's width."""
    lines = wrapped(text, 44 if layout.narrow else 100)
    # Through a variable: set title takes a string, not an expression.
    return "heading = " + joined(lines) + "\nset title heading\n"


def ticks(labels):
    return "(" + ", ".join(f"{quoted(t)} {v:.6g}" for t, v in labels) + ")"


def nice_ticks(low, high):
    """1, 2 and 5 times powers of ten from low to high, ends included."""
    out = []
    for e in range(math.floor(math.log10(low)) - 1, math.ceil(math.log10(high)) + 1):
        for m in (1, 2, 5):
            v = m * 10 ** e
            if low <= v <= high:
                out.append(v)
    return out


def room_above(top):
    """A linear axis's top from 0: the first step of a 1, 2 or 5 (some five
    to the axis) clear above the highest point or interval, which
    autoscaling would set on the frame itself."""
    if top <= 0:
        return 1
    clear = top * 1.08
    step = max(v for v in nice_ticks(clear / 50, clear) if v <= clear / 5)
    return float(f"{math.ceil(clear / step - 1e-9) * step:.6g}")


CHAR_PX = 7.5  # a tick label's character, at the charts' 12 px font, wide enough


def spaced_ticks(low, high, room):
    """Ticks of a log axis from low to high whose labels, across room px,
    stand apart: 1, 2 and 5 a decade where they fit, else fewer, down to
    every few decades."""
    span = math.log10(high) - math.log10(low)

    def apart(values):
        at = [(math.log10(v) - math.log10(low)) / span * room for v in values]
        half = [len(tick_text(v)) * CHAR_PX / 2 for v in values]
        return all(b - a > ha + hb + CHAR_PX for a, b, ha, hb in zip(at, at[1:], half, half[1:]))
    every = nice_ticks(low, high)
    tries = [every, [v for v in every if f"{v:e}"[0] in "15"],
             [v for v in every if f"{v:e}"[0] == "1"]]
    ones = tries[-1]
    tries += [ones[k::step] for step in (2, 3, 5) for k in range(step)]
    return next((t for t in tries if len(t) >= 2 and apart(t)), ones[:1] or every[:1])


def tick_text(v):
    return f"{v:g}" if v < 1e5 else f"{v:.0e}"


def log_ticks(values):
    return ticks((tick_text(v), v) for v in values)
