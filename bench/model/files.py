"""results.json and profile.json read and written: `load` reads every
version it knows into the newest layout and refuses anything else in one
line naming the file and the field; `save` writes atomically. A file from
outside is read within bounds (its size, its nesting, its numbers' digits)
and every value is checked against its field.
"""

import functools
import json
import math
import types
import typing
from dataclasses import MISSING, fields, is_dataclass

from ..kit import reading
from ..kit.outdir import write_atomic
from . import axes, programs, upgrade
from . import results
from .fields import filed
from .results import VERSION, OwnProgram, Profile, Results

READS = (2, 3, 4, 5, 6)


class Invalid(Exception):
    """A file that is not what it should be: one line naming it and the field."""

    def __init__(self, path, where, why):
        super().__init__(f"{path}: {where + ': ' if where else ''}{why}")
        self.path, self.where, self.why = path, where, why


def _kind(value):
    return {dict: "an object", list: "a list", str: "a string", bool: "true or false",
            type(None): "null", int: "a number", float: "a number"}.get(type(value), "?")


def _decode(tp, value, where, path, own=()):
    def wrong(want):
        raise Invalid(path, where, f"{_kind(value)} where {want} belongs")

    origin, args = typing.get_origin(tp), typing.get_args(tp)
    if origin in (typing.Union, types.UnionType):
        if value is None:
            if type(None) in args:
                return None
            wrong("a value")
        return _decode(next(a for a in args if a is not type(None)), value, where, path, own)
    if is_dataclass(tp):
        if not isinstance(value, dict):
            wrong("an object")
        return _record(tp, value, where, path, own)
    if origin is list:
        if not isinstance(value, list):
            wrong("a list")
        if args[0] is float and all(type(v) is float and math.isfinite(v) for v in value):
            return value  # the runs' times, hundreds of them: the common case at once
        return [_decode(args[0], v, f"{where}[{i}]", path, own) for i, v in enumerate(value)]
    if origin is tuple:
        if not isinstance(value, list) or len(value) != len(args):
            wrong(f"a list of {len(args)}")
        return tuple(_decode(a, v, f"{where}[{i}]", path, own)
                     for i, (a, v) in enumerate(zip(args, value)))
    if origin is dict:
        if not isinstance(value, dict):
            wrong("an object")
        return {k: _decode(args[1], v, f"{where}.{k}", path, own) for k, v in value.items()}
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
    return [(fl, hints[fl.name]) for fl in filed(cls)]


def _optional(fl):
    """Whether a field may be missing from a file."""
    return not fl.metadata["required"] and (fl.default is not MISSING
                                            or fl.default_factory is not MISSING)


@functools.cache
def _lined(cls):
    """Whether a record holds the user's own programs its figures may name."""
    return any(fl.name == "users" for fl in fields(cls))


def _record(cls, data, where, path, own=()):
    """A record of a file whose user's own programs are own, each record
    that keeps figures by program name given them."""
    values = {"users": own} if _lined(cls) else {}
    for fl, hint in _fields(cls):
        if fl.metadata["flat"]:
            # Its fields are the holder's own in the file.
            values[fl.name] = _record(hint, data, where, path, own)
            continue
        key = fl.metadata["key"] or fl.name
        sub = f"{where}.{key}" if where else key
        if key not in data:
            if not _optional(fl):
                raise Invalid(path, sub, "missing")
            continue
        value = _decode(hint, data[key], sub, path, own)
        check = fl.metadata.get("check")
        why = None
        if check and value is not None:
            why = check(value, own) if getattr(check, "keyed", False) else check(value)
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
    data = json_bounded(text, path)
    name = "results.json" if cls is Results else "profile.json"
    if not isinstance(data, dict) or "schema" not in data:
        raise Invalid(path, "", f"not a {name} of bench/compare: it has no schema")
    if data["schema"] not in READS:
        raise Invalid(path, "schema", f"version {data['schema']!r}; this harness reads "
                      f"version {', '.join(map(str, READS))}")
    if data["schema"] == VERSION:
        return _record(cls, data, "", path, own_of(cls, data, path))
    old = data["schema"]
    try:
        data = upgrade.results(data) if cls is Results else upgrade.profile(data)
    except (KeyError, TypeError, AttributeError, ValueError, ZeroDivisionError) as e:
        raise Invalid(path, "", f"a version {old} file that cannot be read into version "
                      f"{VERSION}: {type(e).__name__} {e}") from None
    try:
        return _record(cls, data, "", path, own_of(cls, data, path))
    except Invalid as e:
        raise Invalid(path, e.where, f"{e.why} (a version {old} file, read as version "
                      f"{VERSION})") from None


def own_of(cls, data, path):
    """The user's own programs a file carries, as Programs, read before its
    figures, which are keyed by their names: a file reads back with no
    registry entry of theirs, and with its own, whatever another file of
    the same process names so."""
    where = "settings.own" if cls is Results else "own"
    holder = data.get("settings") if cls is Results else data
    held = holder.get("own") if isinstance(holder, dict) else None
    if held is None:
        return ()
    own = _decode(dict[str, OwnProgram], held, where, path)
    why = results.own_programs(own)
    if why:
        raise Invalid(path, where, why)
    return programs.owned((name, o.unit, o.command) for name, o in own.items())


