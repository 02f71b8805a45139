"""The results model: what results.json and profile.json hold, read and written.

Each file is a tree of the classes below; a field's type, unit and meaning
are declared once, here. `load` reads every version it knows and refuses
anything else in one line naming the file and the field; `save` writes
atomically. A field with a default may be missing from a file: adding one
needs no new version, while renaming or removing one does.
"""

from __future__ import annotations

import functools
import json
import math
import types
import typing
from dataclasses import MISSING, dataclass, field, fields, is_dataclass
from pathlib import Path

from ..kit.outdir import write_atomic

VERSION = 2
READS = (2,)
METHOD = "Hodges-Lehmann, Wilcoxon signed-rank interval over rounds"


class Invalid(Exception):
    """A file that is not what it should be: one line naming it and the field."""

    def __init__(self, path, where, why):
        super().__init__(f"{path}: {where + ': ' if where else ''}{why}")
        self.path, self.where, self.why = path, where, why


# checks on a field's value: None when it is sound, else why not

def positive(x):
    return None if x > 0 else f"{x!r} is not above 0"


def not_negative(x):
    return None if x >= 0 else f"{x!r} is below 0"


def interval(x):
    lo, hi = x
    if not 0 < lo <= hi:
        return f"[{lo!r}, {hi!r}] is not an interval of positive numbers, low to high"
    return None


def one_of(*allowed):
    def check(x):
        return None if x in allowed else f"{x!r} is not one of {', '.join(allowed)}"
    return check


def f(unit="", doc="", check=None, default=MISSING, factory=MISSING, key=None):
    """A field: its unit, its meaning, a check, a default if it may be missing,
    and its key in the file where that is not its name."""
    meta = {"unit": unit, "doc": doc, "check": check, "key": key}
    if factory is not MISSING:
        return field(default_factory=factory, metadata=meta)
    return field(default=default, metadata=meta)


# results.json ------------------------------------------------------------------

@dataclass
class Ratio:
    median: float = f("ratio", "the estimate: what a process costs in threads", positive)
    ci95: tuple[float, float] | None = f(
        "ratio", "the 95% interval, low and high; null below 6 rounds", interval)
    half_width: float | None = f(
        "share", "the larger distance from the estimate to an end, over the estimate",
        not_negative)
    rounds: int = f("", "rounds the estimate is made of", positive)
    method: str = f("", "how the estimate and interval are made", default=METHOD)


@dataclass
class ProgramRuns:
    count: int = f("units", "units the program makes", positive)
    median_s: float = f("s", "median running time of a run", positive)
    q1_s: float = f("s", "first quartile of the runs", positive)
    q3_s: float = f("s", "third quartile of the runs", positive)
    min_s: float = f("s", "fastest run", positive)
    max_s: float = f("s", "slowest run", positive)
    per_unit_us: float = f("µs", "median running time over the units", positive)
    cpu_s: float = f("s", "median CPU time (user + system, the whole tree) of a round",
                     not_negative)
    cpu_per_unit_us: float = f("µs", "median CPU time over the units", not_negative)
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
    round_cpu_s: list[float] = f("s", "every round's CPU time")


@dataclass
class RoundLogRatios:
    running: list[float] = f("log ratio", "each round's log running-time ratio")
    cpu: list[float] = f("log ratio", "each round's log CPU-time ratio")


@dataclass
class Config:
    count: int = f("units", "units per program", positive)
    cpus: int = f("CPUs", "how many CPUs the programs may use", positive)
    cpu_list: list[int] = f("", "which CPUs")
    programs: dict[str, ProgramRuns] = f("", "each program's runs, by name")
    ratio: Ratio = f("", "running time: drassel's over velmit's")
    cpu_ratio: Ratio = f("", "CPU time: drassel's over velmit's")
    rounds: int = f("", "rounds timed", positive)
    ended_by: str = f("", "what ended the rounds", one_of("precision", "max-time", "rounds"))
    elapsed_s: float = f("s", "this configuration's time, checks to accounting", positive)
    timed_share: float = f("share", "of that time spent in timed runs", not_negative)
    round_log_ratios: RoundLogRatios = f("", "the rounds the ratios are made of")
    sha256: dict[str, str] = f("", "each timed binary's checksum", factory=dict)
    pinned: bool = f("", "whether the programs were pinned to cpu_list", default=False)


