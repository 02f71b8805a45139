"""The results folder: checked before anything runs, each file replaced at once.

The folder itself is never renamed (it may be a mount point): every file is
written beside its final name and renamed over it, so that a reader sees
the old file or the new, never a part. When a run saves its results, the
earlier run's files go, so that the folder never mixes two runs; only the
files a command writes, by their exact names, are ever removed, and a
folder holding anything else is refused before anything runs.
"""

import os
import re
import tempfile
from pathlib import Path

from .stops import deferred
from .tools import Failure, Refusal

# What a write that was stopped leaves beside its file (write_beside's names).
LEFT_OVER = re.compile(r"\.[^/]+\.[A-Za-z0-9_]+\.tmp")


def left_over(name):
    return bool(LEFT_OVER.fullmatch(name))


def written(error):
    """Why a write failed, in words: the system's, without the scratch name."""
    return error.strerror or str(error)


def write_beside(path, content):
    """Writes text or bytes into a new file of its own beside path, and
    returns that file's path: whole and on the disk, or an OSError. The
    caller holds off a stop until the file is used or gone."""
    path = Path(path)
    data = content.encode() if isinstance(content, str) else content
    fd, tmp = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=path.parent)
    try:
        try:
            os.fchmod(fd, 0o644)
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)  # a full disk shows here at the latest, not after the rename
        finally:
            os.close(fd)
    except BaseException:
        os.unlink(tmp)
        raise
    return Path(tmp)


def write_atomic(path, content):
    """Writes text or bytes to path at once: beside it first, then renamed.
    A stop waits for it, so that none leaves the scratch file behind."""
    with deferred():
        tmp = write_beside(path, content)
        try:
            os.replace(tmp, path)
        except BaseException:
            tmp.unlink()
            raise


class OutFolder:
    """--out: a new or empty folder, or one that holds only files this command
    writes, by their exact names (files: the names; what: what they are, in
    words; refuse: names that make the folder another command's, with why)."""

    def __init__(self, out, files, what, refuse=None):
        if str(out) == "":
            raise Refusal("--out is empty: give a folder")
        self.out = Path(os.path.abspath(out))
        self.files = frozenset(files)
        try:
            os.lstat(self.out)
            there = True
        except PermissionError as e:
            # In a folder this user may not search: its stat is refused.
            raise Refusal(f"--out {out} cannot be reached: {e.strerror}") from None
        except OSError:
            there = False  # none, or a path through a file: refused as it is made
        if there:
            if not self.out.is_dir():
                raise Refusal(f"--out {out} is not a folder")
            try:
                entries = sorted(p.name for p in self.out.iterdir())
            except OSError as e:
                raise Refusal(f"--out {out} cannot be read: {e.strerror}") from None
            for name, why in (refuse or {}).items():
                if name in entries:
                    raise Refusal(f"--out {out} {why}: give another folder")
            foreign = [n for n in entries if n not in self.files and not left_over(n)]
            if foreign:
                shown = ", ".join(foreign[:3]) + (", ..." if len(foreign) > 3 else "")
                raise Refusal(f"--out {out} holds files that are not {what} ({shown}): "
                              "give a new or empty folder")
        # Made and written to once, to be sure it can be; what this made goes
        # again until there is something to put in it. A stop waits for it.
        with deferred():
            made = [p for p in (self.out, *self.out.parents) if not p.exists()][::-1]
            try:
                self.out.mkdir(parents=True, exist_ok=True)
                probe = self.out / f".probe.{os.getpid()}.tmp"
                probe.write_bytes(b"")
                probe.unlink()
            except OSError as e:
                raise Refusal(f"--out {out} cannot be made or written: {e.strerror}") from None
            finally:
                for p in reversed(made):
                    try:
                        p.rmdir()
                    except OSError:
                        break

    def make(self):
        try:
            self.out.mkdir(parents=True, exist_ok=True)
        except OSError as e:
            raise Failure(f"{self.out} cannot be made: {e.strerror}") from None

    def clear(self, keep=()):
        """Removes an earlier run's files, and any file a stopped write left."""
        for p in self.out.iterdir():
            ours = p.name in self.files or left_over(p.name)
            if ours and p.name not in keep and p.is_file() and not p.is_symlink():
                try:
                    p.unlink()
                except FileNotFoundError:
                    pass

    def write(self, name, content):
        try:
            write_atomic(self.out / name, content)
        except OSError as e:
            raise Failure(written(e)) from None

    def remove(self, name):
        try:
            (self.out / name).unlink()
        except FileNotFoundError:
            pass

    def __truediv__(self, name):
        return self.out / name

    def __str__(self):
        return display(self.out)


def display(path):
    """A path as the user would type it: relative to here when below it."""
    try:
        rel = Path(path).relative_to(Path.cwd())
        return str(rel) if str(rel) != "." else "."
    except ValueError:
        return str(path)
