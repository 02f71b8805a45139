"""What gnuplot drew, read back from its SVG: each panel's frame, where its x
axis's tick labels stand, the marks across its axis, and each plot's
markers by the title its key gives them; and from that, which points of a
scan a chart leaves out."""

import math
import re
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field

from bench.kit.text import PAGE_NAMES
from bench.model.axes import AXES

SVG = "{http://www.w3.org/2000/svg}"
HREF = "{http://www.w3.org/1999/xlink}href"
NUMBER = r"(-?[\d.]+)"
TRANSLATE = re.compile(rf"translate\({NUMBER},\s*{NUMBER}\)")
# The frame gnuplot draws round a panel's plot: a closed rectangle.
FRAME = re.compile(rf"M{NUMBER},{NUMBER} L\1,{NUMBER} L{NUMBER},\3 L\4,\2 L\1,\2 Z")
SEGMENT = re.compile(rf"M{NUMBER},{NUMBER} L{NUMBER},{NUMBER}")
BREAK = "rgb( 68,  68,  68)"  # the axis break's colour, #444444
NEAR = 1.5  # px: a marker this close to a tick stands at it
# A size's tick as the text writes it (256 MiB) or in short (256M), read as the short.
LONG_SIZE = re.compile(r"^(\d+) ([KMG])iB$")


@dataclass
class Panel:
    left: float
    top: float
    right: float
    bottom: float
    ticks: dict = field(default_factory=dict)    # an x tick's label -> its x
    markers: dict = field(default_factory=dict)  # a plot's title -> [(x, y)] in the frame
    breaks: list = field(default_factory=list)   # the x of each slant across the x axis

    def holds(self, x, y):
        return self.left - NEAR <= x <= self.right + NEAR and self.top <= y <= self.bottom


def _at(element):
    m = TRANSLATE.search(element.get("transform", ""))
    return (float(m.group(1)), float(m.group(2))) if m else None


def panels(svg):
    """The panels of a chart, top to bottom."""
    root = ET.fromstring(svg)
    found = []
    for path in root.iter(f"{SVG}path"):
        m = FRAME.fullmatch(path.get("d", "").strip())
        if m:
            x0, y0, y1, x1 = map(float, m.groups())
            found.append((min(x0, x1), min(y0, y1), max(x0, x1), max(y0, y1)))
    # gnuplot may draw a frame twice: once is a panel.
    found = [Panel(*f) for f in sorted(set(found), key=lambda f: f[1])]
    for g in root.iter(f"{SVG}g"):
        place, text = _at(g), g.find(f"{SVG}text")
        if place is None or text is None or g.get("text-anchor") != "middle":
            continue
        for p in found:  # a label just below the frame, within its width: an x tick
            if p.left - NEAR <= place[0] <= p.right + NEAR and 0 < place[1] - p.bottom < 30:
                p.ticks[LONG_SIZE.sub(r"\1\2", "".join(text.itertext()))] = place[0]
    for path in root.iter(f"{SVG}path"):
        if path.get("stroke") != BREAK:
            continue
        for x0, y0, x1, y1 in (map(float, m) for m in SEGMENT.findall(path.get("d", ""))):
            for p in found:
                if min(y0, y1) <= p.bottom <= max(y0, y1):
                    p.breaks.append((x0 + x1) / 2)
    for g in root.iter(f"{SVG}g"):
        if not (g.get("id") or "").startswith("gnuplot_plot_"):
            continue
        title = next(("".join(t.itertext()) for t in g.iter(f"{SVG}text")), None)
        for use in g.iter(f"{SVG}use"):
            place = _at(use)
            if (place is None or not use.get(HREF, "").startswith("#gpPt")
                    or use.get("color") == "#FFFFFF"):  # the white ring under a marker
                continue
            for p in found:
                if p.holds(*place):
                    p.markers.setdefault(title, []).append(place)
    return found


def scan_panels(results):
    """Each panel a scan chart should have: its tick for each point's x and the
    plots through them, as (tick labels, {plot title: [tick label of each point]})."""
    out = []
    for points, label in ((results.points(a), lambda p, a=a: a.ticks[1](a.value_of(p)))
                          for a in AXES):
        if not points:
            continue
        kinds = list(dict.fromkeys(p.point.pages for p in points))
        plots = {}
        for pages in kinds:
            for prog in points[0].lineup():
                title = prog.name + (f", {PAGE_NAMES[pages]}" if len(kinds) > 1 else "")
                plots[title] = [label(p) for p in points if p.point.pages == pages]
        out.append((list(dict.fromkeys(label(p) for p in points)), plots))
    return out


