"""The results model: what results.json and profile.json hold.

Each file is a tree of the classes below; a field's type, unit and meaning
are declared once, here (model.files reads and writes them). A field with
a default may be missing from a file: adding one needs no new version,
while renaming or removing one does. Every figure of a program is kept by
program name and then by figure key (model.programs), so that another
program or figure needs no new field; a figure's values are in its own
unit, which its entry declares ("figure" below: µs a unit and s a run for
a time, so many faults for a count).
"""

from __future__ import annotations

import re
from dataclasses import dataclass, make_dataclass, replace

from ..kit.text import PAGE_NAMES, fraction_text, size_text
from . import axes, programs
from .fields import f, interval, not_negative, one_of, ordered, positive, unfiled
from .shape import Shape

VERSION = 6
METHOD = "Hodges-Lehmann, Wilcoxon signed-rank interval over rounds"
# What a scan's range must add, as a share of a unit's cost at its first
# point, for a way to grow with the parent: a slope told from 0 that adds a
# few percent over a GiB is no growth to choose a way by (scan/verdicts.py).
GROWS_AT = 0.05


# Each kind of key, of a file whose own programs (a tuple of Programs) are own.
KNOWN = {"program": lambda own: [p.name for p in programs.known(own)],
         "figure": lambda own: [fig.key for fig in programs.FIGURES],
         "page kind": lambda own: list(axes.PAGE_KINDS),
         "axis": lambda own: [a.key for a in axes.AXES]}


def by(*levels, then=None):
    """A check of a dict keyed by these levels (program, figure) in turn: every
    key known to this harness or the file's own programs, and then(value) for
    each value that is not null."""
    def check(x, own=(), depth=0):
        known = KNOWN[levels[depth]](own)
        for k, v in x.items():
            if k not in known:
                return f"{k!r} is not a {levels[depth]} this harness knows ({', '.join(known)})"
            if depth + 1 < len(levels):
                why = check(v, own, depth + 1) if isinstance(v, dict) else None
            else:
                why = then(v) if then and v is not None else None
            if why:
                return why
        return None
    check.keyed = True  # given the file's own programs as it is read
    return check


def _label(self):
    if self.shape and self.part:
        return f"{fraction_text(self.part)} of the shape {self.shape[:12]}"
    if self.shape:
        return f"the shape {self.shape[:12]}"
    # Its value on each axis it holds anything of; a size on its page kind.
    said = [a.said(a.value(self)) for a in axes.AXES[1:] if a.value(self)]
    if self.bytes or not said:
        said.insert(0, f"{size_text(self.bytes)}, {PAGE_NAMES[self.pages]}")
    return ", ".join(said)


def _run(self):
    """The point whose runs this one's are: at 0 bytes no page kind is held."""
    return self if self.bytes else replace(self, pages="4k")


def _on(axis):
    """A point's field of an axis: its value there, 0 where it was not scanned."""
    return (axis.field, int, f(axis.unit_of, axis.doc, not_negative, default=0,
                               required=axis.required))


# Where a scan measures, the one type of it everywhere a point is kept: what
# each program holds besides its own, through the preloaded library. A point
# has a value on each axis (model/axes.py), the size's first and on a page
# kind; a point of a scan along one axis is at 0 on the others. Made from
# the axes, so that an axis is one entry.
Point = make_dataclass("Point", [
    _on(axes.SIZES),
    ("pages", str, f("", "the page kind it was advised", one_of(*axes.PAGE_KINDS),
                     default="4k", required=True)),
    *(_on(a) for a in axes.AXES if a is not axes.SIZES),
    ("shape", str | None, f("", "with --like: the digest of the shape whose replica each "
                            "program held (at 0 on every axis); null elsewhere",
                            default=None)),
    ("part", float | None, f("share", "with --like, where the shape did not fit: the share "
                             "of its memory this part held; null for the whole shape",
                             default=None)),
    ("held", object, unfiled("with --like, in the run that holds it: the at.Held it names"))],
    namespace={"label": _label, "run": _run, "__module__": __name__}, frozen=True, order=True)


