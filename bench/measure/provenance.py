"""Where a figure came from: the code, the build, the machine, the tools."""

import hashlib
import json
import os
import platform
import socket
import subprocess
import time
from datetime import datetime, timezone
from pathlib import Path

from . import build as builds
from ..kit.text import cpus_text
from ..kit.tools import version


def _git(*args):
    try:
        r = subprocess.run(["git", "-C", str(builds.ROOT), *args], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return r.stdout if r.returncode == 0 else None


def code():
    """The commit and whether the tree differs from it: from git, or, in a
    tree bench/fleet shipped as an archive, from what it wrote beside it."""
    commit = _git("rev-parse", "HEAD")
    status = _git("status", "--porcelain", "--untracked-files=no")
    if commit is None:
        try:
            shipped = json.loads((builds.ROOT / "SOURCE.json").read_text())
            return {"commit": str(shipped["commit"]),
                    "local_changes": bool(shipped["local_changes"])}
        except (OSError, ValueError, KeyError, TypeError):
            pass
    return {"commit": commit.strip() if commit else None,
            "local_changes": bool(status.strip()) if status is not None else None}


def _flags_of(folder, target):
    """The flags the build really used for a target, from CMake's own files."""
    base = Path(folder) / "CMakeFiles" / f"{target}.dir"
    flags = {}
    try:
        for line in (base / "flags.make").read_text().splitlines():
            if line.startswith("CXX_FLAGS = ") or line.startswith("CXX_DEFINES = "):
                key, value = line.split(" = ", 1)
                flags[key.lower()] = value.strip()
        flags["link"] = (base / "link.txt").read_text().strip()
    except OSError:
        pass
    return flags


def checksums(folder, programs):
    """Each program's binary's checksum, by program name, and that of the
    program its units run, where they run one: it is timed too."""
    binaries = {p.name: p.path(folder) for p in programs}
    binaries.update({p.starts: Path(folder) / p.starts for p in programs if p.starts})
    return {name: hashlib.sha256(binary.read_bytes()).hexdigest()
            for name, binary in binaries.items()}


def build_facts(folder, sha256, programs):
    """How a folder's Programs were built; sha256 is their checksums()."""
    cache = builds.cache(folder) or {}
    compiler = cache.get("CMAKE_CXX_COMPILER")
    kind = cache.get("CMAKE_BUILD_TYPE", "")
    return {
        "build_type": kind,
        "cache_flags": {
            "CMAKE_CXX_FLAGS": cache.get("CMAKE_CXX_FLAGS", ""),
            f"CMAKE_CXX_FLAGS_{kind.upper()}": cache.get(f"CMAKE_CXX_FLAGS_{kind.upper()}", ""),
            "CMAKE_EXE_LINKER_FLAGS": cache.get("CMAKE_EXE_LINKER_FLAGS", ""),
            "SPAWN_COUNT": cache.get("SPAWN_COUNT", ""),
        },
        "flags": {p.name: _flags_of(folder, p.binary) for p in programs if not p.own},
        "compiler": version([compiler, "--version"]) if compiler else None,
        "sha256": sha256,
    }


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def machine_id():
    """/etc/machine-id: what tells two machines apart when their host names
    are alike ('vm' on many virtual machines)."""
    for path in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
        try:
            text = Path(path).read_text().strip()
        except OSError:
            continue
        if text:
            return text
    return None


def virtualization():
    """The kind of virtualisation, as systemd-detect-virt names it ('none'
    on bare metal); without it, what the machine itself shows: a container's
    marks, or a hypervisor's flag in /proc/cpuinfo ('vm', of no known kind)."""
    try:
        r = subprocess.run(["systemd-detect-virt"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True, timeout=10)
        if r.stdout.strip():
            return r.stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        pass
    if Path("/.dockerenv").exists():
        return "docker"
    try:
        if " hypervisor" in Path("/proc/cpuinfo").read_text():
            return "vm"
    except OSError:
        return None
    return "none"


def machine():
    try:
        glibc = os.confstr("CS_GNU_LIBC_VERSION")
    except (ValueError, OSError):
        glibc = None
    return {
        "machine_id": machine_id(),
        "virtualization": virtualization(),
        "hostname": socket.gethostname(),
        "kernel": platform.release(),
        "glibc": glibc,
        "cpu_model": cpu_model(),
        "cpus_usable": len(os.sched_getaffinity(0)),
        "cpus_online": os.cpu_count(),
    }


def tools():
    return {
        "hyperfine": version(["hyperfine", "--version"]),
        # Debian's GNU time calls its own version UNKNOWN; its package knows.
        "gnu_time": version(["dpkg-query", "-W", "-f", "GNU time ${Version}\n", "time"])
        or version(["/usr/bin/time", "--version"]),
        "gnuplot": version(["gnuplot", "--version"]),
        "cmake": version(["cmake", "--version"]),
        "python": platform.python_version(),
    }


def started():
    return datetime.now(timezone.utc).replace(microsecond=0).isoformat().replace("+00:00", "Z")


def load():
    return [round(x, 2) for x in os.getloadavg()]


def cpu_times(stat):
    """Busy and total jiffies of each CPU, from /proc/stat's text."""
    times = {}
    for line in stat.splitlines():
        name, *fields = line.split()
        if name.startswith("cpu") and name[3:].isdigit():
            v = list(map(int, fields[:8]))
            idle = v[3] + v[4]  # idle and iowait
            times[int(name[3:])] = (sum(v) - idle, sum(v))
    return times


# Others' work on the run's own CPUs that makes it busy: a share of their
# time in all, and at least so much of one CPU (docs/comparing.md says so).
BUSY_SHARE = 0.10
BUSY_CPU = 0.25
SAMPLE_S = 1.0


def judged(before, after, cpus):
    """How busy the run's CPUs were between two readings of /proc/stat, in
    one line, or None when they were quiet; the rest of the machine does not
    count: a run pinned to idle CPUs is not slowed by busy others."""
    shares = {}
    for c in cpus:
        if c in before and c in after:
            total = after[c][1] - before[c][1]
            if total > 0:
                shares[c] = (after[c][0] - before[c][0]) / total
    used = sum(shares.values())
    if not shares or used <= max(BUSY_CPU, BUSY_SHARE * len(shares)):
        return None
    hot = sorted(((s, c) for c, s in shares.items() if s > BUSY_CPU), reverse=True)[:4]
    return (f"the run's CPUs were busy before it: other work used {used:.1f} of its "
            f"{cpus_text(len(shares))} over the second before the first round"
            + (", most on " + ", ".join(f"CPU {c} at {s:.0%}" for s, c in hot) if hot else "")
            + "; the figure will be noisier and may be off")


def busy(cpus, sample_s=SAMPLE_S):
    """One line saying how busy the CPUs the run will use are, from their
    busy time in /proc/stat over about a second, or None when they are quiet."""
    try:
        before = cpu_times(Path("/proc/stat").read_text())
        time.sleep(sample_s)
        after = cpu_times(Path("/proc/stat").read_text())
    except (OSError, ValueError):
        return None
    return judged(before, after, cpus)