def missing_points(svg, results):
    """What a scan's chart leaves out, in words: a panel, a tick, a point's
    marker at its tick, or the 0 tick left of a break; [] when it shows all."""
    drawn, wanted = panels(svg), scan_panels(results)
    if len(drawn) != len(wanted):
        return [f"{len(drawn)} panels drawn, not {len(wanted)}"]
    missing = []
    for n, (panel, (ticks, plots)) in enumerate(zip(drawn, wanted)):
        for tick in ticks:
            if tick not in panel.ticks:
                missing.append(f"panel {n + 1}: no tick {tick!r} (drawn: {list(panel.ticks)})")
        for title, labels in plots.items():
            xs = [x for x, _ in panel.markers.get(title, [])]
            for tick in labels:
                at = panel.ticks.get(tick)
                if at is not None and not any(abs(x - at) <= NEAR for x in xs):
                    missing.append(f"panel {n + 1}: {title} has no marker at {tick!r}")
        if "0" in ticks and len(ticks) > 1:
            zero, nxt = panel.ticks.get("0", math.inf), min(
                (x for t, x in panel.ticks.items() if t != "0"), default=-math.inf)
            if not zero < nxt or not any(zero < b < nxt for b in panel.breaks):
                missing.append(f"panel {n + 1}: the 0 tick is not left of a break")
    return missing


def missing_estimates(svg, wanted):
    """What an interval chart on a log x axis leaves out, in words: wanted is
    {series title: [each row's estimate, top row first]}; a marker at each
    estimate's x, and one of 0 or less at the frame's left, off the scale."""
    drawn = panels(svg)
    if len(drawn) != 1:
        return [f"{len(drawn)} panels drawn, not 1"]
    panel = drawn[0]
    ticks = sorted((float(t), x) for t, x in panel.ticks.items())
    if len(ticks) < 2:
        return [f"too few x ticks to read the axis: {panel.ticks}"]
    (v0, x0), (v1, x1) = ticks[0], ticks[-1]

    def x_of(v):
        return x0 + (x1 - x0) * math.log(v / v0) / math.log(v1 / v0)

    missing = []
    for title, values in wanted.items():
        marks = sorted(panel.markers.get(title, []), key=lambda m: m[1])
        if len(marks) != len(values):
            missing.append(f"{title}: {len(marks)} markers for {len(values)} estimates")
            continue
        for (x, _), v in zip(marks, values):
            if v > 0 and abs(x - x_of(v)) > NEAR:
                missing.append(f"{title}: {v:g} drawn at x {x:.1f}, not {x_of(v):.1f}")
            elif v <= 0 and x > panel.left + 0.05 * (panel.right - panel.left):
                missing.append(f"{title}: {v:g} drawn at x {x:.1f}, not at the frame's left")
    return missing


# A point's marker stands wholly inside its frame with this much to spare,
# and an interval's end, which gnuplot cuts at the frame, short of it; and
# the highest of either this share of the frame's height below its top, so
# that the top is seen to stand above them.
ROOM = 2.0
ABOVE = 0.03
RGB = re.compile(r"rgb\(\s*(\d+),\s*(\d+),\s*(\d+)\)")
VERTEX = re.compile(rf"[ML]\s*{NUMBER},{NUMBER}")
TEXT_PX = (6.7, 12.0)  # a character's width and a line's height at the 12 px font, about


def _hex(colour):
    m = RGB.fullmatch((colour or "").strip())
    return "#%02x%02x%02x" % tuple(map(int, m.groups())) if m else None


def _frames(svg):
    root = ET.fromstring(svg)
    found = set()
    for path in root.iter(f"{SVG}path"):
        m = FRAME.fullmatch(path.get("d", "").strip())
        if m:
            x0, y0, y1, x1 = map(float, m.groups())
            found.add((min(x0, x1), min(y0, y1), max(x0, x1), max(y0, y1)))
    return root, sorted(found, key=lambda f: f[1])


def _nearest(frames, x, y):
    def off(f):
        return math.hypot(max(f[0] - x, 0, x - f[2]), max(f[1] - y, 0, y - f[3]))
    return min(frames, key=off)