@dataclass
class Marginal:
    cpus: int = f("CPUs", "the CPU set", positive)
    start: int = f("units", "the smaller count", key="from")
    to: int = f("units", "the larger count")
    velmit_us: float = f("µs", "what one more thread cost between the two")
    drassel_us: float = f("µs", "what one more process cost between the two")


@dataclass
class Settings:
    precision: float = f("share", "the target half-width of both intervals", positive)
    max_time: float = f("s", "the time allowed for each configuration", positive)
    rounds: int | None = f("", "a fixed number of rounds, or null")
    runs: int = f("", "timed runs of each program a round", positive)
    warmup: int = f("", "untimed runs of each before the first round", not_negative)
    counts: list[int] = f("units", "the counts asked for")
    cpus: list[int] = f("CPUs", "the CPU set sizes asked for")
    build: str = f("", "the build folder")
    out: str = f("", "the results folder")
    profile: bool = f("", "whether --profile ran", default=False)
    sizes: list[int] | None = f("bytes", "the sizes scanned, or null", default=None)
    pages: list[str] | None = f("", "the page kinds scanned (4k, huge), or null", default=None)
    mappings: list[int] | None = f("mappings", "the mapping counts scanned, or null",
                                   default=None)
    history: str | None = f("", "the history folder, or null with --no-history", default=None)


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
    count: int = f("units", "units the program made: drassel the point's count, velmit "
                   "always 1000", positive)
    per_unit_us: float = f("µs", "the units' window over the units: the estimate over rounds",
                           positive)
    per_unit_ci95: tuple[float, float] | None = f("µs", "its 95% interval", interval)
    cpu_per_unit_us: float = f("µs", "CPU time in the window (the process's and its reaped "
                               "children's) over the units", positive)
    cpu_per_unit_ci95: tuple[float, float] | None = f("µs", "its 95% interval", interval)
    whole_s: float = f("s", "median whole run, as hyperfine timed it: a check", positive)
    setup_s: float = f("s", "median of a whole run less its window: the memory's set-up "
                       "and tear-down")
    windows_s: list[float] = f("s", "every round's window")
    window_cpu_s: list[float] = f("s", "every round's CPU time in the window")
    huge_share: float | None = f("share", "of the held memory backed by huge pages, from its "
                                 "own smaps entry; null at 0 bytes", not_negative)
    maps: int = f("mappings", "mappings the process held as its window began", not_negative)


@dataclass
class ScanPoint:
    bytes: int = f("bytes", "memory each program held, touched, private and anonymous",
                   not_negative)
    pages: str = f("", "the page kind it was advised", one_of("4k", "huge"))
    mappings: int = f("mappings", "one-page mappings each program held besides",
                      not_negative)
    huge_share: float | None = f("share", "the lower of the programs' huge-page shares; "
                                 "null at 0 bytes", not_negative)
    count: int = f("units", "drassel's units at this point, from the fixed series", positive)
    programs: dict[str, PointProgram] = f("", "each program's figures, by name")
    ratio: Ratio = f("", "running time per unit in the window: drassel's over velmit's")
    cpu_ratio: Ratio = f("", "CPU time per unit in the window: drassel's over velmit's")
    rounds: int = f("", "rounds timed", positive)
    ended_by: str = f("", "what ended the rounds", one_of("precision", "max-time", "rounds"))
    elapsed_s: float = f("s", "this point's time, check to last round", positive)
    whole_ratio: Ratio | None = f("", "whole runs' running time, as hyperfine timed them, per "
                                  "unit: drassel's over velmit's; a check", default=None)
    whole_cpu_ratio: Ratio | None = f("", "the same of whole runs' CPU time", default=None)


@dataclass
class SizeLine:
    process_us: float = f("µs", "a process's cost at 0 bytes, fitted")
    process_us_ci95: tuple[float, float] = f("µs", "its 95% interval")
    process_us_per_gib: float = f("µs", "what each GiB of the parent adds to a process")
    process_us_per_gib_ci95: tuple[float, float] = f("µs", "its 95% interval")
    thread_us: float = f("µs", "a thread's cost at 0 bytes, fitted")
    thread_us_ci95: tuple[float, float] = f("µs", "its 95% interval")
    thread_us_per_gib: float = f("µs", "what each GiB adds to a thread")
    thread_us_per_gib_ci95: tuple[float, float] = f("µs", "its 95% interval")


