"""The profile drawn: where a unit's CPU time goes, and flame graphs."""

from .attribution import kind_of
from ..kit.gnuplot import CHAR_PX, WIDE, block, gnuplot, quoted, terminal, title
from ..kit.text import figure_text
from ..model.colours import MEASURED, REST, segments
from ..model.programs import PROGRAMS
from . import flame


def flame_caption(prog):
    """A flame graph's caption: a user's own program's too, which no entry holds."""
    return f"{prog.name}'s sampled stacks: width is CPU time, callers below callees."


CAPTIONS = {
    "breakdown.svg": "CPU time per unit by the kernel entry it went through, as perf "
                     "sampled it; the dots are the CPU time measured without a profiler.",
    "breakdown-size.svg": "The same at the scan's largest size, in the units' window only: "
                          "where a big process's fork goes.",
    **{f"flame-{p.name}.svg": flame_caption(p) for p in PROGRAMS},
}


def top_categories(prof, n=6, least=0.03):
    """Each program's n largest categories of at least a small share of it."""
    sums, keep = {}, set()
    for p in prof.programs.values():
        total = p.sampled_cpu_us_per_unit or 1
        ranked = sorted(p.cpu_us_per_unit.items(), key=lambda kv: -kv[1])
        keep |= {c for c, us in ranked[:n] if us / total >= least}
        for cat, us in ranked:
            sums[cat] = sums.get(cat, 0.0) + us
    return sorted(keep, key=lambda c: -sums[c])


def run_colours(prof):
    """Each segment's colour in every breakdown of a run: the small parent's
    and the largest size's give a name the same one."""
    return segments(top_categories(prof) + (top_categories(prof.sized) if prof.sized else []))


BAR = 0.55     # a bar's width, of its slot
LINE_PX = 18   # a line of the key, at the charts' 12 px font
NAME_PX = 6.5  # a character of a program's name there, on average


def drawn_key(names, colours, key_h, height, width):
    """A key of a column of entries, the top of the stack first, as gnuplot
    objects at screen positions: each name right of centre's left, its
    colour's sample after it, and the measured dot last."""
    out = ""
    x = 0.5 * width
    entries = [(n, c) for n, c in zip(names, colours)][::-1] + [("measured, unprofiled", None)]
    for i, (name, colour) in enumerate(entries):
        y = key_h - 4 - LINE_PX * (i + 0.5)  # the entry's middle, px above the bottom

        def at(px, py):
            return f"screen {px / width:.4f}, screen {py / height:.4f}"
        out += f"set label {quoted(name)} at {at(x - 6, y)} right\n"
        if colour is None:
            out += (f"set object circle at {at(x + 24, y)} size screen {5 / width:.4f} "
                    f"fc rgb '{MEASURED}' fs solid front\n")
        else:
            out += (f"set object rect from {at(x + 4, y - 5)} to {at(x + 44, y + 5)} "
                    f"fc rgb '{colour}' fs solid 0.9 noborder\n")
    return out


DOT_PX = 4.5  # the measured dot's radius a unit of its point size


