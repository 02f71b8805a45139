"""The history: every run's results kept, a file each, in a folder beside
--out (BUILD/history by default), and the earlier runs a run can be set
beside.

A file is named by its run's start and commit and written through the
results model, beside its name first and then linked into place, so that
two runs at once never lose either file; a run is dropped from the history
by deleting its file. A broken, foreign or unknown-version file in it is
named and passed over; two files of the same bytes are one run.

A history grows by a file a run for years, so what a run needs of the
earlier ones (their key and their figures) is kept in an index beside them,
.index.json, and a file is read whole again only when it changed. The index
is a cache: deleting it costs one slow read.
"""

import hashlib
import json
import os
from dataclasses import dataclass
from pathlib import Path

from ..model import files, results
from ..model.axes import AXES, SIZES
from ..kit import reading
from ..kit.outdir import write_atomic, write_beside

INDEX = ".index.json"
INDEX_VERSION = 3
# What a run's results folder holds and a history never does.
NOT_HISTORY = ("results.json", "results.html", "results.md", "report.html", "report.md")


def machine_key(prov):
    """What makes two runs' machine the same one: not the host name, which
    is 'vm' on many virtual machines."""
    return (prov.cpu_model, prov.cpus_online, prov.kernel, prov.machine_id)


def run_key(res):
    """Runs with the same key measured the same thing on the same machine: the
    same binaries (so the same programs), counts and scan."""
    s = res.settings
    # The axes keyed before the machine, always (a size's page kinds after
    # it); those keyed after it only where scanned, so that the keys of runs
    # from before the axis stay. A run at a shape is in the series of that
    # shape, by its digest, and so is a run whose fork server held one.
    before = [part for a in AXES if a.in_key == "before"
              for part in (tuple(getattr(s, a.key) or ()),
                           *((tuple(s.pages or ()),) if a is SIZES else ()))]
    key = (tuple(sorted(res.provenance.sha256.items())), res.count, res.cpus, *before,
           machine_key(res.provenance))
    return (key + tuple(tuple(getattr(s, a.key)) for a in AXES
                        if a.in_key == "after" and getattr(s, a.key) is not None)
            + (("like", res.like.shape.digest) if res.like else ())
            + (("server", res.server_shape.digest) if res.server_shape else ()))


def file_name(res, n=0):
    p = res.provenance
    stamp = p.started.replace("-", "").replace(":", "")
    commit = (p.commit or "unknown")[:12] + ("-changed" if p.local_changes else "")
    return f"{stamp}-{commit}" + (f"-{n}" if n else "") + ".json"


def problem(folder):
    """Why a folder cannot be a history, in words, or None."""
    folder = Path(folder)
    if not folder.exists():
        return None
    if not folder.is_dir():
        return "is not a folder"
    try:
        names = {p.name for p in folder.iterdir()}
    except OSError as e:
        return f"cannot be read: {e.strerror}"
    found = sorted(names & set(NOT_HISTORY))
    if found:
        return f"is a run's results folder, not a history (it holds {found[0]})"
    return None


def keep(res, folder):
    """Writes a run into the history under a name no other run holds; returns it."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    tmp = write_beside(folder / file_name(res), files.text(res))
    try:
        for n in range(1000):
            path = folder / file_name(res, n)
            try:
                os.link(tmp, path)  # fails where the name is taken: nothing is replaced
                return path
            except FileExistsError:
                continue
        raise OSError(f"no free name in {folder}")
    finally:
        tmp.unlink()


@dataclass
class Read:
    runs: list        # (path, Results), oldest first
    skipped: list     # one line for each file passed over


def run_files(folder):
    """The history's run files, by name: its JSON files, not hidden."""
    folder = Path(folder)
    try:
        return sorted(p for p in folder.iterdir()
                      if p.suffix == ".json" and not p.name.startswith(".") and p.is_file())
    except (FileNotFoundError, NotADirectoryError):
        return []


class Gone(Exception):
    """A file listed a moment ago has been deleted or renamed since: dropped
    from the history, as deleting a file is the way to drop a run."""


def _bytes_and_record(path):
    """A file's checksum and its Results, or Invalid, or Gone."""
    try:
        data = reading.read_bytes(path, files.MAX_BYTES)
    except FileNotFoundError:
        raise Gone(path) from None
    except OSError as e:
        raise files.Invalid(path, "", f"cannot be read: {e.strerror}") from None
    if len(data) > files.MAX_BYTES:
        raise files.Invalid(path, "", "too large for a run's results")
    try:
        text = data.decode()
    except UnicodeDecodeError:
        raise files.Invalid(path, "", "not text") from None
    return hashlib.sha256(data).hexdigest(), files.parse(results.Results, text, path)


def read(folder):
    """Every run in a history folder, whatever the files' names; a file of the
    same bytes as another is the same run."""
    runs, skipped, seen = [], [], set()
    for path in run_files(folder):
        try:
            digest, res = _bytes_and_record(path)
        except Gone:
            continue
        except files.Invalid as e:
            skipped.append(f"{e}; passed over")
            continue
        if digest not in seen:
            seen.add(digest)
            runs.append((path, res))
    runs.sort(key=lambda item: item[1].provenance.started)
    return Read(runs, skipped)