@dataclass
class SizeFit:
    running: SizeLine | None = f("", "of the running time per unit; null below two points")
    cpu: SizeLine | None = f("", "of the CPU time per unit")


@dataclass
class MappingLine:
    process_us: float = f("µs", "a process's cost at no extra mappings, fitted")
    process_us_ci95: tuple[float, float] = f("µs", "its 95% interval")
    process_us_per_1000_mappings: float = f("µs", "what each 1000 mappings add to a process")
    process_us_per_1000_mappings_ci95: tuple[float, float] = f("µs", "its 95% interval")
    thread_us: float = f("µs", "a thread's cost at no extra mappings, fitted")
    thread_us_ci95: tuple[float, float] = f("µs", "its 95% interval")
    thread_us_per_1000_mappings: float = f("µs", "what each 1000 mappings add to a thread")
    thread_us_per_1000_mappings_ci95: tuple[float, float] = f("µs", "its 95% interval")


@dataclass
class MappingFit:
    running: MappingLine | None = f("", "of the running time per unit; null below two points")
    cpu: MappingLine | None = f("", "of the CPU time per unit")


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


@dataclass
class PointPooled:
    bytes: int = f("bytes", "the point's memory", not_negative)
    pages: str = f("", "its page kind", one_of("4k", "huge"))
    mappings: int = f("mappings", "its mappings", not_negative)
    earlier_runs: int = f("", "earlier runs of this point", not_negative)
    ratio: Pooled | None = f("", "its running-time ratio pooled")
    cpu_ratio: Pooled | None = f("", "its CPU-time ratio pooled")


@dataclass
class Repeatability:
    earlier_runs: int = f("", "earlier runs of these binaries, with these settings, on this "
                          "machine", not_negative)
    machine: str = f("", "the machine they share: CPU model, CPUs, kernel, machine-id")
    ratio: Pooled | None = f("", "the running-time ratio over the runs; null with none earlier")
    cpu_ratio: Pooled | None = f("", "the CPU-time ratio over the runs")
    sizes: list[PointPooled] | None = f("", "each point of a sizes scan, pooled the same way",
                                        default=None)
    mappings: list[PointPooled] | None = f("", "each point of a mappings scan", default=None)


@dataclass
class Results:
    schema: int = f("", "the version of this layout")
    programs: dict[str, ProgramRuns] = f("", "the headline configuration's runs, by program")
    ratio: Ratio = f("", "the headline running-time ratio")
    cpu_ratio: Ratio = f("", "the headline CPU-time ratio")
    count: int = f("units", "the headline configuration's units", positive)
    cpus: int = f("CPUs", "the headline configuration's CPU count", positive)
    rounds: int = f("", "the headline configuration's rounds", positive)
    ended_by: str = f("", "what ended its rounds", one_of("precision", "max-time", "rounds"))
    headline_config: int = f("", "which of configs is the headline", not_negative)
    configs: list[Config] = f("", "every count and CPU set measured")
    marginal: list[Marginal] = f("", "what one more unit costs between two counts")
    settings: Settings = f("", "the settings of the run")
    provenance: Provenance = f("", "where the figures came from")
    busy: str | None = f("", "how the machine was busy, or null", default=None)
    sizes: list[ScanPoint] | None = f("", "with --sizes: a point for each size and page kind",
                                      default=None)
    size_fit: dict[str, SizeFit] | None = f(
        "", "with --sizes: a line through each page kind's points, by page kind", default=None)
    mappings: list[ScanPoint] | None = f("", "with --mappings: a point for each count",
                                         default=None)
    mapping_fit: MappingFit | None = f("", "with --mappings: a line through its points",
                                       default=None)
    repeatability: Repeatability | None = f(
        "", "how this run sits among the earlier runs in the history", default=None)
    stopped: str | None = f("", "what stopped a scan part way, and after how many points: "
                            "only the points that finished are here; null for a whole run",
                            default=None)

    def headline(self):
        return self.configs[self.headline_config]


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
class SizedProfile:
    bytes: int = f("bytes", "the memory each program held", not_negative)
    pages: str = f("", "its page kind", one_of("4k", "huge"))
    mappings: int = f("mappings", "one-page mappings held besides", not_negative)
    count: int = f("units", "drassel's units there", positive)
    period_ns: int = f("ns", "CPU time between samples", positive)
    programs: dict[str, ProgramProfile] = f("", "each program's profile in the units' "
                                            "window only, by name")
    elapsed_s: float = f("s", "how long it took", not_negative)


