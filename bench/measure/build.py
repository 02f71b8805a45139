"""The builds that are timed: only the shipped one, one run at a time."""

import fcntl
import os
import signal
import subprocess
import sys
from pathlib import Path

from ..model.programs import DEFAULT_COUNT
from ..kit.tools import Failure, Refusal
from . import runner

ROOT = Path(__file__).resolve().parents[2]
SHIPPED = "RelWithDebInfo"
LIBRARY = "libballast.so"  # what a scan preloads, in the default-count folder


def cache(folder):
    """The CMake cache of a build folder as a dict, or None if unconfigured."""
    path = Path(folder) / "CMakeCache.txt"
    try:
        text = path.read_text()
    except FileNotFoundError:
        return None
    entries = {}
    for line in text.splitlines():
        if line and not line.startswith(("#", "//")) and "=" in line:
            key, value = line.split("=", 1)
            entries[key.split(":", 1)[0]] = value
    return entries


def sources_in(folder):
    """Why a folder cannot be a build folder, as it holds sources, or None:
    CMake would leave its cache, makefiles and binaries among them."""
    folder = Path(folder).resolve()  # a symlink to the sources is the sources
    if folder == ROOT or folder in ROOT.parents:
        return "holds the source tree"
    if (folder / "CMakeLists.txt").exists():
        return "is a source folder (it holds CMakeLists.txt)"
    if ROOT in folder.parents and folder.is_dir():
        try:
            r = subprocess.run(["git", "-C", str(ROOT), "ls-files", "--", str(folder)],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        except OSError:  # no git: a shipped tree, judged by CMakeLists.txt alone
            return None
        if r.returncode == 0 and r.stdout.strip():
            return "is a source folder of this checkout"
    return None


def folder_for(build_dir, count):
    return build_dir if count == DEFAULT_COUNT else build_dir / f"count-{count}"


def refuse_unshipped(build_dir, counts):
    """Only the shipped build is timed: a folder configured otherwise is refused."""
    for count in counts:
        folder = folder_for(build_dir, count)
        entries = cache(folder)
        if entries is None:
            continue
        kind = entries.get("CMAKE_BUILD_TYPE") or "no build type"
        if kind != SHIPPED:
            raise Refusal(f"{folder} is configured as {kind}, not {SHIPPED}: "
                          f"reconfigure it with -DCMAKE_BUILD_TYPE={SHIPPED} "
                          f"or give another --build folder")
        if entries.get("SANITIZE"):
            raise Refusal(f"{folder} is built with the {entries['SANITIZE']} sanitizer: "
                          f"give a plain {SHIPPED} --build folder")
        wanted = "" if count == DEFAULT_COUNT else str(count)
        have = entries.get("SPAWN_COUNT", "")
        if have != wanted:
            raise Refusal(f"{folder} is configured for {have or DEFAULT_COUNT} units, "
                          f"not {count}: give another --build folder")


class Lock:
    """Holds a build folder for one comparison; a second one waits."""

    def __init__(self, build_dir, say):
        build_dir.mkdir(parents=True, exist_ok=True)
        self.fd = os.open(build_dir / ".compare.lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = os.pread(self.fd, 32, 0).decode(errors="replace").strip()
            say(f"compare: waiting for the comparison that is using {build_dir}"
                + (f" (pid {holder})" if holder else ""))
            fcntl.flock(self.fd, fcntl.LOCK_EX)
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, f"{os.getpid()}\n".encode(), 0)

    def release(self):
        os.close(self.fd)


def quiet(cmd, what):
    # In a group of its own, so that a signal ends the compilers make started;
    # SIGTERM, so that make removes a target it was part way through.
    status, out, _ = runner.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                stop=signal.SIGTERM)
    if status:
        sys.stderr.write(out.decode(errors="replace"))
        raise Failure(f"{what} failed")


def stale(folder):
    """Whether a CMakeLists.txt of the sources is newer than the folder's cache."""
    made = (Path(folder) / "CMakeCache.txt").stat().st_mtime
    return any(p.stat().st_mtime > made for p in (ROOT / "CMakeLists.txt",
                                                  ROOT / "tests" / "CMakeLists.txt"))


def preload(folder, more=()):
    """What LD_PRELOAD is set to in a scan's runs: the ballast library, and
    after it those an axis scanned preloads besides (model/axes.py), whose
    set-up the loader runs first."""
    return " ".join(str(Path(folder) / name) for name in [LIBRARY, *more])


def library(build_dir, programs, more=()):
    """Builds the ballast library a scan preloads, and the more its axes
    preload; returns what LD_PRELOAD is set to."""
    folder = build(build_dir, DEFAULT_COUNT, programs)
    targets = ["ballast", *(name.removeprefix("lib").removesuffix(".so") for name in more)]
    quiet(["cmake", "--build", folder, "--target", *targets], "building the ballast library")
    return preload(folder, more)


def build(build_dir, count, programs):
    """Builds these Programs for a count; returns the folder they are in."""
    folder = folder_for(build_dir, count)
    # A configure that was stopped leaves a cache and no build system.
    if cache(folder) is None or not any((folder / f).exists()
                                        for f in ("Makefile", "build.ninja")):
        if folder == ROOT / "build":
            quiet(["cmake", "--preset", "default", "-S", ROOT], "configuring build/")
        else:
            setting = [] if count == DEFAULT_COUNT else [f"-DSPAWN_COUNT={count}"]
            quiet(["cmake", "-S", ROOT, "-B", folder, f"-DCMAKE_BUILD_TYPE={SHIPPED}",
                   "-DBUILD_TESTING=OFF", *setting], f"configuring {folder}")
    elif stale(folder):
        # A build folder made before the sources changed knows no target they
        # added: configured again, as its own build would before building.
        quiet(["cmake", folder], f"configuring {folder} again")
    targets = dict.fromkeys(p.binary for p in programs if not p.own)
    quiet(["cmake", "--build", folder, "--target", *targets], f"building {folder}")
    return folder
