"""bench/compare's scan: the points after the headline, every program at
every point in the same rounds, the lines through them; and the profile at
the largest size."""

import contextlib
import shutil
import tempfile
import time
from pathlib import Path

from ..like import at, replica

from ..profile import runs as profiling
from ..kit.terminal import note
from ..kit.tools import Failure
from ..measure import build, limits, runner
from ..model.axes import AXES, SIZES
from ..model.results import AxisScan
from ..model.programs import DEFAULT_COUNT
from ..scan import fit
from ..scan import points as sizes
from ..scan import run as scan
from ..scan import words as scan_words


def announce(req):
    """The scan's first line, before anything is measured: its points and
    its whole time, the headline's and the pilots' included."""
    if req.points and not req.quiet:
        note(scan_words.plan_line(len(req.run_points), len(req.programs), req.max_time,
                                  floor_s(req), req.rounds))


def floor_s(req):
    """About what the request takes at the fewest rounds its scan runs
    whatever the time: the headline's share, the pilots and the checks (about
    a round each), and an interval's rounds, or --rounds'."""
    rounds = req.rounds if req.rounds is not None else scan.stats.MIN_ROUNDS_FOR_INTERVAL
    return req.headline_time() + (rounds + 2) * scan.round_s(req.points, req.programs)


def scanned(res, req, status, began):
    """The scan's points and the lines through them, into the results. A
    signal at any moment of it (the library's build, a pilot, a point's check,
    a round, the fits) leaves the rounds that finished in the results, which
    say what stopped the scan and when, and goes on up; so does a program's
    failure part way (runner.PartWay)."""
    finished = {}  # filled as the rounds end, so that a stop at any moment finds them
    try:
        res.library_check = measure(res, req, status, began, finished)
        place(res, req, finished)
    except runner.Stopped as e:
        # Signals are ignored from here on: what follows is not cut short.
        status.done()
        res.stopped = f"{e} after {rounds_text(finished)} of the scan"
        place(res, req, finished)
        raise
    except runner.PartWay as e:
        status.done()
        e.scan = True
        res.failed = e.said()
        place(res, req, finished)
        raise
    took = time.monotonic() - began
    if took > req.max_time * 1.1 and not req.quiet:
        note(f"scan: it took {took:.0f} s against the {req.max_time:.0f} s of --max-time: the "
            f"pilots, the checks and the {scan.stats.MIN_ROUNDS_FOR_INTERVAL} rounds an "
            "interval needs cannot be cut shorter")


def rounds_text(finished):
    rounds = next(iter(finished.values())).rounds if finished else 0
    return f"{rounds} round{'' if rounds == 1 else 's'}"


def measure(res, req, status, began, finished):
    """The pilots, the checks and the rounds; returns the library check."""
    cfg = res.headline()
    with tempfile.TemporaryDirectory() as scratch:
        ctx = scan.Scan(build_dir=req.build,
                        library=build.library(req.build, req.programs, preloads(req)),
                        programs=req.programs, cpus=cfg.cpu_list, pinned=cfg.pinned,
                        precision=req.precision, rounds=req.rounds, runs=req.runs,
                        scratch=Path(scratch), progress=progress_of(status, req),
                        note=lambda text: status.update(text, force=True),
                        warn=(lambda text: None) if req.quiet else
                        (lambda text: (status.done(), note(text))), server=req.server_like)
        before = limits.oom_kills()
        try:
            check = scan.measure_points(req.run_points, ctx, req.max_time, began, finished)
        except Failure as e:
            said = killed(before)
            if said is None and isinstance(e, runner.PartWay):
                raise  # the rounds before it are kept
            raise Failure(said or str(e)) from None
    status.done()
    said = killed(before)
    if said:
        ctx.warn(f"scan: {said}")
    return check


def killed(before):
    """One line where the run's cgroup counted OOM kills since before, or None."""
    after = limits.oom_kills()
    if before is None or after is None or after[1] <= before[1]:
        return None
    n = after[1] - before[1]
    return (f"{after[0]} counts {n} OOM kill{'' if n == 1 else 's'} during the scan: its "
            "points took more memory than the cgroup leaves, which the check before the "
            "rounds did not foresee")