class Lined:
    """A record that keeps figures by program name: its programs, resolved
    here once, so that what reads it needs no lookup of its own. Each holds
    the user's own programs it may name (users), those of the run that made
    it or of the file it was read from, never another's."""

    def lineup(self):
        return programs.lineup(self.programs, self.users or ())


def users():
    return unfiled("the user's own programs its figures may name, as Programs")


# results.json ------------------------------------------------------------------

@dataclass
class Ratio:
    median: float = f("ratio", "the estimate: what a unit of the program costs in the "
                      "baseline's units", positive)
    ci95: tuple[float, float] | None = f(
        "ratio", "the 95% interval, low and high; null below 6 rounds", interval)
    half_width: float | None = f(
        "share", "the larger distance from the estimate to an end, over the estimate",
        not_negative)
    rounds: int = f("", "rounds the estimate is made of", positive)
    method: str = f("", "how the estimate and interval are made", default=METHOD)


# A program's figure over the baseline's: by program name, then figure key.
Ratios = dict[str, dict[str, Ratio]]


@dataclass
class ProgramRuns:
    count: int = f("units", "units the program makes", positive)
    median_s: float = f("s", "median running time of a run", positive)
    q1_s: float = f("s", "first quartile of the runs", positive)
    q3_s: float = f("s", "third quartile of the runs", positive)
    min_s: float = f("s", "fastest run", positive)
    max_s: float = f("s", "slowest run", positive)
    per_unit: dict[str, float] = f("figure", "each figure's median over the rounds, over the "
                                   "units, by figure", by("figure", then=not_negative))
    user_s: float = f("s", "median user time of a round", not_negative)
    sys_s: float = f("s", "median system time of a round", not_negative)
    minor_faults_per_unit: float = f("faults", "minor page faults of an accounted run, "
                                     "over the units", not_negative)
    voluntary_switches_per_unit: float = f("switches", "of an accounted run, over the units",
                                           not_negative)
    involuntary_switches_per_unit: float = f("switches", "of an accounted run, over the units",
                                             not_negative)
    peak_rss_kb: float = f("KiB", "peak resident memory of the largest process", not_negative)
    accounted_runs: int = f("", "runs under GNU time the four figures above come from",
                            positive)
    runs_s: list[float] = f("s", "every timed run's running time")
    per_round: dict[str, list[float]] = f("figure", "each round's figure of a run, by figure: "
                                          "running time the median run of the round",
                                          by("figure"))


@dataclass
class Config(Lined):
    count: int = f("units", "units per program", positive)
    cpus: int = f("CPUs", "how many CPUs the programs may use", positive)
    cpu_list: list[int] = f("", "which CPUs")
    programs: dict[str, ProgramRuns] = f("", "each program's runs, by name", by("program"))
    ratios: Ratios = f("", "each program's figures over the baseline's (velmit's), by "
                       "program and figure", by("program", "figure"))
    ratio: Ratio | None = f("", "running time: drassel's over velmit's, as in ratios; null "
                            "without drassel")
    cpu_ratio: Ratio | None = f("", "CPU time: drassel's over velmit's, as in ratios")
    rounds: int = f("", "rounds timed", positive)
    ended_by: str = f("", "what ended the rounds: failed, a program's failure part way "
                      "(the failed field says which)",
                      one_of("precision", "max-time", "rounds", "failed"))
    elapsed_s: float = f("s", "this configuration's time, checks to accounting", positive)
    timed_share: float = f("share", "of that time spent in timed runs", not_negative)
    round_log_ratios: dict[str, dict[str, list[float]]] = f(
        "log ratio", "each round's log ratio, by program and figure: what the ratios are "
        "made of", by("program", "figure"))
    sha256: dict[str, str] = f("", "each timed binary's checksum", factory=dict)
    pinned: bool = f("", "whether the programs were pinned to cpu_list", default=False)
    users: tuple = users()


