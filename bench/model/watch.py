"""What bench/watch writes in results.json: every unit a running process
started in the window, each kind's figures, the process's shape at the
window's start and end, and with --like the replica's figures beside them.

Every field is declared once here, with its unit and meaning; the kinds are
one entry each in KINDS, which every output iterates over.
"""

from __future__ import annotations

from dataclasses import dataclass

from .fields import f, interval, not_negative, one_of, ordered, positive
from .shape import Shape

SCHEMA = 1
NOTE = ("What bench/watch saw of a running process: every unit it started in the window "
        "(by fork, clone, clone3 or vfork), timed by the kernel's tracepoints, and each "
        "kind's figures. A call's time is from its entry to its return in the thread that "
        "made it; the child's, from the new task to its exec or its exit.")


@dataclass(frozen=True)
class Kind:
    key: str       # its key in the file: what the kernel's flags for the new task say
    name: str      # one, in words
    names: str     # many
    what: str      # what it is, in words
    program: str   # the program whose units are of this kind: the replica runs it


KINDS = (
    Kind("fork", "fork", "forks", "a process with a copy of the memory", "drassel"),
    Kind("spawn", "spawn", "spawns", "a process that shares the memory until its exec "
         "(vfork, posix_spawn)", "drassel-spawn"),
    Kind("shared", "process sharing memory", "processes sharing memory",
         "a process that shares the memory (CLONE_VM)", "drassel-shared"),
    Kind("thread", "thread", "threads", "a thread of the process", "velmit"),
)
BY_KEY = {k.key: k for k in KINDS}
CALLS = ("clone", "clone3", "fork", "vfork")
ENDED = ("time", "stopped", "exited")


@dataclass
class Unit:
    kind: str = f("", "what the new task is: " + ", ".join(k.key for k in KINDS),
                  one_of(*BY_KEY))
    call: str = f("", "the system call that made it", one_of(*CALLS))
    tid: int = f("", "the thread that made it", positive)
    child: int = f("", "the new task's id: a process's pid, a thread's tid", positive)
    at_ns: int = f("ns", "the call's return, CLOCK_MONOTONIC", not_negative)
    call_us: float = f("µs", "from the call's entry to its return in the thread that made it",
                       not_negative)
    child_us: float | None = f("µs", "from the new task to its exec or its exit; null where "
                               "it did neither in the window", not_negative, default=None)
    until: str | None = f("", "what ended child_us: exec or exit", one_of("exec", "exit"),
                          default=None)
    exec_us: float | None = f("µs", "the child's execve call, where it made one",
                              not_negative, default=None)
    faults: int | None = f("faults", "the process's page faults in the 10 ms after the "
                           "call's return; null where they were not counted", not_negative,
                           default=None)


@dataclass
class Figures:
    count: int = f("units", "how many", positive)
    median_us: float = f("µs", "the median call", not_negative)
    quartiles: tuple[float, float] = f("µs", "the first and third quartile", ordered)
    slowest_us: float = f("µs", "the slowest call", not_negative)
    ci95: tuple[float, float] | None = f("µs", "its 95% interval (order statistics); null "
                                         "below 6 calls", ordered, default=None)
    child_us: float | None = f("µs", "the median child's time to its exec or exit",
                               not_negative, default=None)
    faults: float | None = f("faults", "the median of the faults after a call",
                             not_negative, default=None)


@dataclass
class Replica:
    program: str = f("", "the program run at the shape read at the window's start")
    units: int = f("units", "the units it started", positive)
    calls_us: list[float] = f("µs", "each of its calls, timed by the same tracepoints")
    figures: Figures = f("", "its calls' figures")
    ratio: float = f("ratio", "the calls in place over the replica's: the Hodges-Lehmann "
                     "shift of their logs", positive)
    ratio_ci95: tuple[float, float] | None = f("ratio", "its 95% interval (Mann-Whitney); "
                                               "null below 6 calls either side", interval,
                                               default=None)


@dataclass
class Watch:
    schema: int = f("", "the version of this layout", one_of(SCHEMA))
    note: str = f("", "what the file is, in words")
    pid: int = f("", "the process watched", positive)
    started: str = f("", "when the window began, UTC, ISO 8601")
    asked_s: float = f("s", "the window asked for", positive)
    watched_s: float = f("s", "the window as it was", not_negative)
    ended: str = f("", "what ended it: time, stopped (Ctrl-C) or exited (the process)",
                   one_of(*ENDED))
    began_ns: int = f("ns", "the window's start, CLOCK_MONOTONIC", not_negative)
    ended_ns: int = f("ns", "and its end", not_negative)
    faults_counted: bool = f("", "whether page faults were counted (the tracepoint offered, "
                             "and the threads few enough to name)")
    kernel: str = f("", "the kernel's release")
    shape: Shape = f("", "the process's shape at the window's start")
    units: list[Unit] = f("", "every unit it started in the window, in the order the calls "
                          "returned")
    kinds: dict[str, Figures] = f("", "each kind's figures, by kind, those it started none of "
                                  "left out")
    perf: str | None = f("", "perf's version line", default=None)
    shape_end: Shape | None = f("", "and at its end; null where it had exited", default=None)
    like: dict[str, Replica] | None = f("", "with --like: each kind's replica, by kind",
                                        default=None)


NOT_ONE = "not a results.json of bench/watch"


def parse(text, path):
    """A watch's results.json as a Watch, or files.Invalid saying why not."""
    from . import files
    data = files.json_bounded(text, path)
    if not isinstance(data, dict) or not {"schema", "units", "kinds"} <= set(data):
        raise files.Invalid(path, "", NOT_ONE)
    if data.get("schema") != SCHEMA:
        raise files.Invalid(path, "schema", f"version {data.get('schema')!r}; this harness "
                            f"reads version {SCHEMA}")
    return files.record(Watch, data, path)


def load(path):
    from . import files
    return parse(files.read_bounded(path, "bench/watch"), path)


BEGIN, END = "<!-- fields: begin -->\n", "<!-- fields: end -->\n"


def describe(page):
    """docs/watch.md with its table of fields made anew from the classes
    above; a shape's own are in docs/shape.md."""
    from . import files
    head, rest = page.split(BEGIN, 1)
    tail = rest.split(END, 1)[1]
    lines, keep = [], True
    for line in files.tables("Watch", Watch)[2:]:
        if line.startswith("### "):
            keep = line[4:] in {"Unit", "Figures", "Replica"}
        if keep:
            lines.append(line)
    table = "\n" + "\n".join(lines).rstrip("\n") + "\n\n"
    return f"{head}{BEGIN}{table}{END}{tail}"


if __name__ == "__main__":
    # python3 -m bench.model.watch docs/watch.md: its table of fields made anew.
    import sys
    from pathlib import Path
    doc = Path(sys.argv[1])
    doc.write_text(describe(doc.read_text()))
