"""A table of columns for the terminal, Markdown and HTML: numbers aligned
right in all three, and text from outside (a host name, a path) made
harmless in each: control characters shown escaped, never sent."""

import html
from dataclasses import dataclass

from .terminal import answer_width
from .text import md_text, visible


@dataclass(frozen=True)
class Column:
    """A column of a table: its head, its cell from a row, and whether it is a
    number (aligned right everywhere)."""
    head: str
    cell: object   # row -> str
    numeric: bool = True
    keep: bool = False  # a cell never broken across lines on a page (an interval)
    # What parts a kept cell on a page ("; "), each whole on a line of its own.
    lines: str | None = None
    # A cell that names a group of rows (a scan's point): written once a group,
    # but on a phone, where each row stands alone, in every row.
    group: bool = False


def full_cells(columns, rows):
    return [[c.cell(r) for c in columns] for r in rows]


def again(columns, body):
    """Which cells only repeat the group named in the row above: a group
    within another (a point's precision, within its point) repeats only
    where the groups before it do, so that a new point names it afresh."""
    out = []
    for i, r in enumerate(body):
        flags, same = [], i > 0
        for k, (c, t) in enumerate(zip(columns, r)):
            if c.group:
                same = same and body[i - 1][k] == t
            flags.append(c.group and same)
        out.append(flags)
    return out


def cells(columns, rows):
    """Each row's cells as text, a group's name once."""
    body = full_cells(columns, rows)
    return [["" if a else t for t, a in zip(r, ar)] for r, ar in zip(body, again(columns, body))]


def aligned(columns, body):
    widths = [max(len(c.head), *(len(r[i]) for r in body)) for i, c in enumerate(columns)]
    fmt = "  ".join(f"{{:>{w}}}" if c.numeric else f"{{:<{w}}}"
                    for c, w in zip(columns, widths))
    return [fmt.format(*(c.head for c in columns)).rstrip()] + [
        fmt.format(*r).rstrip() for r in body]


SCREEN = object()  # the width of the terminal the answer goes to, if it goes to one


def terminal(columns, rows, width=SCREEN):
    """The table's lines for a terminal. Wider than width (the answer's
    terminal's, by default; None for no limit), it stands as several tables
    of the columns that fit, each led by the first columns that name a row
    (those before the first number); where not even one fits, as a block of
    labelled lines a row."""
    if width is SCREEN:
        width = answer_width()
    body = [[visible(t) for t in r] for r in cells(columns, rows)]
    whole = aligned(columns, body)
    if width is None or max(map(len, whole)) <= width:
        return whole
    keys = next((i for i, c in enumerate(columns) if c.numeric), len(columns)) or 1
    size = [max(len(c.head), *(len(r[i]) for r in body)) for i, c in enumerate(columns)]
    lead = sum(size[:keys]) + 2 * (keys - 1)
    if keys == len(columns) or lead + 2 + max(size[keys:]) > width:
        # Each row a block of its own, as on a phone: its group named in each.
        return blocks(columns, [[visible(t) for t in r] for r in full_cells(columns, rows)])
    parts, part, used = [], [], lead
    for i in range(keys, len(columns)):
        if part and used + 2 + size[i] > width:
            parts.append(part)
            part, used = [], lead
        part.append(i)
        used += 2 + size[i]
    parts.append(part)
    out = []
    for part in parts:
        chosen = list(range(keys)) + part
        out += [""] * bool(out) + aligned([columns[i] for i in chosen],
                                          [[r[i] for i in chosen] for r in body])
    return out


def blocks(columns, body):
    """Each row as its lines of 'head: cell', rows apart by a blank line."""
    out = []
    for r in body:
        out += [""] * bool(out) + [f"{c.head}: {t}" for c, t in zip(columns, r) if t]
    return out


def md_row(texts):
    return "| " + " | ".join(md_text(t).replace("|", "\\|") for t in texts) + " |"


def markdown(columns, rows):
    return [md_row(c.head for c in columns),
            "|" + "|".join("---:" if c.numeric else "---" for c in columns) + "|"] + [
        md_row(r) for r in cells(columns, rows)]


def esc(text):
    return html.escape(visible(text), quote=True)


def kind(column, repeated=False):
    names = ["n" if column.numeric else ("k" if column.keep else "")] + ["again"] * repeated
    names = [n for n in names if n]
    return "" if not names else (f" class={names[0]}" if len(names) == 1
                                 else f' class="{" ".join(names)}"')


def parted(column, text):
    """A kept cell in parts, each whole on a line of its own, as one element,
    so that a phone's row of label and cell stays two; None for one part."""
    if not (column.keep and column.lines and column.lines in text):
        return None
    return ("<span>" + "<br>".join(f"<span class=k>{esc(p)}</span>"
                                   for p in text.split(column.lines)) + "</span>")


def td(column, text, repeated):
    inner = parted(column, text)
    if inner is not None:
        return f'<td data-label="{esc(column.head)}">{inner}</td>'
    return f'<td data-label="{esc(column.head)}"{kind(column, repeated)}>{esc(text)}</td>'


def html_table(columns, rows, classes=lambda row: ""):
    """On a narrow screen each row stands as a block of labelled cells, its
    group named in each (hidden where it repeats the row above on a desktop)."""
    texts = full_cells(columns, rows)
    body = "".join(
        f'<tr class="{esc(classes(row))}">' + "".join(
            td(c, t, a) for c, t, a in zip(columns, line, repeated)) + "</tr>\n"
        for row, line, repeated in zip(rows, texts, again(columns, texts)))
    head = "".join(f"<th{kind(c)}>{esc(c.head)}</th>" for c in columns)
    return f"<table>\n<thead><tr>{head}</tr></thead>\n<tbody>\n{body}</tbody></table>"