@dataclass
class Marginal:
    cpus: int = f("CPUs", "the CPU set", positive)
    start: int = f("units", "the smaller count", key="from")
    to: int = f("units", "the larger count")
    per_unit: dict[str, dict[str, float]] = f(
        "figure", "what one more unit cost between the two, by program and figure: a "
        "round's runs of both counts differenced, the estimate over rounds",
        by("program", "figure"))
    per_unit_ci95: dict[str, dict[str, tuple[float, float] | None]] = f(
        "figure", "its 95% interval, by program and figure; null below 6 rounds",
        by("program", "figure", then=ordered), factory=dict)
    users: tuple = users()

    def lineup(self):
        return programs.lineup(self.per_unit, self.users or ())


PLAIN_WORD = ("is not a plain word (letters, digits, '-', '_' and '.', at most 40, the "
              "first a letter or digit, not ending in -size)")


def plain_word(x):
    """A user's program's name: a word that is safe as a file's name and a key,
    and no other program's files' (NAME-size.folded is a sized profile's)."""
    if re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9_.-]{0,39}", x) and not x.endswith("-size"):
        return None
    return f"{x!r} {PLAIN_WORD}"


@dataclass
class OwnProgram:
    """A user's own program, set beside the registry's by --program: what a
    file must say of it to be read back with no registry of its own."""
    unit: str = f("", "what one of its units is", one_of("process", "thread"))
    command: str = f("", "its executable, as given, made absolute; its checksum is in "
                     "provenance.sha256 under its name")


def own_of(lineup):
    """What a file says of the user's own programs of a lineup; None, and
    not written, where there is none."""
    return {p.name: OwnProgram(unit=p.unit, command=p.command) for p in lineup if p.own} or None


def own_programs(x):
    for name in x:
        why = plain_word(name) or (f"{name!r} is a registry program's name"
                                   if name in programs.names() else None)
        if why:
            return why
    return None


def listed_programs(x, own=()):
    return by("program")(dict.fromkeys(x), own)


listed_programs.keyed = True


@dataclass
class SettingsFields:
    precision: float = f("share", "the target half-width of every interval", positive)
    max_time: float = f("s", "the time allowed for each configuration", positive)
    rounds: int | None = f("", "a fixed number of rounds, or null")
    runs: int = f("", "timed runs of each program a round", positive)
    warmup: int = f("", "untimed runs of each before the first round", not_negative)
    counts: list[int] = f("units", "the counts asked for")
    cpus: list[int] = f("CPUs", "the CPU set sizes asked for")
    build: str = f("", "the build folder")
    out: str = f("", "the results folder")
    programs: list[str] = f("", "the programs measured, the baseline first", listed_programs)
    profile: bool = f("", "whether --profile ran", default=False)
    pages: list[str] | None = f("", "the page kinds scanned (4k, huge), or null", default=None)
    history: str | None = f("", "the history folder, or null with --no-history", default=None)
    like: str | None = f("", "with --like: the process id or the shape file given",
                         default=None)
    server_like: str | None = f("", "with --server-like: the process id or the shape file "
                                "given", default=None)
    own: dict[str, OwnProgram] | None = f("", "each user's own program (--program), by "
                                          "name; missing where there is none",
                                          own_programs, default=None)
    grows_at: float = f("share", "what a scan's range must add to a unit's cost at its first "
                        "point for a way to grow with the parent (--grows-at); 5% in files "
                        "from before it", positive,
                        default=GROWS_AT)

    def scanned(self):
        """Whether the run was a scan, of any axis, or at a shape."""
        return bool(axes.scanned(self) or self.like)


# The settings, with each axis's values as asked (model/axes.py).
Settings = make_dataclass("Settings", [
    (a.key, list[int] | None, f(a.unit_of, a.asked, default=None)) for a in axes.AXES],
    bases=(SettingsFields,), namespace={"__module__": __name__})


