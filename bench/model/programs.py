"""The programs and the figures set side by side: one entry each.

Every computation and output (the rounds, the scan, the fits, the profile,
the history, the terminal, results.md, the page, the charts and the report)
iterates over the programs of a run and the figures, and names, words and
colours them from here, so that a new way to start a unit, or a new figure,
is one entry. Every ratio is a program's figure over the baseline's.
"""

import statistics
from dataclasses import dataclass, replace
from pathlib import Path

from ..kit.text import cost_text, figure_text


@dataclass(frozen=True)
class Program:
    name: str      # the binary, its build target, and its key in every file
    unit: str      # what one unit is: thread, process
    units: str     # and many
    kind: str      # how the answer names a unit: "process by posix_spawn"
    who: tuple     # who spends its time: the maker, a fork server if it has one, the units
    colour: str
    once: tuple    # system calls made once a unit
    faults: str = ""      # what its units' minor page faults are, in words
    baseline: bool = False
    target: str = ""      # the build target and binary, where it is not the name
    starts: str = ""      # the program each of its units runs, built beside it
    # What its units' CPU goes on, by kernel entry: (category, words) pairs,
    # true of this program in a small parent; at_size, where a big parent
    # makes a category mostly something else (an exec tearing down the copy).
    spent: tuple = ()
    at_size: tuple = ()
    command: str = ""     # a user's own program: its executable, run as it is, not built
    # Whether a unit of the program's own code that needs the C library can
    # be started this way: not where it must exec, nor on a shared clone.
    library: bool = False
    # Whether its units are forked by a server of its own, a fresh small
    # image, which --server-like makes hold a real process's shape instead;
    # and its faults and categories in words then.
    server: bool = False
    served_faults: str = ""
    served_spent: tuple = ()
    # A pool started once, its figures a task's, its start apart: it marks
    # its tasks' window (WINDOW_VARIABLE). A user's may too, unsaid here.
    pool: bool = False

    @property
    def binary(self):
        return self.target or self.name

    @property
    def own(self):
        return bool(self.command)

    def path(self, folder):
        """Its executable: a registry program's in the build folder of its count."""
        return Path(self.command) if self.command else Path(folder) / self.binary

    def env(self, count):
        """What its runs' environment adds: a user's program is told its count
        there, where a registry program has it built in."""
        return {UNITS_VARIABLE: str(count)} if self.command else {}

    @property
    def a(self):
        """A unit in running text: 'a process by posix_spawn'."""
        return f"a {self.kind}"


@dataclass(frozen=True)
class Figure:
    """A figure each program has a round, and each ratio is made of: what it
    is, its unit and how a value of it is written, and how it is read off a
    round of whole runs and off the preloaded library's window, all here."""
    key: str       # its key in every file
    label: str
    colour: str    # never a program's
    unit: str      # what a unit's figure is counted in, as written after it: µs, faults
    write: object  # write(value, interval=None, named=False): a unit's figure in words
    # A run's figure, as the library's line for it (a dict of its numbers) gives it.
    of_window: object
    # The same of a program's runs in one round under hyperfine (a runner.Timing);
    # None where whole runs do not give it: the figure is then the window's alone.
    of_round: object = None
    whole: str = ""      # what a run's figure is counted in, where not in unit: s
    scale: float = 1.0   # a run's figure over its units, times this, is a unit's
    floor: float = 0.0   # no run's figure is below it, so that every log is finite
    legacy: str = ""  # the field a configuration kept its ratio in, before programs were a list

    def text(self, value, interval=None, named=False):
        return self.write(value, interval, named)

    def a_unit(self, value, units):
        """A run's figure (or the difference of two runs') over its units, in unit."""
        return value / units * self.scale

    def window(self, line):
        return max(self.of_window(line), self.floor)

    def round(self, timing):
        return max(self.of_round(timing), self.floor)


def a_time(key, label, colour, of_round, of_window, legacy=""):
    """A figure that is a time: a run's in seconds, a unit's in µs, written in
    the unit it reads best in; a clock tick the least a run is given."""
    return Figure(key, label, colour, "µs", cost_text, of_window, of_round, whole="s",
                  scale=1e6, floor=1e-6, legacy=legacy)


