"""How figures, sizes and outside text are written, everywhere alike."""

import math
import re

KIB, MIB, GIB = 1 << 10, 1 << 20, 1 << 30
PAGE_NAMES = {"4k": "4 KiB pages", "huge": "huge pages"}
CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f]")
FIGURES = 3  # significant figures of every estimate written
MORE = 4     # at most this many more digits to tell an interval's ends apart
INTERVAL = "95% interval"


def decimals(x, figures=FIGURES):
    """The decimals that write x in so many significant figures; below 0 for
    tens and hundreds (1234 is 1230 to three)."""
    if x == 0 or not math.isfinite(x):
        return figures - 1
    d = figures - 1 - math.floor(math.log10(abs(x)))
    if abs(round(x, d)) >= 10 ** (figures - d):  # 9.996 rounds up to 10.0
        d -= 1
    return d


def fixed(x, d):
    """x to d decimals, never an exponent, never '-0'."""
    text = f"{round(x, d):.0f}" if d <= 0 else f"{x:.{d}f}"
    return text[1:] if text.startswith("-") and float(text) == 0 else text


def figure_parts(value, interval=None, unit="", named=False, apart=None):
    """The estimate and its interval's ends, as figure_text writes them:
    ('1.41x', '1.405 to 1.421'); the ends None without an interval. apart:
    a value the words judge the interval by (1 for a ratio), which an end
    must be told from too: an interval from 1.0023 that leaves 1 out is
    written from 1.002, never from 1.00."""
    mid = None if value is None else fixed(value, decimals(value))
    est = None if mid is None else mid + unit
    if interval is None:
        return est, None
    lo, hi = sorted(interval)
    dl, dh = decimals(lo), decimals(hi)

    def blurred(a, ta, b, tb):
        """Two numbers that differ, written alike."""
        return a != b and float(ta) == float(tb)
    for _ in range(MORE):
        tl, th = fixed(lo, dl), fixed(hi, dh)
        if not (blurred(lo, tl, hi, th) or mid is not None and (
                blurred(lo, tl, value, mid) or blurred(hi, th, value, mid)) or apart is not None
                and (blurred(lo, tl, apart, repr(apart)) or blurred(hi, th, apart, repr(apart)))):
            break
        dl, dh = dl + 1, dh + 1
    return est, f"{INTERVAL + ' ' if named else ''}{tl} to {th}"


def figure_text(value, interval=None, unit="", named=False, apart=None):
    """The one way a figure is written, everywhere: the estimate in three
    significant figures with its unit, and its interval's ends, low to high,
    each with as many digits as it takes to tell it from the estimate and
    from the other end: 1.41x (1.405 to 1.421). named: the brackets say
    "95% interval", as the first figure of a block does. value None: the
    interval's ends alone."""
    est, ends = figure_parts(value, interval, unit, named, apart)
    if ends is None:
        return est
    return ends if est is None else f"{est} ({ends})"


def ratio_text(value):
    """A ratio alone: 1.41x, 11.0x, 466x."""
    return figure_text(value, unit="x")


def bounds_text(interval):
    """An interval's ends alone, told from each other: 1.38 to 1.44."""
    return figure_text(None, interval)


def estimate_text(ratio, named=False):
    """A ratio and its interval: 1.41x (1.405 to 1.421), its ends told from 1."""
    if ratio.ci95 is None:
        return f"{ratio_text(ratio.median)} (no interval)"
    return figure_text(ratio.median, ratio.ci95, "x", named, apart=1)


def holds(interval, x):
    """Whether an interval holds x: no difference from x told."""
    return interval is not None and interval[0] <= x <= interval[1]


def meet(a, b):
    """Whether two intervals meet."""
    return a[0] <= b[1] and b[0] <= a[1]


TIME_UNITS = ((1e6, "s"), (1e3, "ms"), (1, "µs"))


def time_unit(us):
    """The unit a time in µs reads best in: its three figures below 1000."""
    for scale, unit in TIME_UNITS:
        if abs(float(fixed(us, decimals(us)))) >= scale or scale == 1:
            return scale, unit


def cost_text(us, interval=None, named=False):
    """A time in µs, in the unit it reads best in, its interval in the same:
    47.0 µs, 23.4 ms (20.1 to 26.7); where an end reads best in a larger
    unit, each end in its own: 476 µs (28.0 µs to 1.58 ms), never
    (28.0 to 1580)."""
    scale, unit = time_unit(us)
    if interval is not None and any(time_unit(x)[0] > scale for x in interval):
        lo, hi = sorted(interval)
        return (f"{figure_text(us / scale)} {unit} ({INTERVAL + ' ' if named else ''}"
                f"{cost_text(lo)} to {cost_text(hi)})")
    return figure_text(us / scale, None if interval is None else [x / scale for x in interval],
                       f" {unit}", named)


def cpus_text(n):
    return f"{n} CPU" + ("" if n == 1 else "s")


def size_text(n):
    """Bytes in the largest binary unit that divides them."""
    if n == 0:
        return "0 bytes"
    for unit, name in ((GIB, "GiB"), (MIB, "MiB"), (KIB, "KiB")):
        if n % unit == 0:
            return f"{n // unit} {name}"
    return f"{n} bytes"


def about_size(n):
    """Bytes to three figures in the largest binary unit they reach: what a
    process's memory comes to, which no unit divides."""
    for unit, name in ((GIB, "GiB"), (MIB, "MiB"), (KIB, "KiB")):
        if n >= unit:
            return f"{n / unit:.3g} {name}"
    return f"{n} bytes"


def fraction_text(x):
    """A share as the fraction it is: 1/8, 1/2."""
    from fractions import Fraction
    f = Fraction(x).limit_denominator(64)
    return f"{f.numerator}/{f.denominator}"


def commit_text(prov, short=False):
    """The commit, and whether the tree had local changes."""
    commit = (prov.commit or "unknown")[:12]
    if short:
        return commit + ("+" if prov.local_changes else "")
    return commit + (" with local changes" if prov.local_changes else "")


def started_text(prov):
    return prov.started[:16].replace("T", " ") + " UTC"


def visible(text):
    """Text with every control character shown as an escape (\\x1b), so that
    nothing from a results file can move the cursor, clear the screen or
    start a line of its own."""
    return CONTROL.sub(lambda m: f"\\x{ord(m.group()):02x}", str(text))


def md_text(text):
    """Text as Markdown shows it and never as HTML or a new row."""
    return visible(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def listed(parts):
    """a, b and c."""
    return ", ".join(parts[:-1]) + (" and " if len(parts) > 1 else "") + parts[-1]


def wrapped(text, width):
    """Words in lines of at most width characters, for a chart's title."""
    lines, line = [], ""
    for word in str(text).split():
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}".strip()
    return lines + [line] if line else lines
