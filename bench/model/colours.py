"""The colour of a name that is not a program's nor a figure's (those are in
their entries in programs.py): each kernel entry a profile's bars are made
of, given once here, so that a name has the one colour in every chart of a
run and of the docs. Any two entries a legend can hold stand at least
APART apart in CIELAB (CIE76), so that no two segments look alike."""

import itertools

APART = 15.0

# The kernel entries the programs' units go through most, the commonest the
# most distinct; black text stands on each.
CATEGORIES = {
    "user space": "#4e79a7", "clone": "#f28e2b", "page faults": "#59a14f",
    "exit_group": "#b07aa1", "wait4": "#edc948", "execve": "#76b7b2",
    "new task start": "#ff9da7", "clone3": "#9c755f", "mmap": "#e15759",
    "munmap": "#a0cbe8", "mprotect": "#ffbe7d", "exit": "#8cd17d",
    "rt_sigaction": "#d4a6c8", "sendto": "#b6992d", "recvfrom": "#b3de69",
    "write": "#ccebc5", "other": "#e5c494", "read": "#66c2a5", "futex": "#fc8d62",
    "brk": "#8da0cb", "madvise": "#e78ac3",
}
REST = "#bab0ac"       # everything else
MEASURED = "#000000"   # the CPU time measured without a profiler
# For an entry not named above: given in the order of the names, so that a
# run's charts, given the same names, give each the same one.
SPARE = ("#e31a1c", "#b15928", "#33a02c", "#6a3d9a")

# Each kind of line the report's size fits chart sets side by side, by its
# key: a page kind, or another axis; none another name's colour.
FIT_KINDS = {"4k": "#1b9e77", "huge": "#d95f02", "mappings": "#7570b3", "fds": "#a6761d"}


def fit_kind(key):
    """A kind of fitted line's colour; a new axis's is given above."""
    return FIT_KINDS.get(key, "#666666")


def lab(colour):
    """An sRGB '#rrggbb' in CIELAB, D65."""
    rgb = [int(colour.lstrip("#")[i:i + 2], 16) / 255 for i in (0, 2, 4)]
    r, g, b = (c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4 for c in rgb)
    xyz = ((0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047,
           0.2126729 * r + 0.7151522 * g + 0.0721750 * b,
           (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883)
    fx, fy, fz = (t ** (1 / 3) if t > 216 / 24389 else (24389 / 27 * t + 16) / 116 for t in xyz)
    return 116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)


def delta_e(a, b):
    return sum((p - q) ** 2 for p, q in zip(lab(a), lab(b))) ** 0.5


def too_near(colours):
    """Each pair of distinct names whose colours stand less than APART apart:
    colours is {name: colour}."""
    return [(a, b, round(delta_e(colours[a], colours[b]), 1))
            for a, b in itertools.combinations(colours, 2)
            if delta_e(colours[a], colours[b]) < APART]


def segments(names):
    """Each name's colour: its own, or a spare no other of them stands near."""
    out = {n: CATEGORIES[n] for n in names if n in CATEGORIES}
    spares = iter(SPARE)
    for name in sorted(set(names) - set(out)):
        taken = [*out.values(), REST, MEASURED]
        out[name] = next((c for c in spares if all(delta_e(c, t) >= APART for t in taken)),
                         REST)
    return out

# The two points a --like run's own chart sets side by side, each program's
# cost at them: none a program's, a figure's or a fit's colour.
AT_POINTS = {"at 0 bytes": "#969696", "at the shape": "#01665e"}