def a_count(key, label, colour, unit, of_window, of_round=None):
    """A figure that is a count of events: a run's, and a unit's share of them;
    at least one a run, since a log of none has no value."""
    return Figure(key, label, colour, unit,
                  lambda value, interval=None, named=False: figure_text(
                      value, interval, f" {unit}", named),
                  of_window, of_round, floor=1.0)


# What a forked child's categories are spent on: the copy of its parent.
FORKED = (("clone", "copying the address space and its page tables"),
          ("page faults", "copy-on-write after the fork, page by page"),
          ("exit_group", "tearing the copied address space down at exit"))
# Any child process's, however it was made.
A_CHILD = (("new task start", "a child's first steps"), ("wait4", "collecting the children"))
# A child that runs a new program: what it loads, and its end with the new
# program's own small address space, the parent's long gone from it.
NEW_PROGRAM = (("user space", "the new program starting: its loader and the C library"),
               ("execve", "loading the new program"),
               ("exit_group", "the new program's end: its own small address space torn down"))

PROGRAMS = [
    Program("velmit", "thread", "threads", "thread", ("main thread", "threads"), "#1f77b4",
            ("clone3",), "its stack", baseline=True, library=True),
    Program("drassel", "process", "processes", "process", ("parent", "children"), "#d62728",
            ("clone", "wait4", "write"), "copying page tables, copy-on-write",
            spent=FORKED + A_CHILD, library=True),
    Program("drassel-exec", "process", "processes", "process by fork and exec",
            ("parent", "children"), "#2ca02c", ("clone", "execve", "wait4", "write"),
            "copy-on-write until the exec, then the new program's own pages",
            starts="drassel-unit", spent=(
                ("page faults", "copy-on-write until the exec, then the new program's pages"),
                FORKED[0], *NEW_PROGRAM, *A_CHILD),
            at_size=(("execve", "tearing down the copy of the parent that the fork made, "
                      "then loading the new program"),)),
    Program("drassel-spawn", "process", "processes", "process by posix_spawn",
            ("parent", "children"), "#9467bd", ("clone3", "execve", "wait4", "write"),
            "the new program's own pages", starts="drassel-unit", spent=(
                ("clone3", "a child on the parent's own memory until its exec: nothing "
                 "copied"),
                ("page faults", "the new program's own pages"), *NEW_PROGRAM,
                ("rt_sigaction", "every signal's handler reset in the child"), *A_CHILD)),
    Program("drassel-shared", "process", "processes", "process sharing its parent's memory",
            ("parent", "children"), "#8c564b", ("mmap", "mprotect", "clone", "wait4", "write"),
            "its stack", spent=(
                ("clone", "a new process on the parent's own address space: nothing copied"),
                ("exit", "a process's end, with no address space of its own to tear down"),
                *A_CHILD)),
    Program("drassel-forkserver", "process", "processes", "process from a fork server",
            ("parent", "server", "children"), "#e377c2",
            ("sendto", "recvfrom", "clone", "wait4", "write"),
            "copy-on-write of the small server's pages", spent=(
                ("clone", "copying the small server's address space, not the parent's"),
                ("exit_group", "tearing the server's small copy down at exit"),
                ("page faults", "copy-on-write of the small server's pages"),
                ("sendto", "a request to the server and its answer"),
                ("recvfrom", "the server's requests and the parent's answers"), *A_CHILD),
            library=True, server=True,
            served_faults="copy-on-write of the server's pages, at the shape it held",
            served_spent=(
                ("clone", "copying the server's address space, at the shape it held"),
                ("exit_group", "tearing the copy of the server down at exit"),
                ("page faults", "copy-on-write of the server's pages"))),
    Program("velmit-pool", "thread", "threads", "task of a pool of threads",
            ("main thread", "threads"), "#7f2704", ("futex", "write"),
            "none: the pool's threads run on", spent=(
                ("futex", "handing a task over and waking a worker"),
                ("write", "the lines, a block at a time")),
            library=True, pool=True),
    Program("drassel-pool", "process", "processes", "task of a pool of forked processes",
            ("parent", "children"), "#08519c", ("write", "read", "poll", "write"),
            "none: the pool's processes run on", spent=(
                ("write", "a task handed over, its line and its answer"),
                ("read", "a worker's task and the parent's answer"),
                ("poll", "the parent waiting for a free worker")),
            library=True, pool=True),
]
BASELINE = next(p for p in PROGRAMS if p.baseline)
# What a run measures unless it is asked for more: the headline, as it has always been.
DEFAULT = ("velmit", "drassel")
# The program whose ratios a configuration also keeps where they always were.
FIRST = "drassel"

