"""A table of columns for the terminal, Markdown and HTML: numbers aligned
right in all three, and text from outside (a host name, a path) made
harmless in each: control characters shown escaped, never sent."""

import html
from dataclasses import dataclass

from .text import md_text, visible


@dataclass(frozen=True)
class Column:
    """A column of a table: its head, its cell from a row, and whether it is a
    number (aligned right everywhere)."""
    head: str
    cell: object   # row -> str
    numeric: bool = True
    keep: bool = False  # a cell never broken across lines on a page (an interval)


def cells(columns, rows):
    return [[c.cell(r) for c in columns] for r in rows]


def terminal(columns, rows):
    body = [[visible(t) for t in r] for r in cells(columns, rows)]
    widths = [max(len(c.head), *(len(r[i]) for r in body)) for i, c in enumerate(columns)]
    fmt = "  ".join(f"{{:>{w}}}" if c.numeric else f"{{:<{w}}}"
                    for c, w in zip(columns, widths))
    return [fmt.format(*(c.head for c in columns)).rstrip()] + [
        fmt.format(*r).rstrip() for r in body]


def md_row(texts):
    return "| " + " | ".join(md_text(t).replace("|", "\\|") for t in texts) + " |"


def markdown(columns, rows):
    return [md_row(c.head for c in columns),
            "|" + "|".join("---:" if c.numeric else "---" for c in columns) + "|"] + [
        md_row(r) for r in cells(columns, rows)]


def esc(text):
    return html.escape(visible(text), quote=True)


def kind(column):
    return " class=n" if column.numeric else (" class=k" if column.keep else "")


def html_table(columns, rows, classes=lambda row: ""):
    """On a narrow screen each row stands as a block of labelled cells."""
    body = "".join(
        f'<tr class="{esc(classes(row))}">' + "".join(
            f'<td data-label="{esc(c.head)}"{kind(c)}>{esc(t)}</td>'
            for c, t in zip(columns, texts)) + "</tr>\n"
        for row, texts in zip(rows, cells(columns, rows)))
    head = "".join(f"<th{kind(c)}>{esc(c.head)}</th>" for c in columns)
    return f"<table>\n<thead><tr>{head}</tr></thead>\n<tbody>\n{body}</tbody></table>"