@dataclass
class Profile:
    schema: int = f("", "the version of this layout")
    count: int = f("units", "units per program", positive)
    cpus: int = f("CPUs", "CPUs sampled", positive)
    period_ns: int = f("ns", "CPU time between samples", positive)
    sample_rate_hz: float = f("Hz", "samples per second of CPU", positive)
    programs: dict[str, ProgramProfile] = f("", "each program's profile, by name")
    elapsed_s: float = f("s", "how long the profile took", not_negative)
    sized: SizedProfile | None = f("", "with a sizes scan: the same at its largest size",
                                   default=None)


# reading and writing -----------------------------------------------------------------

def _kind(value):
    return {dict: "an object", list: "a list", str: "a string", bool: "true or false",
            type(None): "null", int: "a number", float: "a number"}.get(type(value), "?")


def _decode(tp, value, where, path):
    def wrong(want):
        raise Invalid(path, where, f"{_kind(value)} where {want} belongs")

    origin, args = typing.get_origin(tp), typing.get_args(tp)
    if origin in (typing.Union, types.UnionType):
        if value is None:
            if type(None) in args:
                return None
            wrong("a value")
        return _decode(next(a for a in args if a is not type(None)), value, where, path)
    if is_dataclass(tp):
        if not isinstance(value, dict):
            wrong("an object")
        return _record(tp, value, where, path)
    if origin is list:
        if not isinstance(value, list):
            wrong("a list")
        if args[0] is float and all(type(v) is float and math.isfinite(v) for v in value):
            return value  # the runs' times, hundreds of them: the common case at once
        return [_decode(args[0], v, f"{where}[{i}]", path) for i, v in enumerate(value)]
    if origin is tuple:
        if not isinstance(value, list) or len(value) != len(args):
            wrong(f"a list of {len(args)}")
        return tuple(_decode(a, v, f"{where}[{i}]", path)
                     for i, (a, v) in enumerate(zip(args, value)))
    if origin is dict:
        if not isinstance(value, dict):
            wrong("an object")
        return {k: _decode(args[1], v, f"{where}.{k}", path) for k, v in value.items()}
    if tp is float:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            wrong("a number")
        if not math.isfinite(value):
            raise Invalid(path, where, f"{value!r} is not a finite number")
        return float(value)
    if tp is int:
        if isinstance(value, bool) or not isinstance(value, int):
            wrong("a whole number")
        if abs(value) >= 2 ** 63:
            raise Invalid(path, where, f"{value} is out of range")
        return value
    if tp in (str, bool):
        if not isinstance(value, tp):
            wrong("a string" if tp is str else "true or false")
        return value
    raise TypeError(f"no decoding for {tp}")


@functools.cache
def _fields(cls):
    """A record's fields with their types, worked out once: a history of
    thousands of files is read field by field."""
    hints = typing.get_type_hints(cls)
    return [(fl, hints[fl.name]) for fl in fields(cls)]


def _record(cls, data, where, path):
    values = {}
    for fl, hint in _fields(cls):
        key = fl.metadata["key"] or fl.name
        sub = f"{where}.{key}" if where else key
        if key not in data:
            if fl.default is MISSING and fl.default_factory is MISSING:
                raise Invalid(path, sub, "missing")
            continue
        value = _decode(hint, data[key], sub, path)
        check = fl.metadata.get("check")
        why = check(value) if check and value is not None else None
        if why:
            raise Invalid(path, sub, why)
        values[fl.name] = value
    return cls(**values)


# Bounds on what a file from outside may hold before it is read at all.
MAX_BYTES = 64 << 20
MAX_DIGITS = 20  # of a whole number: more than any count or time here needs


def _whole(text):
    if len(text.lstrip("-")) > MAX_DIGITS:
        raise ValueError(f"a number of {len(text.lstrip('-'))} digits")
    return int(text)