def progress_of(status, req):
    """What the scan's rounds report to: a line that updates."""
    def made():
        if req.quiet:
            return None, None
        return (lambda n, elapsed, estimates: status.update(scan_words.progress(
            n, req.rounds, elapsed, estimates, req.precision))), status.done
    return made


def place(res, req, finished):
    """The points finished into the results, each asked-for list as asked."""
    for axis in AXES:
        if axis.key in req.scans:
            points = scan.placed(req.axis_points[axis.key], finished)
            scan_there = AxisScan(points, fit.axis_fit(axis, points))
            res.scans = {**(res.scans or {}), axis.key: scan_there}
    if req.like is not None:
        got = scan.placed(req.like_points, finished)
        if len(got) == len(req.like_points):
            res.like = (at.liked(req.like.shape, got[0], in_parts=got[1:]) if req.like.in_parts
                        else at.liked(req.like.shape, got[0], got[1]))


@contextlib.contextmanager
def holding(req):
    """With --like: the replica's forms and the folders of its files, in the
    folder the plan chose, for the scan and the profile; gone after. With
    --server-like, the server's too, for every run."""
    with serving(req.server_like):
        with holding_like(req.like):
            yield


@contextlib.contextmanager
def serving(server):
    """The server's replica's form and the folder of its files (--server-like)."""
    if server is None:
        yield
        return
    try:
        server.folder.parent.mkdir(parents=True, exist_ok=True)
        shutil.rmtree(server.folder, ignore_errors=True)
        server.folder.mkdir()
        server.files.mkdir()
        server.form.write_text(replica.form(server.shape))
    except OSError as e:
        shutil.rmtree(server.folder, ignore_errors=True)
        raise Failure(f"--server-like: the server's replica's folder in {server.folder.parent} "
                      f"could not be made: {e.strerror}") from None
    try:
        yield
    finally:
        shutil.rmtree(server.folder, ignore_errors=True)


@contextlib.contextmanager
def holding_like(like):
    if like is None:
        yield
        return
    try:
        like.folder.parent.mkdir(parents=True, exist_ok=True)
        # The folder is this process's own by its id: one left by an earlier
        # process of the same id, killed, is no run's.
        shutil.rmtree(like.folder, ignore_errors=True)
        like.folder.mkdir()
    except OSError as e:
        raise Failure(f"--like: the replica's folder in {like.folder.parent} could not be made: "
                      f"{e.strerror}") from None
    try:
        for h in like.held:
            h.files.mkdir()
            h.form.write_text(replica.form(h.shape))
        yield
    finally:
        shutil.rmtree(like.folder, ignore_errors=True)


def largest(res):
    """The scan's largest size, on 4 KiB pages where there are some, or None."""
    points = sorted(res.points(SIZES) or [], key=lambda p: (p.point.bytes, p.point.pages == "4k"))
    return points[-1] if points and points[-1].point.bytes else None


def preloads(req):
    """The libraries the axes scanned preload besides ballast, in this run alone."""
    return [a.library for a in AXES if a.library and req.scans.get(a.key) is not None]


def largest_along(res):
    """The point furthest along an axis at a size's (a writing parent's), on
    4 KiB pages where there are some, or None."""
    points = [p for a in AXES if a.at_size for p in res.points(a) or []]
    points = sorted(points, key=lambda p: (sum(a.value(p.point) for a in AXES if a.at_size),
                                           p.point.pages == "4k"))
    return points[-1] if points and points[-1].point.bytes else None


def sized_profile(res, req, scratch, status):
    """The profile at the shape (--like), or else at the scan's largest size,
    with its folded stacks, or (None, {}) where the scan held no memory."""
    point = (res.like.at_shape()[-1] if res.like else None) or largest_along(res) or largest(res)
    if point is None:
        return None, {}
    folders = {n: build.folder_for(req.build, q.count) for n, q in point.programs.items()}
    where = sizes.environment(point.point)
    # The scan built the library already.
    library = build.preload(build.folder_for(req.build, DEFAULT_COUNT), preloads(req))
    sized, folded = profiling.profile_at_size(
        point, where, folders, library, res.headline().cpu_list, scratch, status,
        lambda p: at.served_settings(req.server_like, p, library))
    return sized, {f"{n}-size": stacks for n, stacks in folded.items()}