@dataclass
class Provenance:
    commit: str | None = f("", "the git commit of the code")
    local_changes: bool | None = f("", "whether tracked files differed from it")
    build_type: str = f("", "the CMake build type")
    cache_flags: dict[str, str] = f("", "the compile and link flags in the CMake cache")
    compiler: str | None = f("", "the compiler's version line")
    sha256: dict[str, str] = f("", "each timed binary's checksum, headline configuration")
    started: str = f("UTC", "when the run started, ISO 8601")
    hostname: str = f("", "the machine's host name")
    kernel: str = f("", "the kernel release")
    glibc: str | None = f("", "the C library's version")
    cpu_model: str = f("", "the CPU's model name")
    cpus_usable: int = f("CPUs", "CPUs this run could use", positive)
    cpus_online: int = f("CPUs", "CPUs online", positive)
    load_before: list[float] = f("", "1, 5 and 15 minute load averages before the rounds")
    load_after: list[float] = f("", "and after them")
    settings: Settings = f("", "the settings, as below")
    tools: dict[str, str | None] = f("", "each outside tool's version line")
    flags: dict[str, dict[str, str]] = f(
        "", "each program's real compile and link flags, from the build's own files",
        factory=dict)
    busy: str | None = f("", "how the machine was busy before the rounds, or null",
                         default=None)
    machine_id: str | None = f("", "/etc/machine-id, which tells machines apart where host "
                               "names are alike", default=None)
    virtualization: str | None = f("", "the kind of virtualisation (systemd-detect-virt), "
                                   "'none' on bare metal", default=None)


@dataclass
class PointProgram:
    count: int = f("units", "units the program made here: the baseline always 1000, the "
                   "others from the fixed series", positive)
    per_unit: dict[str, float] = f("figure", "each figure in the units' window over the "
                                   "units, the estimate over rounds, by figure",
                                   by("figure", then=positive))
    per_unit_ci95: dict[str, tuple[float, float] | None] = f(
        "figure", "its 95% interval, by figure", by("figure", then=interval))
    whole_s: float = f("s", "median whole run, as hyperfine timed it: a check", positive)
    setup_s: float = f("s", "median of a whole run less its window: the memory's set-up "
                       "and tear-down")
    windows: dict[str, list[float]] = f("figure", "every round's figure of a run in the "
                                        "window, by figure", by("figure"))
    huge_share: float | None = f("share", "of the held memory backed by huge pages, from its "
                                 "own smaps entry; null at 0 bytes", not_negative)
    maps: int = f("mappings", "mappings the process held as its window began", not_negative)
    fds: int | None = f("descriptors", "open descriptors it held as its window began; null "
                        "in files from before they were counted", not_negative, default=None)
    hugetlb_left_kb: int | None = f(
        "KiB", "at a shape (--like), the size of its hugetlb mappings the replica left out, "
        "this machine having none of their pages reserved; missing elsewhere", not_negative,
        default=None)
    start: dict[str, float] | None = f(
        "figure", "a pool's (a program that marked its tasks' window): its start, from the "
        "library's set-up to its tasks' first, a run's figure, the estimate over rounds, by "
        "figure; per_unit is then a task's; missing for a way that is not a pool",
        by("figure", then=positive), default=None)
    start_ci95: dict[str, tuple[float, float] | None] | None = f(
        "figure", "its 95% interval, by figure", by("figure", then=interval), default=None)


@dataclass
class ScanPoint(Lined):
    point: Point = f("", "where it was measured", flat=True)
    huge_share: float | None = f("share", "the lowest of the programs' huge-page shares; "
                                 "null at 0 bytes", not_negative)
    programs: dict[str, PointProgram] = f("", "each program's figures, by name", by("program"))
    ratios: Ratios = f("", "each program's figures per unit in the window over the "
                       "baseline's, by program and figure", by("program", "figure"))
    rounds: int = f("", "rounds timed: every point of a scan is in every round", positive)
    ended_by: str = f("", "what ended the rounds",
                      one_of("precision", "max-time", "rounds", "stopped", "failed"))
    elapsed_s: float = f("s", "the scan's rounds' time, checks to last round, which its "
                         "points share", positive)
    whole_ratios: Ratios | None = f("", "the same of whole runs, as hyperfine timed them, per "
                                    "unit; a check", by("program", "figure"), default=None)
    users: tuple = users()