def _plots(root, named=False):
    """Each plot's key title, its key's place, its markers (x, y, radius) and
    its paths' vertices: the key's own sample left out, which stands beside
    the key's title, outside the data."""
    for g in root.iter(f"{SVG}g"):
        if not (g.get("id") or "").startswith("gnuplot_plot_"):
            continue
        label = next((t for t in g.iter(f"{SVG}g") if t.find(f"{SVG}text") is not None), None)
        title = "".join(label.find(f"{SVG}text").itertext()) if label is not None else (
            g.findtext(f"{SVG}title") if named else None)
        key = _at(label) if label is not None else None

        def in_key(x, y):
            return key is not None and abs(y - (key[1] - 4)) < 8 and abs(x - key[0]) < 90
        markers, vertices, colours = [], [], []
        for use in g.iter(f"{SVG}use"):
            m = re.search(rf"translate\({NUMBER},\s*{NUMBER}\)(?:\s*scale\({NUMBER}\))?",
                          use.get("transform", ""))
            if (m and use.get(HREF, "").startswith("#gpPt") and use.get("color") != "#FFFFFF"
                    and not in_key(float(m.group(1)), float(m.group(2)))):
                markers.append((float(m.group(1)), float(m.group(2)), float(m.group(3) or 1)))
        for el in g.iter():
            for attr in ("stroke", "fill", "color"):
                if _hex(el.get(attr)):
                    colours.append(_hex(el.get(attr)))
            if el.tag == f"{SVG}path":
                vertices += [(float(x), float(y)) for x, y in VERTEX.findall(el.get("d", ""))
                             if not in_key(float(x), float(y))]
        yield title, markers, vertices, colours


def crowded(svg):
    """What a chart sets on or past its frame, in words: a point's marker not
    wholly inside with ROOM to spare, or an interval cut at the frame's top,
    left or right (a bar may stand on its axis); [] when all stand clear."""
    root, frames = _frames(svg)
    out = []
    for title, markers, vertices, _ in _plots(root, named=True):
        for x, y, r in markers:
            left, top, right, bottom = _nearest(frames, x, y)
            if not (left + r + ROOM <= x <= right - r - ROOM
                    and top + max(r + ROOM, ABOVE * (bottom - top)) <= y <= bottom - r - ROOM):
                out.append(f"{title}: a point at ({x:.1f}, {y:.1f}) on or past its frame "
                           f"({left:.1f}, {top:.1f}, {right:.1f}, {bottom:.1f})")
        for x, y in vertices:
            left, top, right, bottom = _nearest(frames, x, y)
            if not (left + ROOM / 2 <= x <= right - ROOM / 2
                    and top + ABOVE * (bottom - top) <= y <= bottom):
                out.append(f"{title}: a line or interval reaches ({x:.1f}, {y:.1f}), on its "
                           f"frame ({left:.1f}, {top:.1f}, {right:.1f}, {bottom:.1f})")
    return out


def key_entries(svg):
    """Each entry of a chart's keys, of every panel: (title, the colour its
    plot is drawn in)."""
    root, _ = _frames(svg)
    return [(title, next((c for c in colours if c not in ("#000000", "#ffffff")), "#000000"))
            for title, _, _, colours in _plots(root) if title]


def legend(svg):
    """A chart's key: each entry's title -> its colour."""
    return dict(key_entries(svg))


def covered(svg):
    """Each label inside a frame that a point's marker covers, in words."""
    root, frames = _frames(svg)
    marks = [(x, y, r) for _, markers, _, _ in _plots(root) for x, y, r in markers]
    out = []
    for g in root.iter(f"{SVG}g"):
        place, text = _at(g), g.find(f"{SVG}text")
        if place is None or text is None or (g.get("id") or "").startswith("gnuplot_plot_"):
            continue
        words = "".join(text.itertext())
        x, y = place
        if not any(f[0] < x < f[2] and f[1] < y < f[3] for f in frames):
            continue
        width = len(words) * TEXT_PX[0]
        x0 = {"middle": x - width / 2, "end": x - width}.get(g.get("text-anchor"), x)
        box = (x0, y - TEXT_PX[1] * 0.8, x0 + width, y + TEXT_PX[1] * 0.2)
        for mx, my, r in marks:
            if box[0] < mx + r and mx - r < box[2] and box[1] < my + r and my - r < box[3]:
                out.append(f"the label {words!r} at ({x:.1f}, {y:.1f}) under a point at "
                           f"({mx:.1f}, {my:.1f})")
    return out
