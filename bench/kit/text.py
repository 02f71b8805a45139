"""How figures, sizes and outside text are written, everywhere alike."""

import re

KIB, MIB, GIB = 1 << 10, 1 << 20, 1 << 30
PAGE_NAMES = {"4k": "4 KiB pages", "huge": "huge pages"}
CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f]")


def ratio_text(value):
    """Two decimals, or three figures once a ratio is in the tens."""
    return f"{value:.2f}x" if value < 10 else f"{value:.3g}x"


def bounds_text(interval):
    """An interval's ends, written as ratio_text writes a ratio."""
    lo, hi = (ratio_text(x)[:-1] for x in interval)
    return f"{lo} to {hi}"


def estimate_text(ratio):
    """A ratio and its interval, short: 1.62x (1.55 to 1.70)."""
    if ratio.ci95 is None:
        return f"{ratio_text(ratio.median)} (no interval)"
    return f"{ratio_text(ratio.median)} ({bounds_text(ratio.ci95)})"


def us_text(value):
    return f"{value:.1f} µs"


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


def point_text(size, pages, mappings):
    """A scan's point: '1 GiB, 4 KiB pages' or '1000 mappings'."""
    if mappings:
        return f"{mappings} mappings"
    return f"{size_text(size)}, {PAGE_NAMES[pages]}"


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
