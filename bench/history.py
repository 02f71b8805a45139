"""The history: every run's results kept, a file each, in a folder beside
--out (BUILD/history by default), and the earlier runs a run can be set
beside.

A file is named by its run's start and commit and written through the
results model, beside its name first and then linked into place, so that
two runs at once never lose either file; a run is dropped from the history
by deleting its file. A broken, foreign or unknown-version file in it is
named and passed over.
"""

import os
from dataclasses import dataclass
from pathlib import Path

from . import results
from .outdir import write_beside


def machine_key(prov):
    """What makes two runs' machine the same one: not the host name, which
    is 'vm' on many virtual machines."""
    return (prov.cpu_model, prov.cpus_online, prov.kernel, prov.machine_id)


def run_key(res):
    """Runs with the same key measured the same thing on the same machine."""
    s = res.settings
    return (tuple(sorted(res.provenance.sha256.items())), res.count, res.cpus,
            tuple(s.sizes or ()), tuple(s.pages or ()), tuple(s.mappings or ()),
            machine_key(res.provenance))


def file_name(res, n=0):
    p = res.provenance
    stamp = p.started.replace("-", "").replace(":", "")
    commit = (p.commit or "unknown")[:12] + ("-changed" if p.local_changes else "")
    return f"{stamp}-{commit}" + (f"-{n}" if n else "") + ".json"


def keep(res, folder):
    """Writes a run into the history under a name no other run holds; returns it."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    tmp = write_beside(folder / file_name(res), results.text(res))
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


def read(folder):
    """Every run in a history folder, whatever the files' names."""
    runs, skipped = [], []
    folder = Path(folder)
    if not folder.is_dir():
        return Read([], [])
    for path in sorted(folder.iterdir()):
        if not path.is_file() or path.name.startswith("."):
            continue
        try:
            runs.append((path, results.load(path)))
        except results.Invalid as e:
            skipped.append(f"{e}; passed over")
    runs.sort(key=lambda item: item[1].provenance.started)
    return Read(runs, skipped)


def earlier(res, folder):
    """The runs in the history that this one can be pooled with, oldest first,
    and the lines naming the files passed over."""
    got = read(folder)
    key = run_key(res)
    return [r for _, r in got.runs if run_key(r) == key], got.skipped