# What a run needs of the earlier ones, kept in the index -------------------------

@dataclass
class Counted:
    count: int


@dataclass
class PointSummary:
    """An earlier run's scan point as pooling sees it."""
    point: results.Point
    programs: dict    # program name -> Counted
    ratios: dict      # program name -> figure key -> Ratio


@dataclass
class Summary:
    """An earlier run as pooling sees it: its key, start, ratios and points."""
    key: tuple
    started: str
    ratios: dict      # program name -> figure key -> Ratio
    scans: dict       # axis key -> its PointSummary list, where it was scanned
    like: list = None  # the shape's point, a list of one

    def points(self, axis):
        return self.scans.get(axis.key)


def _ratio_data(r):
    return [r.median, list(r.ci95) if r.ci95 else None, r.rounds]


def _ratio(data):
    median, ci, rounds = data
    lo_hi = tuple(ci) if ci else None
    half = None if lo_hi is None else max(lo_hi[1] / median - 1, 1 - lo_hi[0] / median)
    return results.Ratio(median=median, ci95=lo_hi, half_width=half, rounds=rounds)


def _ratios_data(ratios):
    return {n: {k: _ratio_data(r) for k, r in figs.items()} for n, figs in ratios.items()}


def _ratios(data):
    return {n: {k: _ratio(v) for k, v in figs.items()} for n, figs in data.items()}


def _points_data(points):
    if points is None:
        return None
    return [[files.encode(p.point), {n: q.count for n, q in p.programs.items()},
             _ratios_data(p.ratios)] for p in points]


def summary_data(res):
    """A run's summary as plain JSON values, for the index."""
    return {"key": json.loads(json.dumps(run_key(res))), "started": res.provenance.started,
            "ratios": _ratios_data(res.ratios),
            **{a.key: _points_data(res.points(a)) for a in AXES},
            "like": _points_data(res.like.at_shape() if res.like else None)}


def _key(data):
    """JSON's lists back into run_key's tuples, so that keys compare."""
    return tuple(_key(x) for x in data) if isinstance(data, list) else data


def _summary(data):
    def points(rows):
        if rows is None:
            return None
        return [PointSummary(results.Point(**point), {n: Counted(c) for n, c in counts.items()},
                             _ratios(ratios))
                for point, counts, ratios in rows]

    return Summary(_key(data["key"]), data["started"], _ratios(data["ratios"]),
                   {a.key: points(data.get(a.key)) for a in AXES},
                   points(data.get("like")))


def _read_index(folder):
    try:
        data = json.loads(reading.read_text(folder / INDEX, files.MAX_BYTES))
        if data.get("version") == INDEX_VERSION and isinstance(data.get("files"), dict):
            return data["files"]
    except (OSError, ValueError, AttributeError, RecursionError):
        pass  # UnicodeDecodeError is a ValueError
    return {}


def summaries(folder):
    """Every run of a history as a Summary, oldest first, and the lines naming
    the files passed over; from the index where a file has not changed."""
    folder = Path(folder)
    index, fresh, changed = _read_index(folder), {}, False
    for path in run_files(folder):
        try:
            st = path.stat()
        except OSError:  # gone since it was listed
            continue
        entry = index.get(path.name)
        if not (isinstance(entry, dict) and entry.get("size") == st.st_size
                and entry.get("mtime_ns") == st.st_mtime_ns
                and ("broken" in entry or {"sha256", "run"} <= entry.keys())):
            changed = True
            try:
                digest, res = _bytes_and_record(path)
                entry = {"sha256": digest, "run": summary_data(res)}
            except Gone:
                continue
            except files.Invalid as e:
                entry = {"broken": str(e)}
            # What was read may be newer than the stat: the next run reads it again.
            entry.update(size=st.st_size, mtime_ns=st.st_mtime_ns)
        fresh[path.name] = entry
    if changed or len(fresh) != len(index):
        try:
            write_atomic(folder / INDEX, json.dumps({"version": INDEX_VERSION, "files": fresh}))
        except OSError:
            pass  # a history another user keeps: read, but not indexed
    runs, skipped, seen = [], [], set()
    for name, entry in fresh.items():
        if "broken" in entry:
            skipped.append(f"{entry['broken']}; passed over")
        elif entry["sha256"] not in seen:
            seen.add(entry["sha256"])
            try:
                runs.append(_summary(entry["run"]))
            except (KeyError, TypeError, ValueError, ZeroDivisionError):
                skipped.append(f"{folder / name}: its index entry cannot be read; passed over")
    runs.sort(key=lambda s: s.started)
    return runs, skipped


def earlier(res, folder):
    """The runs in the history that this one can be pooled with, oldest first,
    and the lines naming the files passed over."""
    runs, skipped = summaries(folder)
    key = run_key(res)
    return [s for s in runs if s.key == key], skipped
