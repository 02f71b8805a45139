"""bench/shape: a running process's shape, read from /proc, as JSON.

Reads /proc/PID/smaps, status, fd/ and fdinfo/ and writes what a new unit
started by that process would meet: its mappings by kind, size and
resident pages, summed into groups, its do-not-copy and wipe-on-fork
regions, its threads and its open descriptors. No path, name, command line,
environment or address of the process goes into it, so that a shape taken
on one machine can be replicated on another.

Reading another user's process needs CAP_SYS_PTRACE (root); a process of
one's own needs it too once the process is not dumpable, as a server that
dropped its privileges is not.
"""

import argparse
import json
import os
import time
from datetime import datetime, timezone
from pathlib import Path

from ..kit.outdir import write_atomic, written
from ..kit.terminal import complain, say
from ..kit.text import about_size
from ..kit.tools import Failure, Parser, Refusal, ended, whole_number
from ..like import groups, proc, shapefile


def pid(text):
    if not whole_number(text) or len(text) > 10:
        raise argparse.ArgumentTypeError(f"not a process id: '{text}'")
    return int(text)


def parse(argv):
    p = Parser(prog="shape", description=__doc__,
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("pid", type=pid, metavar="PID", help="the process to read")
    p.add_argument("--out", type=Path, metavar="FILE",
                   help="write the shape to FILE (default: stdout), and a line saying what "
                        "it holds to stdout")
    return p.parse_args(argv)


def take(pid):
    """The shape of a running process, or a Refusal saying why it cannot be read."""
    at = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    began = time.perf_counter()
    raw = proc.read(pid)
    read = shapefile.Read(pid=pid, at=at, smaps_s=round(raw.smaps_s, 6),
                          took_s=round(time.perf_counter() - began, 6))
    threads = int(raw.status.get("Threads", "1"))
    return shapefile.make(groups.mappings(raw), threads, groups.descriptors(raw), read)


def summary(shape):
    g, d = shape.groups, shape.descriptors
    private = g.private_anonymous_4k.bytes + g.private_anonymous_huge.bytes
    parts = [f"{about_size(private)} private"
             + (f" ({g.private_anonymous_huge.bytes / private:.0%} on huge pages)"
                if g.private_anonymous_huge.bytes else "")]
    if g.private_file_clean.bytes or g.private_file_written.bytes:
        parts.append(f"{about_size(g.private_file_clean.bytes)} of files read, "
                     f"{about_size(g.private_file_written.bytes)} written")
    for name, what in (("shared", "shared"), ("hugetlb", "hugetlb"), ("swapped", "swapped")):
        if getattr(g, name).bytes:
            parts.append(f"{about_size(getattr(g, name).bytes)} {what}")
    open_files = f"{d.open} open descriptors" + (
        f" (highest {d.highest}, {d.close_on_exec} close-on-exec)" if d.open else "")
    threads = f"{shape.threads} thread" + ("s" if shape.threads != 1 else "")
    took = shape.read.smaps_s
    took = f"{took * 1e3:.3g} ms" if took < 1 else f"{took:.3g} s"
    return (f"process {shape.read.pid}: {about_size(shape.totals.resident)} resident in "
            f"{shape.totals.mappings} mappings: {', '.join(parts)}; {threads}, {open_files}; "
            f"smaps read in {took}")


def out_file(path):
    """--out: a new file, or a shape written before, never anything else."""
    if str(path) == "":
        raise Refusal("--out is empty: give a file")
    if path.is_dir():
        raise Refusal(f"--out {path} is a folder: give a file")
    if not path.parent.is_dir():
        raise Refusal(f"--out {path}: no folder {path.parent}")
    if path.exists() or path.is_symlink():
        try:
            data = json.loads(path.read_bytes()[:shapefile.files.MAX_BYTES])
            ours = isinstance(data, dict) and "mappings" in data and "digest" in data
        except (OSError, ValueError, RecursionError):
            ours = False
        if not ours or path.is_symlink():
            raise Refusal(f"--out {path} exists and is not a shape: give another file")
    return path


def to_stdout(text):
    data = memoryview(text.encode())
    try:
        while data:
            data = data[os.write(1, data):]
    except OSError as e:
        raise Failure(f"the shape could not be written to stdout: {written(e)}") from None


def shape(args):
    out = out_file(args.out) if args.out is not None else None
    made = take(args.pid)
    text = shapefile.text(made)
    if out is None:
        to_stdout(text)
        complain("shape", summary(made))
        return 0
    try:
        write_atomic(out, text)
    except OSError as e:
        raise Failure(f"{out}: the shape could not be written: {written(e)}") from None
    say(f"{summary(made)}; the shape in {out}")
    return 0


def main(argv):
    return ended("shape", shape, parse(argv))