# Each axis's step, as a line's slope is of.
STEPS = ", ".join(a.unit for a in axes.AXES)


@dataclass
class PairSlope:
    start: float = f("axis", f"the nearer point, in the axis's steps: {STEPS}", key="from")
    to: float = f("axis", "the farther point")
    slope: float = f("figure", "what each step of the axis adds to a unit between the two: "
                     "each round's slope, the estimate over rounds")
    slope_ci95: tuple[float, float] | None = f("figure", "its 95% interval; null below 6 "
                                               "rounds", ordered)


@dataclass
class Bend:
    at: float = f("axis", "the point the line bends at, in the axis's steps")
    bend: float = f("figure", "the slope after it less the slope before it, round by round, "
                    "the estimate over rounds: 0 for a straight line")
    bend_ci95: tuple[float, float] | None = f("figure", "its 95% interval; null below 6 "
                                              "rounds", ordered)


@dataclass
class FitLine:
    at_zero: float = f("figure", "a unit's figure with none of the axis: each round's line "
                       "through its points by least squares, the estimate over rounds")
    at_zero_ci95: tuple[float, float] | None = f("figure", "its 95% interval; null below 6 "
                                                 "rounds", ordered)
    slope: float = f("figure", f"what each step of the axis adds to a unit ({STEPS}): each "
                     "round's, the estimate over rounds")
    slope_ci95: tuple[float, float] | None = f("figure", "its 95% interval; null below 6 "
                                               "rounds", ordered)
    pairs: list[PairSlope] = f("", "the slope between each two neighbouring points; empty "
                               "in files from before version 4", factory=list)
    bends: list[Bend] = f("", "at each point between two others, how the slope changes "
                          "there; empty in files from before version 4", factory=list)
    rounds: int | None = f("", "the rounds the line is made of; null in files from before "
                           "version 4", positive, default=None)


# A line through a scan's points: by figure, then by program; null below two points.
Fits = dict[str, dict[str, FitLine | None]]


@dataclass
class AxisScan:
    points: list[ScanPoint] = f("", "a point for each value asked for, a size's (or one "
                                "at a size's) on each page kind")
    fits: dict[str, Fits] = f(
        "", f"a line through each page kind's points, per the axis's step ({STEPS}), by page "
        "kind, figure and program: 4k alone on an axis other than a size's or one at a size's",
        by("page kind", "figure", "program"))


@dataclass
class LibraryCheck:
    counts: dict[str, int] = f("units", "each program's units, as at the 0-byte point",
                               by("program", then=positive))
    plain_ratios: Ratios = f("", "whole runs at 0 bytes without the library, per unit over "
                             "the baseline's, by program and figure", by("program", "figure"))
    loaded_ratios: Ratios = f("", "the same with it loaded: the 0-byte point's whole runs",
                              by("program", "figure"))
    shift: Ratios = f("", "loaded over plain, round by round (both in every round): 1 where "
                      "the library adds nothing", by("program", "figure"))
    users: tuple = users()

    def lineup(self):
        return programs.lineup(self.counts, self.users or ())


@dataclass
class Pooled:
    runs: int = f("", "runs pooled: the earlier ones and this one", positive)
    pooled: float = f("ratio", "the figure over them all, a random-effects estimate", positive)
    pooled_interval: tuple[float, float] | None = f("ratio", "its 95% interval", interval)
    between_run_sd: float | None = f(
        "share", "how much runs differ beyond their own intervals, from the earlier runs "
        "(at least two); null before", not_negative)
    prediction_interval: tuple[float, float] | None = f(
        "ratio", "the 95% interval for the figure a next run will report, from the earlier "
        "runs alone (at least three); null before", interval)
    within: bool | None = f("", "whether this run's figure falls inside it")
    last: Ratio | None = f("", "the latest earlier run's figure", default=None)
    apart: bool | None = f("", "whether the intervals of some two of the runs do not meet",
                           default=None)