FIGURES = [
    a_time("running", "running time", "#333333", lambda t: statistics.median(t.times),
           lambda line: line["window_ns"] / 1e9, legacy="ratio"),
    a_time("cpu", "CPU time", "#e69f00", lambda t: t.cpu,
           lambda line: line["cpu_us"] / 1e6, legacy="cpu_ratio"),
]

DEFAULT_COUNT = 1000

# A user's own program (--program NAME=COMMAND) learns its count here.
UNITS_VARIABLE = "SPAWNCOST_UNITS"
# Any program under a scan is told here the file where a pool marks its
# tasks' window, a line a process (common/window.h, docs/programs.md).
WINDOW_VARIABLE = "SPAWNCOST_WINDOW"
KINDS = {"process": ("processes", ("parent", "children")),
         "thread": ("threads", ("main thread", "threads"))}
# Its colours: none a registry program's or a figure's.
OWN_COLOURS = ("#17becf", "#bcbd22", "#7f7f7f", "#ff7f0e", "#aec7e8", "#98df8a")


def own(name, unit, command, place=0):
    """A user's own program, made from what the command line or a results
    file says of it: its colour by its place among the run's own, as the
    command line gave them and as its files keep them."""
    units, who = KINDS[unit]
    return Program(name, unit, units, f"{unit} of {name}", who,
                   OWN_COLOURS[place % len(OWN_COLOURS)], (), command=command)


def owned(given):
    """A run's own programs from their (name, unit, command), in order."""
    return tuple(own(name, unit, command, i) for i, (name, unit, command) in enumerate(given))


def known(own=()):
    """Every program a run or a file may name: the registry's, and its own."""
    return [*PROGRAMS, *own]


def known_names(own=()):
    return tuple(p.name for p in known(own))


def program(name, own=()):
    return next(p for p in known(own) if p.name == name)


def figure(key):
    return next(f for f in FIGURES if f.key == key)


def of_rounds():
    """The figures whole runs give, round by round: every ratio of a
    configuration, and a scan's check on its windows."""
    return [f for f in FIGURES if f.of_round is not None]


def names():
    return tuple(p.name for p in PROGRAMS)


class Lineup(tuple):
    """The programs of a run, resolved once from the names its files key them
    by: in registry order, the baseline first, each also found by its name."""

    @property
    def names(self):
        return [p.name for p in self]

    @property
    def others(self):
        """Every program set against the baseline: all but it."""
        return [p for p in self if not p.baseline]


def lineup(chosen, own=()):
    """The programs of these names (a list, or a dict keyed by them), in
    registry order, the user's own (of the run or file that names them)
    after: what a run's figures are keyed by, resolved. The one
    place a name becomes a Program: a name it cannot resolve is a fault
    here, never a program silently left out of what a run says."""
    found = Lineup(p for p in known(own) if p.name in chosen)
    if len(found) < len(set(chosen)):
        raise KeyError(f"no program {', '.join(sorted(set(chosen) - set(found.names)))}")
    return found


def across(lineups):
    """The programs of several runs' lineups, each name once, the first
    run's of it kept: a user's own of one name in two files is one column,
    though each file keeps its own."""
    found = {}
    for lined in lineups:
        for p in lined:
            found.setdefault(p.name, p)
    # Each file colours its own by their place in it: side by side, two
    # files' first own programs would share a colour.
    mine = [name for name, p in found.items() if p.own]
    for place, name in enumerate(mine):
        found[name] = replace(found[name], colour=OWN_COLOURS[place % len(OWN_COLOURS)])
    return Lineup(found.values())


def heads(programs):
    """What a table calls each program: its unit where that tells them all
    apart (a thread, a process), else their names."""
    units = [p.unit for p in programs]
    apart = len(set(units)) == len(units)
    return {p.name: p.unit if apart else p.name for p in programs}