def breakdown_chart(prof, layout=WIDE, where="", colours=None):
    """colours: each segment's, {name: colour}, the run's (run_colours)."""
    cats = top_categories(prof)
    colours = colours or segments(cats)
    names = cats + ["everything else"]
    rows = []
    progs = prof.lineup()
    for prog in progs:
        p = prof.programs[prog.name]
        values = [p.cpu_us_per_unit.get(c, 0.0) for c in cats]
        rows.append(values + [max(p.sampled_cpu_us_per_unit - sum(values), 0.0)]
                    + [p.measured_cpu_us_per_unit])
    top = max(max(sum(r[:-1]), r[-1]) for r in rows)
    entries = len(names) + 1
    colours = [colours.get(c) or segments([c])[c] for c in cats] + [REST]
    # The frame's width, about: a desktop's key stands at its right.
    key_px = max(len(n) for n in names + ["measured, unprofiled"]) * CHAR_PX + 60
    frame = layout.width - 70 - (0 if layout.narrow else key_px)
    slot = frame / (len(progs) + 0.2)
    bar, gap = slot * BAR, slot * (1 - BAR)
    # Name the larger pieces of the bars: those a line of text fits in, about
    # 16 px of a frame some 400 px high (240 on a phone). Their words beside
    # each bar where every one fits before the next bar (the last's before the
    # key); else, and on a phone, the number alone on the bar where it fits.
    line = top * 1.12 * 16 / (240 if layout.narrow else 400)
    pieces = []
    for x, r in enumerate(rows):
        y = 0.0
        for c, v in zip(names, r[:-1]):
            if v >= line:
                pieces.append((x, y + v / 2, f"{c} {figure_text(v)}", figure_text(v)))
            y += v

    # The measured dot stands left of its bar, touching it, where no
    # label is: the words beside a bar end before the next bar's dot.
    # Smaller on a phone, whose gaps between bars are narrow.
    ps = 1.0 if layout.narrow else 1.4
    radius = DOT_PX * ps
    dot = BAR / 2 + radius / slot

    # The axis a little below 0, so that a dot near 0 stands whole above the
    # frame's bottom, not half under it.
    floor = -top * 1.12 * (radius + 4) / (240 if layout.narrow else 400)

    def room(x):
        return (0.7 - BAR / 2) * slot - 2 * radius - 4 if x < len(rows) - 1 else (
            gap / 2 + 0.2 * slot + 60)
    beside = not layout.narrow and all(len(words) * NAME_PX + 10 <= room(x)
                                       for x, _, words, _ in pieces)
    labels = "".join(
        f"set label {quoted(words)} at {x + 0.3},{y} left front\n" if beside else
        f"set label {quoted(number)} at {x},{y} center front\n"
        for x, y, words, number in pieces if beside or len(number) * CHAR_PX + 4 <= bar)
    plots = [f"$d using {i + 1} title {quoted(c)} lc rgb '{colours[i]}'"
             for i, c in enumerate(names)]
    plots.append(f"$d using ($0 - {dot:.4f}):{len(names) + 1} with points pt 7 ps {ps} "
                 f"lc rgb '{MEASURED}' "
                 "title 'measured, unprofiled'")
    # Names and units under the bars where they fit side by side, else names
    # alone, turned.
    turned = max(len(p.name) for p in progs) * NAME_PX > slot
    tics = ", ".join(f"'{p.name}'" + ("" if turned else f".\"\\n\".'(a {p.unit})'") + f" {i}"
                     for i, p in enumerate(progs))
    tics_px = 20 + (max(len(p.name) for p in progs) * CHAR_PX / 2 if turned else 40)
    if layout.narrow:
        # On a phone the key is a column of its own below the bars and their
        # names, drawn here: gnuplot's own wraps into columns that run off.
        key_h = LINE_PX * entries + 10
        height = 330 + tics_px + key_h
        placement = (f"off\nset bmargin at screen {(key_h + tics_px + 16) / height:.4f}\n"
                     + drawn_key(names, colours, key_h, height, layout.width))
    else:
        height = 520 + (tics_px - 60 if turned else 0)
        placement = f"outside right top vertical invert\nset bmargin {6 if turned else 4}"
    rotate = " rotate by 30 right" if turned else ""
    # A narrow chart is drawn at 0.85 of the height it is given.
    height /= 0.85 if layout.narrow else 1
    heading = "Where the CPU time of one unit goes, as perf sampled it" + (
        f" {where}" if where else "")
    return gnuplot(terminal(layout, height) + block("d", rows) + title(heading, layout) + f"""set ylabel 'CPU time per unit (µs)'
set style data histograms
set style histogram rowstacked
set style fill solid 0.9 border rgb '#ffffff'
set boxwidth {BAR}
set yrange [{floor:.6g}:{top * 1.12:.6g}]
set xrange [{-max(0.6, dot + 2 * radius / slot):.4f}:{len(progs) - 0.4}]
set xtics ({tics}){rotate}
set grid noxtics ytics
set key {placement}
{labels}plot {', '.join(plots)}
""")


def flame_graph(prof, prog, folded, layout=WIDE):
    """A program's flame graph, wide, or narrow for a phone (fewer names fit)."""
    name, units = prog.name, prog.units
    p = prof.programs[name]
    # Drawn near the width it is shown at, so that its words stay legible.
    size = dict(width=380, font=12) if layout.narrow else dict(width=960, font=12)
    return flame.svg(folded, f"{name}: where the CPU time of its {units} goes",
                     f"{p.samples} samples of {prof.period_ns / 1e6:g} ms over {p.runs} "
                     f"runs, {p.count or prof.count} {units} each; width is CPU time, callers "
                     "below callees", kind_of, **size)
