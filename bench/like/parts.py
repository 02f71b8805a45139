"""A shape bigger than this machine: measured in parts, extrapolated.

Where the replica and its children's page tables do not fit the memory the
machine or the run's cgroup leaves, the shape's memory is scaled by one
factor, 1/8, 1/4 and 1/2 as far as they fit: every mapping as many, of the
same kind and permissions, its size and its pages scaled (to whole pages of
its kind); its threads and descriptors, which fit, as they are. Each part
is a point of the same rounds, and each round's straight line through the
parts, against the share of the memory, gives the figure at the whole
shape, x = 1: the model is linear in the memory, as a fork's copy of page
tables is, entry by entry. Its interval is over the rounds' lines, as a
scan's slope's is. Where only 1/8 fits, 1/16 goes below it, so that two
parts make the line.
"""

from fractions import Fraction

from ..kit.text import MIB
from . import shapefile

FACTORS = (Fraction(1, 8), Fraction(1, 4), Fraction(1, 2))
BELOW = Fraction(1, 16)  # the second part where only the first fits
NOT_MEMORY = ("device", "kernel")  # mappings the replica does not make


def scaled(shape, factor):
    """The shape with its memory scaled by factor; its mappings' count, kinds,
    permissions and flags, its threads and descriptors as they were."""
    out = []
    for m in shape.mappings:
        if m.kind in NOT_MEMORY:
            out.append(m)
            continue
        unit = m.page_size or 4096

        def part(x, unit=unit):
            return int(round(x * factor / unit)) * unit
        pages = {k: part(v, 2 * MIB if k == "huge" else unit) for k, v in m.pages.items()}
        pages = {k: v for k, v in pages.items() if v}
        held = sum(pages.values())
        size = max(part(m.size), unit, -(-held // unit) * unit)
        out.append(shapefile.Mapping(m.count, m.kind, m.perms, size, pages, m.flags,
                                     m.page_size))
    return shapefile.make(out, shape.threads, shape.descriptors, shape.read)


def chosen(fits):
    """The factors to measure, given fits(factor): whether that part fits;
    [] where the whole shape fits, None where not even the smallest does."""
    if fits(Fraction(1)):
        return []
    got = [f for f in FACTORS if fits(f)]
    # As far as they fit: a larger part that fits past one that does not is left out.
    got = [f for i, f in enumerate(got) if got[:i + 1] == list(FACTORS[:i + 1])]
    if not got:
        return None
    if len(got) == 1:
        got = [BELOW, *got]
    return got


def at_whole(xs, rounds):
    """Each round's figure at x = 1, from its straight line through (xs, ys),
    the ys that round's figure at each part."""
    mx = sum(xs) / len(xs)
    out = []
    for ys in rounds:
        my = sum(ys) / len(ys)
        slope = (sum((x - mx) * (y - my) for x, y in zip(xs, ys))
                 / sum((x - mx) ** 2 for x in xs))
        out.append(my + slope * (1 - mx))
    return out


def per_round(point, name, fig):
    """A program's figure a unit at a point, round by round."""
    q = point.programs[name]
    return [fig.a_unit(v, q.count) for v in q.windows.get(fig.key, [])]
