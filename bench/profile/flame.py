"""Flame graphs: folded stacks in, an SVG out.

The usual kind: the root at the bottom, a frame's width its share of the
samples, callers below callees. Each frame names itself in a tooltip.
"""

import html
import zlib

from ..kit.text import wrapped


def fold(stacks):
    """{('a', 'b', 'c'): n} from an iterable of (frames root first, count)."""
    out = {}
    for frames, n in stacks:
        out[frames] = out.get(frames, 0) + n
    return out


def folded_text(folded):
    """The folded format other flame-graph tools read: 'a;b;c 12' a line."""
    return "".join(f"{';'.join(f.replace(';', ':') for f in frames)} {n}\n"
                   for frames, n in sorted(folded.items()))


def read_folded(text):
    """folded_text's lines back into {frames: n}."""
    out = {}
    for line in text.splitlines():
        stack, _, n = line.rpartition(" ")
        if stack and n.isdigit():
            frames = tuple(stack.split(";"))
            out[frames] = out.get(frames, 0) + int(n)
    return out


def tree(folded):
    root = {"name": "all", "n": 0, "kids": {}}
    for frames, n in folded.items():
        root["n"] += n
        node = root
        for f in frames:
            node = node["kids"].setdefault(f, {"name": f, "n": 0, "kids": {}})
            node["n"] += n
    return root


def colour(name, kind):
    h = zlib.crc32(name.encode())
    if kind == "kernel":
        return f"rgb({205 + h % 50},{90 + (h >> 8) % 80},{30 + (h >> 16) % 40})"
    if kind == "who":
        return "rgb(190,190,190)"
    return f"rgb({220 + h % 35},{170 + (h >> 8) % 60},{40 + (h >> 16) % 50})"


def svg(folded, title, subtitle, kind_of, width=1200, row=17, font=11):
    """kind_of(frames from the root to one) -> 'kernel', 'user' or 'who',
    for the colours; a narrow one (a phone's) wraps its words to its width."""
    root = tree(folded)
    total = root["n"] or 1
    depth = [0]

    def walk(node, x, path, out):
        depth[0] = max(depth[0], len(path))
        w = node["n"] / total * (width - 20)
        if w < 0.3:
            return
        out.append((node, x, path, w))
        cx = x
        for kid in sorted(node["kids"].values(), key=lambda k: k["name"]):
            walk(kid, cx, path + (kid["name"],), out)
            cx += kid["n"] / total * (width - 20)

    boxes = []
    walk(root, 10, (), boxes)
    # Every stack starts at the program: the root above it would say nothing.
    boxes = [b for b in boxes if b[2]]
    per_line = int((width - 20) / (0.6 * font))
    heads = [(line, True) for line in wrapped(title, int(per_line * 0.7))] + [
        (line, False) for line in wrapped(subtitle, per_line)]
    top = 18 + sum(font + 9 if big else font + 5 for _, big in heads)
    height = top + depth[0] * row + 20
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {width} {height}" '
             f'width="{width}" height="{height}" font-family="DejaVu Sans, sans-serif" '
             f'font-size="{font}">',
             f'<rect width="{width}" height="{height}" fill="#ffffff"/>']
    y = 10
    for line, big in heads:
        y += font + 9 if big else font + 5
        parts.append(f'<text x="{width / 2}" y="{y}" text-anchor="middle"'
                     + (f' font-size="{font + 4}"' if big else ' fill="#555555"')
                     + f">{html.escape(line)}</text>")
    base = height - 20 - row
    chars_per_px = 1 / (0.6 * font)
    for node, x, path, w in boxes:
        y = base - (len(path) - 1) * row
        name = node["name"]
        kind = kind_of(path)
        share = node["n"] / total
        tip = f"{name}: {node['n']} samples, {share:.1%}"
        parts.append(f'<g><title>{html.escape(tip)}</title>'
                     f'<rect x="{x:.2f}" y="{y}" width="{max(w - 0.5, 0.2):.2f}" '
                     f'height="{row - 1}" rx="2" fill="{colour(name, kind)}"/>')
        chars = int((w - 6) * chars_per_px)
        if chars >= 4:
            label = name if len(name) <= chars else name[:chars - 2] + ".."
            parts.append(f'<text x="{x + 3:.2f}" y="{y + row - 5}">{html.escape(label)}</text>')
        parts.append("</g>")
    parts.append("</svg>")
    return "\n".join(parts) + "\n"