@dataclass
class PointPooled:
    point: Point = f("", "the point", flat=True)
    earlier_runs: int = f("", "earlier runs of this point", not_negative)
    pooled: dict[str, dict[str, Pooled | None]] = f("", "its ratios pooled, by program and "
                                                    "figure", by("program", "figure"))


@dataclass
class Repeatability:
    earlier_runs: int = f("", "earlier runs of these binaries, with these settings, on this "
                          "machine", not_negative)
    machine: str = f("", "the machine they share: CPU model, CPUs, kernel, machine-id")
    pooled: dict[str, dict[str, Pooled | None]] = f(
        "", "each ratio over the runs, by program and figure; null with none earlier",
        by("program", "figure"))
    scans: dict[str, list[PointPooled]] | None = f(
        "", "each point of each axis scanned, pooled the same way, by axis", by("axis"),
        default=None)
    like: list[PointPooled] | None = f("", "with --like: the shape's point", default=None)

    def points(self, axis):
        return (self.scans or {}).get(axis.key)


@dataclass
class Like:
    shape: Shape = f("", "the shape, as bench/shape writes it: its digest names it")
    zero: ScanPoint = f("", "the 0-byte point, measured in the same rounds")
    adds: dict[str, dict[str, float]] = f(
        "figure", "what the shape adds to a unit over the 0-byte point, by program and "
        "figure: each round's difference, the estimate over rounds; in parts, each round's "
        "figure at the whole shape extrapolated", by("program", "figure"))
    adds_ci95: dict[str, dict[str, tuple[float, float] | None]] = f(
        "figure", "its 95% interval, by program and figure; null below 6 rounds",
        by("program", "figure", then=ordered))
    point: ScanPoint | None = f("", "every program holding the shape's replica, in the form "
                                "of a scan's point; null where the shape was measured in "
                                "parts", default=None)
    parts: list[ScanPoint] | None = f(
        "", "where the shape and its children's page tables did not fit this machine or "
        "its cgroup: each part, its memory scaled by the point's part (its threads and "
        "descriptors whole); null otherwise", default=None)
    whole: dict[str, dict[str, float]] | None = f(
        "figure", "in parts: each figure a unit at the whole shape, extrapolated from the "
        "parts: each round's straight line through them against the share of the memory "
        "(linear in the memory), at 1, the estimate over rounds", by("program", "figure"),
        default=None)
    whole_ci95: dict[str, dict[str, tuple[float, float] | None]] | None = f(
        "figure", "its 95% interval", by("program", "figure", then=ordered), default=None)

    def lineup(self):
        return (self.point or self.zero).lineup()

    def at_shape(self):
        """The points at the shape: the whole, or its parts."""
        return [self.point] if self.point else list(self.parts or [])


@dataclass
class Results(Lined):
    schema: int = f("", "the version of this layout")
    programs: dict[str, ProgramRuns] = f("", "the headline configuration's runs, by program",
                                         by("program"))
    ratios: Ratios = f("", "the headline configuration's ratios, by program and figure",
                       by("program", "figure"))
    ratio: Ratio | None = f("", "the headline running-time ratio: drassel's over velmit's; "
                            "null without drassel")
    cpu_ratio: Ratio | None = f("", "the headline CPU-time ratio: drassel's over velmit's")
    count: int = f("units", "the headline configuration's units", positive)
    cpus: int = f("CPUs", "the headline configuration's CPU count", positive)
    rounds: int = f("", "the headline configuration's rounds", positive)
    ended_by: str = f("", "what ended its rounds",
                      one_of("precision", "max-time", "rounds", "failed"))
    headline_config: int = f("", "which of configs is the headline", not_negative)
    configs: list[Config] = f("", "every count and CPU set measured")
    marginal: list[Marginal] = f("", "what one more unit costs between two counts")
    settings: Settings = f("", "the settings of the run")
    provenance: Provenance = f("", "where the figures came from")
    busy: str | None = f("", "how the machine was busy, or null", default=None)
    scans: dict[str, AxisScan] | None = f(
        "", "each axis scanned (model/axes.py), by its key: its points "
        "and the lines through them", by("axis"), default=None)
    like: Like | None = f("", "with --like: every program at the shape's replica beside the "
                          "0-byte point", default=None)
    server_shape: Shape | None = f("", "with --server-like: the shape whose replica the fork "
                                   "server's server held in every run of it, as bench/shape "
                                   "writes it", default=None)
    repeatability: Repeatability | None = f(
        "", "how this run sits among the earlier runs in the history", default=None)
    library_check: LibraryCheck | None = f(
        "", "with a 0-byte point: whether the library itself changes a whole run",
        default=None)
    stopped: str | None = f("", "what stopped a scan part way, and when: its points hold the "
                            "rounds that finished; null for a whole run", default=None)
    failed: str | None = f("", "what failure of a program ended the run part way, and when: "
                           "the program, its status and its own error line (or that it did "
                           "not end, or left a process behind), and the round; what was "
                           "measured holds the rounds before it; null for a whole run",
                           default=None)
    users: tuple = users()

    def headline(self):
        return self.configs[self.headline_config]

    def points(self, axis):
        """The points scanned along an axis, or None where it was not."""
        scan = (self.scans or {}).get(axis.key)
        return scan.points if scan else None

    def fit(self, axis):
        """And the lines through them, by page kind."""
        scan = (self.scans or {}).get(axis.key)
        return scan.fits if scan else None