def read_bounded(path, of="bench/compare"):
    """A file's text, refused in one line past MAX_BYTES or if not text."""
    try:
        data = reading.read_bytes(path, MAX_BYTES)
        if len(data) > MAX_BYTES:
            raise Invalid(path, "", f"over {MAX_BYTES >> 20} MiB: not a file of {of}")
        return data.decode()
    except UnicodeDecodeError:
        raise Invalid(path, "", "not text") from None
    except OSError as e:
        raise Invalid(path, "", f"cannot be read: {e.strerror}") from None


def load(path, cls=None):
    """Reads a results.json (or, with cls=Profile, a profile.json)."""
    return parse(cls or Results, read_bounded(path), path)


def json_bounded(text, path, each_object=None):
    """JSON text as plain values, its numbers' digits and nesting bounded;
    each_object(pairs), where given, makes each object from its pairs (and
    may refuse the file as it is read, an Invalid)."""
    try:
        return json.loads(text, parse_int=_whole, object_pairs_hook=each_object)
    except json.JSONDecodeError as e:
        raise Invalid(path, "", f"broken JSON: {e.msg} at line {e.lineno}, column {e.colno}")
    except RecursionError:
        raise Invalid(path, "", "broken JSON: nested too deep") from None
    except ValueError as e:
        raise Invalid(path, "", f"broken JSON: {e}") from None


def record(cls, data, path):
    """Plain JSON values as a cls, every field checked, or Invalid."""
    if not isinstance(data, dict):
        raise Invalid(path, "", f"{_kind(data)} where an object belongs")
    return _record(cls, data, "", path)


def encode(value):
    """A record as plain JSON values, under the keys of the file."""
    if is_dataclass(value):
        # A later field left at its empty default is not written: a file
        # without the feature reads as it did before the field was added.
        out = {}
        for fl in filed(value):
            held = getattr(value, fl.name)
            if fl.metadata["flat"]:
                out.update(encode(held))
            elif not (fl.default is None and held is None):
                out[fl.metadata["key"] or fl.name] = encode(held)
        return out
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


def _rows(cls):
    """A record's fields as the file has them, each with its type: a flat
    record's own fields in its place."""
    hints = typing.get_type_hints(cls)
    for fl in filed(cls):
        if fl.metadata["flat"]:
            yield from _rows(hints[fl.name])
        else:
            yield fl, hints[fl.name]


def _table(cls):
    lines = ["| field | type | unit | meaning |", "|---|---|---|---|"]
    for fl, hint in _rows(cls):
        lines.append(f"| `{fl.metadata['key'] or fl.name}` | {_type_text(hint)} | "
                     f"{fl.metadata['unit']} | {fl.metadata['doc']}"
                     f"{' (may be missing)' if _optional(fl) else ''} |")
    return lines


def _figure_text(fig):
    """A figure's key and its units, a unit's and a run's."""
    return f"`{fig.key}`, {fig.label}, in {fig.unit} a unit and {fig.whole or fig.unit} a run"


def describe():
    """The docs page for both files, from the classes above."""
    lines = ["# results.json and profile.json", "",
             "Made by `python3 -m bench.model.files > docs/results-json.md` from "
             "`bench/model/results.py`, which declares every field once.", "",
             f"Both files carry `schema`: the version of their layout, now {VERSION}. "
             f"This harness reads version {', '.join(map(str, READS))}; an older file is "
             "read into the newest layout. A field added later may be missing from older "
             "files of the same version; renaming or removing a field makes a new version. "
             "Numbers are finite. Every program's figures are kept by program name "
             f"({', '.join(programs.names())}) and then by figure "
             f"({'; '.join(_figure_text(fig) for fig in programs.FIGURES)}); a ratio is a "
             f"program's figure over the baseline's, {programs.BASELINE.name}'s: what a unit "
             f"of the program costs in {programs.BASELINE.units}. Where a field's unit is "
             "*figure*, its values are in each figure's own units, a unit's or a run's as "
             "the field says. A type named in capitals is an object, described below "
             "its file.", "",
             f"Version {VERSION} keeps a scan by axis, under `scans` "
             f"({', '.join(f'`{a.key}`' for a in axes.AXES)}): each axis's points and the "
             "lines through them, by page kind. Version 5 kept them at the top of the file, "
             "a list and a fit for each axis ("
             + ", ".join(f"`{pts}` and `{fit}`" for pts, fit, _ in upgrade.SCANS_5.values())
             + "), a fit of an axis other than a size's not by page kind, and the pooled "
             "points of `repeatability` in a list for each axis beside its other fields: "
             "an older file is read with them moved.", ""]
    for title, top in (("results.json", Results), ("profile.json", Profile)):
        lines += tables(title, top)
    return "\n".join(lines)


def tables(title, top):
    """A file's fields as Markdown: its top record under title, then every
    record it holds under its class's name."""
    order, queue = [], [top]
    while queue:
        cls = queue.pop(0)
        if cls in order:
            continue
        order.append(cls)
        queue += [c for c in (_inner(hint) for _, hint in _rows(cls)) if c]
    lines = [f"## {title}", ""] + _table(top) + [""]
    for cls in order[1:]:
        lines += [f"### {cls.__name__}", ""] + _table(cls) + [""]
    return lines


if __name__ == "__main__":
    print(describe(), end="")
