"""The programs and the figures set side by side: one entry each.

Every output (the terminal, results.md, the page, the charts, the report)
names, words, colours and aligns a program or a ratio from here, so that
a new one is one entry.
"""

from dataclasses import dataclass


@dataclass(frozen=True)
class Program:
    name: str
    unit: str      # what it makes, one
    units: str     # and many
    who: tuple     # who spends its time: the maker, then the units
    colour: str
    once: tuple    # system calls made once a unit


@dataclass(frozen=True)
class Figure:
    """A ratio of the process's figure over the thread's."""
    key: str       # the ratio's field in a configuration
    label: str
    per_unit: str  # the programs' field it divides
    colour: str    # never a program's


PROGRAMS = [
    Program("velmit", "thread", "threads", ("main thread", "threads"), "#1f77b4",
            ("clone3",)),
    Program("drassel", "process", "processes", ("parent", "children"), "#d62728",
            ("clone", "wait4", "write")),
]
THREAD, PROCESS = PROGRAMS  # every ratio is PROCESS's figure over THREAD's

FIGURES = [
    Figure("ratio", "running time", "per_unit_us", "#333333"),
    Figure("cpu_ratio", "CPU time", "cpu_per_unit_us", "#e69f00"),
]
RUNNING, CPU = FIGURES

DEFAULT_COUNT = 1000


def program(name):
    return next(p for p in PROGRAMS if p.name == name)


def names():
    return tuple(p.name for p in PROGRAMS)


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


@dataclass(frozen=True)
class Column:
    """A column of a table: its head, its cell from a row, and whether it is a
    number (aligned right everywhere)."""
    head: str
    cell: object   # row -> str
    numeric: bool = True