def parse(cls, text, path):
    """The file's text as a cls, or Invalid."""
    try:
        data = json.loads(text, parse_int=_whole)
    except json.JSONDecodeError as e:
        raise Invalid(path, "", f"broken JSON: {e.msg} at line {e.lineno}, column {e.colno}")
    except RecursionError:
        raise Invalid(path, "", "broken JSON: nested too deep") from None
    except ValueError as e:
        raise Invalid(path, "", f"broken JSON: {e}") from None
    name = "results.json" if cls is Results else "profile.json"
    if not isinstance(data, dict) or "schema" not in data:
        raise Invalid(path, "", f"not a {name} of bench/compare: it has no schema")
    if data["schema"] not in READS:
        raise Invalid(path, "schema", f"version {data['schema']!r}; this harness reads "
                      f"version {', '.join(map(str, READS))}")
    return _record(cls, data, "", path)


def load(path, cls=None):
    """Reads a results.json (or, with cls=Profile, a profile.json)."""
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_BYTES + 1)
        if len(data) > MAX_BYTES:
            raise Invalid(path, "", f"over {MAX_BYTES >> 20} MiB: not a file of bench/compare")
        text = data.decode()
    except UnicodeDecodeError:
        raise Invalid(path, "", "not text") from None
    except OSError as e:
        raise Invalid(path, "", f"cannot be read: {e.strerror}") from None
    return parse(cls or Results, text, path)


def encode(value):
    """A record as plain JSON values, under the keys of the file."""
    if is_dataclass(value):
        # A later field left at its empty default is not written: a file
        # without the feature reads as it did before the field was added.
        return {fl.metadata["key"] or fl.name: encode(getattr(value, fl.name))
                for fl in fields(value)
                if not (fl.default is None and getattr(value, fl.name) is None)}
    if isinstance(value, dict):
        return {k: encode(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [encode(v) for v in value]
    return value


def text(record):
    return json.dumps(encode(record), indent=2, ensure_ascii=False) + "\n"


def save(record, path):
    """Writes a Results or Profile to path at once: a reader sees the old or the new."""
    write_atomic(path, text(record))


# the docs page -----------------------------------------------------------------

def _type_text(tp):
    origin, args = typing.get_origin(tp), typing.get_args(tp)
    if origin in (typing.Union, types.UnionType):
        return _type_text(next(a for a in args if a is not type(None))) + " or null"
    if is_dataclass(tp):
        return tp.__name__
    if origin is list:
        return f"list of {_type_text(args[0])}"
    if origin is tuple:
        return f"[{', '.join(_type_text(a) for a in args)}]"
    if origin is dict:
        return f"{_type_text(args[1])} by name"
    return {float: "number", int: "whole number", str: "string", bool: "true/false"}[tp]


def _inner(tp):
    """The record class a field holds, through lists, dicts and nulls."""
    while typing.get_origin(tp) in (dict, list, typing.Union, types.UnionType):
        tp = [a for a in typing.get_args(tp) if a is not type(None)][-1]
    return tp if is_dataclass(tp) else None


def _table(cls):
    lines = ["| field | type | unit | meaning |", "|---|---|---|---|"]
    hints = typing.get_type_hints(cls)
    for fl in fields(cls):
        optional = fl.default is not MISSING or fl.default_factory is not MISSING
        lines.append(f"| `{fl.metadata['key'] or fl.name}` | {_type_text(hints[fl.name])} | "
                     f"{fl.metadata['unit']} | {fl.metadata['doc']}"
                     f"{' (may be missing)' if optional else ''} |")
    return lines


def describe():
    """The docs page for both files, from the classes above."""
    lines = ["# results.json and profile.json", "",
             "Made by `python3 -m bench.model.results > docs/results-json.md` from "
             "`bench/model/results.py`, which declares every field once.", "",
             f"Both files carry `schema`: the version of their layout, now {VERSION}. "
             f"This harness reads version {', '.join(map(str, READS))}. A field added "
             "later may be missing from older files of the same version; renaming or "
             "removing a field makes a new version. Numbers are finite; a ratio is "
             "drassel's figure over velmit's: what a process costs in threads. A type "
             "named in capitals is an object, described below its file.", ""]
    for title, top in (("results.json", Results), ("profile.json", Profile)):
        order, queue = [], [top]
        while queue:
            cls = queue.pop(0)
            if cls in order:
                continue
            order.append(cls)
            hints = typing.get_type_hints(cls)
            queue += [c for c in (_inner(hints[fl.name]) for fl in fields(cls)) if c]
        lines += [f"## {title}", ""] + _table(top) + [""]
        for cls in order[1:]:
            lines += [f"### {cls.__name__}", ""] + _table(cls) + [""]
    return "\n".join(lines)


if __name__ == "__main__":
    print(describe(), end="")