# profile.json ------------------------------------------------------------------

@dataclass
class ProgramProfile:
    syscalls_per_unit: dict[str, float] = f("calls", "system calls per unit, by name")
    syscalls_per_unit_by_who: dict[str, dict[str, float]] = f(
        "calls", "the same by who made them")
    cpu_us_per_unit: dict[str, float] = f("µs", "sampled CPU per unit, by kernel entry")
    cpu_us_per_unit_by_who: dict[str, dict[str, float]] = f("µs", "the same by who spent it")
    sampled_cpu_us_per_unit: float = f("µs", "all the samples, per unit", not_negative)
    measured_cpu_us_per_unit: float = f(
        "µs", "CPU of as many runs without perf, alternating with the sampled", positive)
    profiled_cpu_us_per_unit: float = f(
        "µs", "CPU of the sampled runs themselves, as the kernel accounted it", positive)
    timed_cpu_us_per_unit: float = f("µs", "the timing's own CPU per unit", not_negative)
    sampled_share_of_profiled: float = f(
        "share", "the samples over the sampled runs' own CPU: how much perf saw",
        not_negative)
    sampled_share_of_measured: float = f("share", "the samples over the unprofiled CPU",
                                         not_negative)
    profiler_cost: float = f("share", "how much more CPU the runs took under perf")
    runs: int = f("", "sampled runs, and as many unsampled", positive)
    samples: int = f("", "samples of the program", not_negative)
    count: int | None = f("units", "units a run of the program made", positive, default=None)


@dataclass
class SizedProfile(Lined):
    point: Point = f("", "where it was profiled", flat=True)
    period_ns: int = f("ns", "CPU time between samples", positive)
    programs: dict[str, ProgramProfile] = f("", "each program's profile in the units' "
                                            "window only, by name", by("program"))
    elapsed_s: float = f("s", "how long it took", not_negative)
    count: int | None = f("units", "drassel's units there (each program's own is in its "
                          "profile)", positive, default=None)
    users: tuple = users()


@dataclass
class Profile(Lined):
    schema: int = f("", "the version of this layout")
    count: int = f("units", "units per program", positive)
    cpus: int = f("CPUs", "CPUs sampled", positive)
    period_ns: int = f("ns", "CPU time between samples", positive)
    sample_rate_hz: float = f("Hz", "samples per second of CPU", positive)
    programs: dict[str, ProgramProfile] = f("", "each program's profile, by name",
                                            by("program"))
    elapsed_s: float = f("s", "how long the profile took", not_negative)
    sized: SizedProfile | None = f("", "with a sizes scan: the same at its largest size",
                                   default=None)
    own: dict[str, OwnProgram] | None = f("", "each user's own program, as in results.json's "
                                          "settings", own_programs, default=None)
    users: tuple = users()

