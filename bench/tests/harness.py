"""Running the harness's commands as a user would, for the end-to-end tests.

BUILD is the default-count build folder these tests time; end_to_end.py
and in_browser.py set it from their command line.
"""

import ctypes
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent.parent
BUILD = None
TOOLS = ("hyperfine", "gnuplot", "/usr/bin/time")
# Ten units a program (a build of its own, BUILD/count-10, made once): for
# the cases whose point is not the figure, rounds that cost little.
FEW = ("--counts", "10")


def command(name, *args, build=True, limit_as=None, nproc=None, user=None, path_first=None,
            cwd=None, timeout=900, env=None, cgroup=None, nofile=None):
    """Runs bench/NAME with args; build=True adds --build BUILD; cgroup, a file
    of a cgroup's pids (cgroup.procs) to run it in; limit_as, nproc and
    nofile, its RLIMIT_AS, RLIMIT_NPROC and RLIMIT_NOFILE."""
    def limit():
        if cgroup:
            Path(cgroup).write_text(f"{os.getpid()}\n")
        if limit_as:
            resource.setrlimit(resource.RLIMIT_AS, (limit_as, limit_as))
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        if nproc:
            resource.setrlimit(resource.RLIMIT_NPROC, (nproc, nproc))
        if user is not None:
            os.setgroups([])
            os.setgid(user)
            os.setuid(user)
    environ = dict(os.environ, **(env or {}))
    if path_first:
        environ["PATH"] = f"{path_first}:{environ['PATH']}"
    # Another user may not reach this Python (pyenv under /root): the system's then.
    python = "/usr/bin/python3" if user is not None else sys.executable
    extra = ["--build", str(BUILD)] if build is True else (
        ["--build", str(build)] if build else [])
    return subprocess.run([python, str(BENCH / name), *extra, *map(str, args)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          preexec_fn=limit, timeout=timeout, env=environ, cwd=cwd)


def compare(*args, **kw):
    """bench/compare; with no history unless the test gives one of its own."""
    given = any(str(a).startswith(("--history", "--no-history")) or a == "--help"
                for a in args)
    return command("compare", *args, *([] if given else ["--no-history"]), **kw)


def report(*args, **kw):
    return command("report", *args, build=False, **kw)


def start(*args, build=None):
    return subprocess.Popen([sys.executable, str(BENCH / "compare"), "--build",
                             str(build or BUILD), "--no-history", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


# Notes a run on a shared machine may print before anything else it says:
# its CPUs were busy, or another comparison held the build folder a while.
BUSY = ("compare: the run's CPUs were busy", "compare: note: the run's CPUs were busy",
        "compare: waiting for the comparison that is using ")


# The line naming the files a run wrote, a note beside the answer on stderr.
FILES = "files: "


def complaints(stderr):
    """stderr's lines but the notes: of a busy machine, and of the files written."""
    return [line for line in stderr.splitlines() if not line.startswith((*BUSY, FILES))]


def wait_for(proc, words, timeout=120):
    """Reads proc's stderr, where progress and notes go, until a line holds
    words; returns what was read."""
    seen = ""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        seen += line
        if words in line:
            return seen
    raise AssertionError(f"never printed '{words}':\n{seen}")


def descendants(pid):
    """A process's descendants as /proc shows them now: {pid: (its parent's
    pid, its command line as a list)}."""
    found, queue = {}, [pid]
    while queue:
        parent = queue.pop()
        try:
            tasks = list(Path(f"/proc/{parent}/task").iterdir())
        except OSError:
            continue
        for task in tasks:
            try:
                children = (task / "children").read_text().split()
            except OSError:
                continue
            for child in map(int, children):
                try:
                    argv = Path(f"/proc/{child}/cmdline").read_bytes().split(b"\0")
                except OSError:
                    continue
                found[child] = (parent, [a.decode(errors="replace") for a in argv if a])
                queue.append(child)
    return found


def wait_for_child(proc, kind_of, order, wanted, passed=0, timeout=600):
    """Waits until a descendant of proc of kind wanted runs, after passed
    others of that kind, or one of a later kind runs, so that a moment missed
    on a busy machine gives the next one. kind_of(pid, parent's pid, argv)
    names a process's kind, or None; order holds the kinds in the order a run meets
    them. Returns the kind found, or None where proc ended first."""
    seen = {}
    deadline = time.monotonic() + timeout
    while proc.poll() is None:
        if time.monotonic() > deadline:
            raise AssertionError(f"no {wanted} within {timeout} s")
        for pid, (parent, argv) in descendants(proc.pid).items():
            kind = kind_of(pid, parent, argv)
            if kind is None:
                continue
            seen.setdefault(kind, set()).add(pid)
            if order.index(kind) > order.index(wanted) or (
                    kind == wanted and len(seen[kind]) > passed):
                return kind
        time.sleep(0.005)
    return None


def fake_build(tmp, build_type, extra=""):
    build = Path(tmp) / "build"
    build.mkdir()
    (build / "CMakeCache.txt").write_text(f"CMAKE_BUILD_TYPE:STRING={build_type}\n{extra}")
    return build


def fake_tool(folder, name, script):
    """A shell script named like a tool, to put first on PATH."""
    path = Path(folder) / name
    path.write_text("#!/bin/sh\n" + script + "\n")
    path.chmod(0o755)
    return path


def become_subreaper():
    """Orphans of a run come here, so that none can hide."""
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1)


def handlers_in(p, timeout=60):
    """Waits until the command p runs has its own stop handlers in (SIGHUP
    caught), the first thing its script does: a stop before that falls in
    the interpreter's start, which ends in the interpreter's own ways."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and p.poll() is None:
        try:
            status = Path(f"/proc/{p.pid}/status").read_text()
        except OSError:
            return
        caught = int(next(line.split()[1] for line in status.splitlines()
                          if line.startswith("SigCgt:")), 16)
        if caught & 1 << (signal.SIGHUP - 1):
            return
        time.sleep(0.001)


def running_orphans(within=10.0):
    """Descendants of a run that were left to this process and still run,
    once those already killed have had time to end: on a busy machine a
    killed process may wait a while for a CPU to die on."""
    deadline = time.monotonic() + within
    while True:
        live = _orphans()
        if not live or time.monotonic() > deadline:
            return live
        time.sleep(0.1)


def _orphans():
    live = []
    for pid in (n for n in os.listdir("/proc") if n.isdigit()):
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):  # gone since the listing
            continue
        if int(fields[1]) == os.getpid() and fields[0] != "Z":
            try:  # what it is, for the failure's message
                cmd = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
            except OSError:
                cmd = ""
            live.append(f"{pid} {cmd}".strip())
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass
    return live


def main(argv, pattern, doc, needs=TOOLS):
    """Runs the test modules matching pattern on the build folder in argv[1],
    or only the modules named after it (e2e_scan e2e_history)."""
    global BUILD
    if len(argv) < 2:
        sys.exit(doc)
    BUILD = Path(argv[1]).resolve()
    missing = [t for t in needs if not shutil.which(t)]
    if missing:
        print(f"skipped: {', '.join(missing)} missing (the tools fixture installs them "
              "as root)")
        sys.exit(77)
    import unittest
    if argv[2:]:
        suite = unittest.defaultTestLoader.loadTestsFromNames(
            f"bench.tests.{name.removesuffix('.py')}" for name in argv[2:])
    else:
        suite = unittest.defaultTestLoader.discover(str(BENCH / "tests"), pattern=pattern,
                                                    top_level_dir=str(BENCH.parent))
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    sys.exit(0 if ok else 1)


def scratch():
    return tempfile.TemporaryDirectory(prefix="bench-test-")


def load():
    """The machine's load as a failure message gives it: the 1-minute load
    average over the CPUs, and how many of those this process may use."""
    try:
        one = Path("/proc/loadavg").read_text().split()[0]
    except OSError:
        one = "unknown"
    return f"load {one} on {os.cpu_count()} CPUs, {len(os.sched_getaffinity(0))} usable here"


def bound(test, figure, lo, hi, what):
    """Asserts lo <= figure <= hi (either may be None); a failure says, in one
    line, the figure, the bound and the machine's load, since a measured
    figure out of bound on a busy machine reads differently from one on a
    quiet one."""
    low = lo is None or figure >= lo
    high = hi is None or figure <= hi
    if not (low and high):
        span = (f"at least {lo:.4g}" if hi is None else f"at most {hi:.4g}" if lo is None
                else f"{lo:.4g} to {hi:.4g}")
        test.fail(f"{what}: {figure:.4g}, outside the bound ({span}); {load()}")


def meets(test, interval, other, what):
    """Asserts two measured intervals (lo, hi) overlap; a failure says both
    and the machine's load in one line, as bound's does."""
    if not (interval[0] <= other[1] and other[0] <= interval[1]):
        shown = [f"{lo:.4g} to {hi:.4g}" for lo, hi in (interval, other)]
        test.fail(f"{what}: {shown[0]} and {shown[1]} do not meet; {load()}")


def one(line):
    """A line as words: its spacing and the case of its first letter aside."""
    words = " ".join(line.split())
    return words[:1].lower() + words[1:]


def markdown_line(line):
    """A line of results.md without its markup: a row's cells, a bullet's
    text, bold text, as the terminal writes them."""
    if line.startswith("|"):
        line = " ".join(line.strip("|").split("|"))
    line = line.removeprefix("- ")
    if line.startswith("**") and line.endswith("**"):
        line = line[2:-2]
    return line.replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&")


def answer_alone(test, r, out):
    """Asserts that each line of a run's stdout is a line of its results.md,
    in order, and that no line of its stderr is on stdout."""
    said = [one(x) for x in r.stdout.splitlines() if x.strip()]
    md = [one(markdown_line(x)) for x in (Path(out) / "results.md").read_text().splitlines()
          if x.strip() and not re.fullmatch(r"\|[-:| ]+\|", x)]
    rest = iter(md)
    for line in said:
        test.assertIn(line, rest, f"not a line of results.md, or out of order: {line!r}")
    err = {one(x) for x in re.split(r"[\r\n]", r.stderr) if x.strip()}
    test.assertEqual([x for x in said if x in err], [])
