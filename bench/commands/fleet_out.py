"""bench/fleet's folder: what a fleet writes into --out, by exact name, so
that it refuses a folder holding anything else and removes only its own."""

import re
from pathlib import Path
import os

from ..answer import presenting
from ..kit.tools import Refusal
from ..model.programs import known_names as program_names
from .report import REPORT_FILES


# --out: what a fleet writes there, by exact name; own, the user's own
# programs' names, whose files are theirs.
def report_files(own=()):
    return {*REPORT_FILES, *presenting.drawn_files([*program_names(), *own]), "ansible.log"}


def host_files(own=()):
    folded = [f"{n}{size}.folded" for n in [*program_names(), *own] for size in ("", "-size")]
    return {"results.json", "profile.json", "failed.txt", *folded}


def scratch_of(name, files):
    """A file a stopped write of one of files left behind."""
    return name.startswith(".") and name.endswith(".tmp") and any(
        name.startswith(f".{f}.") for f in files) or re.fullmatch(r"\.probe\.\d+\.tmp", name)


def foreign(out, own=()):
    """The first entry of out a fleet did not write, or None."""
    top, per_host = report_files(own), host_files(own)
    for entry in sorted(out.iterdir()):
        if entry.name == "hosts" and entry.is_dir() and not entry.is_symlink():
            for host in sorted(entry.iterdir()):
                if (host.is_symlink() or not host.is_dir()
                        or not re.fullmatch(r"[A-Za-z0-9._-]+-[0-9a-f]{8}", host.name)):
                    return host
                for f in sorted(host.iterdir()):
                    if f.is_symlink() or not f.is_file() or not (
                            f.name in per_host or scratch_of(f.name, per_host)):
                        return f
        elif entry.is_symlink() or not entry.is_file() or not (
                entry.name in top or scratch_of(entry.name, top)):
            return entry
    return None


def check_out(path, own=()):
    """--out new, empty, or an earlier fleet's with only its own files in it."""
    out = Path(os.path.abspath(path))
    if not out.is_dir() or out.is_symlink():
        return
    try:
        entries = list(out.iterdir())
        other = foreign(out, own)
    except OSError as e:
        raise Refusal(f"--out {path} cannot be read: {e.strerror}") from None
    if entries and not (out / "hosts").is_dir():
        other = other or entries[0]
    if other is not None:
        raise Refusal(f"--out {path} holds {other.relative_to(out)}, which no fleet wrote: "
                      "give a new or empty folder, or an earlier fleet's")


def clear_hosts(out, own=()):
    """An earlier fleet's files of its hosts removed: those, and no others."""
    hosts_dir = out / "hosts"
    hosts_dir.mkdir(exist_ok=True)
    per_host = host_files(own)
    for host in hosts_dir.iterdir():
        for f in host.iterdir():
            if f.name in per_host or scratch_of(f.name, per_host):
                f.unlink()
        host.rmdir()
