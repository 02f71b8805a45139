"""A table of columns (facts.Column) for the terminal, Markdown and HTML:
numbers aligned right in all three; and text from outside (a host name, a
path) made harmless in each: control characters shown escaped, never sent."""

import html
import re

CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f]")


def visible(text):
    """Text with every control character shown as an escape (\\x1b), so that
    nothing from a results file can move the cursor, clear the screen or
    start a line of its own."""
    return CONTROL.sub(lambda m: f"\\x{ord(m.group()):02x}", str(text))


def md_text(text):
    """Text as Markdown shows it and never as HTML or a new row."""
    return visible(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def cells(columns, rows):
    return [[c.cell(r) for c in columns] for r in rows]


def terminal(columns, rows):
    body = [[visible(t) for t in r] for r in cells(columns, rows)]
    widths = [max(len(c.head), *(len(r[i]) for r in body)) for i, c in enumerate(columns)]
    fmt = "  ".join(f"{{:>{w}}}" if c.numeric else f"{{:<{w}}}"
                    for c, w in zip(columns, widths))
    return [fmt.format(*(c.head for c in columns)).rstrip()] + [
        fmt.format(*r).rstrip() for r in body]


def markdown(columns, rows):
    def line(texts):
        return "| " + " | ".join(md_text(t).replace("|", "\\|") for t in texts) + " |"

    return [line(c.head for c in columns),
            "|" + "|".join("---:" if c.numeric else "---" for c in columns) + "|"] + [
        line(r) for r in cells(columns, rows)]


def esc(text):
    return html.escape(visible(text), quote=True)


def html_table(columns, rows, classes=lambda row: ""):
    """On a narrow screen each row stands as a block of labelled cells."""
    body = "".join(
        f'<tr class="{esc(classes(row))}">' + "".join(
            f'<td data-label="{esc(c.head)}"{" class=n" if c.numeric else ""}>{esc(t)}</td>'
            for c, t in zip(columns, texts)) + "</tr>\n"
        for row, texts in zip(rows, cells(columns, rows)))
    head = "".join(f"<th{' class=n' if c.numeric else ''}>{esc(c.head)}</th>" for c in columns)
    return f"<table>\n<thead><tr>{head}</tr></thead>\n<tbody>\n{body}</tbody></table>"
