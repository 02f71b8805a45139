"""Where a thread's and a process's CPU goes, from the kernel's own view:
the profiling runs.

After the timing, and never mixed into it: a tracer (strace) counts every
system call of whole runs, and perf samples the CPU of further runs with
-e cpu-clock across the run's CPUs, alternating with as many runs it does
not sample. Tracers distort time, so counts come from the tracer and
times only from the sampler.
"""

import math
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

from ..kit.tools import Failure
from ..measure.runner import BOUNDS, environment, pinned, run
from ..model.programs import WINDOW_VARIABLE
from ..model.results import VERSION, Profile, ProgramProfile, SizedProfile, own_of
from . import attribution, flame, tracelogs

# One sample per ms of CPU: shorter periods cost the programs more than
# they tell (at 0.1 ms the samples add up to half as much again).
PERIOD_NS = 1_000_000
TARGET_SAMPLES = 2000
MIN_RUNS, MAX_RUNS = 5, 40
ALTERNATE = Path(__file__).with_name("alternate.py")


def check():
    """perf must be able to sample the kernel on every CPU; says what is missing."""
    if shutil.which("perf") is None:
        raise Failure("--profile needs perf: install the Debian package linux-perf")
    r = subprocess.run(["perf", "--version"], capture_output=True, text=True)
    if r.returncode:
        raise Failure("--profile needs perf for this kernel: "
                      f"{(r.stderr or r.stdout).strip().splitlines()[-1]}")
    paranoid = Path("/proc/sys/kernel/perf_event_paranoid")
    level = int(paranoid.read_text()) if paranoid.exists() else 0
    if os.geteuid() != 0 and level > 0:
        raise Failure(f"--profile cannot sample the kernel: kernel.perf_event_paranoid is "
                      f"{level}; run as root, or allow it with "
                      "'sysctl kernel.perf_event_paranoid=0'")
    r = subprocess.run(["perf", "record", "-q", "-a", "-e", "cpu-clock", "-c", str(PERIOD_NS),
                        "-o", "/dev/null", "--", "true"], capture_output=True, text=True)
    if r.returncode:
        why = (r.stderr.strip().splitlines() or ["no reason given"])[0]
        raise Failure(f"--profile: perf cannot sample here ({why}); a container needs "
                      "perf events allowed, and a user root or "
                      "'sysctl kernel.perf_event_paranoid=0'")


def tool_failed(tool, path, status, err):
    err = (err or b"").decode(errors="replace").strip().splitlines()
    raise Failure(f"{tool} on {path.name} ended with status {status}"
                  + (f": {err[-1]}" if err else ""))


def sample(path, runs, cpus, scratch, ballast=(), env=None, window=None):
    """Runs of a program with perf's events on, each after one with them off.

    Run by run, so that the unprofiled runs, the measure the samples are set
    against, see the same machine: it moves between seconds by more than
    perf adds. Returns the CPU seconds of the unprofiled and of the
    profiled runs, the samples of the profiled runs' own tasks, and with
    ballast (NAME=VALUE settings of the preloaded library) the units'
    windows of the profiled runs, outside which samples are to be dropped;
    window=False where the settings time no window (a server's shape alone).
    """
    window = bool(ballast) if window is None else window
    data, cpu = scratch / f"{path.name}.perf.data", scratch / "alternate-cpu"
    ctl, ack = scratch / "perf-ctl", scratch / "perf-ack"
    for fifo in (ctl, ack):
        os.mkfifo(fifo)
    # Per-CPU events, not per task: a task's own would be inherited by every
    # fork and add to its cost. Whose a sample is comes from the task events
    # perf records for every task on the CPUs, so other processes there, of
    # the same name or not, stay out.
    status, _, err = run(["perf", "record", "-q", "-a", "-C", ",".join(map(str, cpus)),
                          "-e", "cpu-clock", "-c", str(PERIOD_NS), "-g", "-D", "-1",
                          "-k", "CLOCK_MONOTONIC",
                          "--control", f"fifo:{ctl},{ack}", "-o", data, "--", *pinned(cpus),
                          sys.executable, ALTERNATE, ctl, ack, path, runs, cpu,
                          *(["--window"] if window else []), *ballast], env=env,
                         name=path.name, bound=BOUNDS.traced(2 * runs))
    for fifo in (ctl, ack):
        fifo.unlink()
    if status:
        tool_failed("perf record", path, status, err)
    plain, profiled = map(float, cpu.read_text().split())
    started = tracelogs.read_runs(Path(f"{cpu}.runs").read_text())
    windows = [tuple(map(int, line.split())) for line in
               Path(f"{cpu}.windows").read_text().splitlines()] if window else None
    # Every task on the CPUs is in it: through a file, not held in memory.
    script = scratch / f"{path.name}.perf-script"
    with open(script, "wb") as out:
        status, _, err = run(["perf", "script", "-i", data, "--ns", "--show-task-events",
                              "--max-stack", "48", "-F", tracelogs.SCRIPT_FIELDS],
                             stdout=out)
    data.unlink()
    if status:
        script.unlink()
        tool_failed("perf script", path, status, err)
    with open(script, errors="replace") as lines:
        samples = tracelogs.parse_script(lines, started)
    script.unlink()
    return plain, profiled, samples, windows


def trace(path, cpus, scratch, ballast=(), env=None):
    log = scratch / f"{path.name}.strace"
    # The library's settings reach the traced program only, through env.
    wrapper = ["/usr/bin/env", *ballast] if ballast else []
    status, _, err = run([*pinned(cpus), "strace", "-f", "-qq", "-o", log, "--", *wrapper,
                          path], env=env, name=path.name, bound=BOUNDS.traced())
    if status:
        tool_failed("strace", path, status, err)
    lines = log.read_text(errors="replace").splitlines()
    log.unlink()
    return lines


def profile_program(prog, path, units, cpu_s, timed_us, cpus, scratch, status, ballast=(),
                    served=()):
    """One program's profile, and its folded stacks: units a run, cpu_s a
    run's CPU seconds as timed, timed_us its CPU per unit; served, the
    settings that give a server program's server its shape (--server-like),
    as the timed runs had them."""
    name = prog.name
    where = f" at {dict(b.split('=', 1) for b in ballast)['BALLAST_BYTES']} bytes" \
        if ballast else ""
    status.update(f"profile: counting {name}'s system calls with strace{where}", force=True)
    env = environment(prog.env(units))
    settings = [*ballast, *served]
    lines = trace(path, cpus, scratch, settings, env)
    main, counts = tracelogs.count_syscalls(lines)
    per_unit, calls_by_who = attribution.syscalls(
        prog, main, counts, units, tracelogs.server(main, tracelogs.forks(lines)))
    expected = cpu_s * 1e9 / PERIOD_NS
    runs = min(MAX_RUNS, max(MIN_RUNS, math.ceil(TARGET_SAMPLES / max(expected, 1))))
    status.update(f"profile: sampling {runs} runs of {name}{where} with perf, beside {runs} "
                  "without", force=True)
    plain, profiled, samples, windows = sample(path, runs, cpus, scratch, settings, env,
                                               bool(ballast))
    measured, profiled_us = (s * 1e6 / (runs * units) for s in (plain, profiled))
    if windows is not None:
        samples = tracelogs.within(samples, windows)
    total, by_who = attribution.breakdown(prog, samples, units * runs)
    sampled = sum(total.values())
    folded = flame.fold((attribution.stack(prog, s), 1) for s in samples)
    return ProgramProfile(
        syscalls_per_unit=per_unit, syscalls_per_unit_by_who=calls_by_who,
        cpu_us_per_unit=total, cpu_us_per_unit_by_who=by_who,
        sampled_cpu_us_per_unit=sampled, measured_cpu_us_per_unit=measured,
        profiled_cpu_us_per_unit=profiled_us, timed_cpu_us_per_unit=timed_us, count=units,
        sampled_share_of_profiled=sampled / profiled_us,
        sampled_share_of_measured=sampled / measured,
        profiler_cost=profiled / plain - 1, runs=runs, samples=len(samples)), folded


def profile(cfg, folder, scratch, status, served=lambda p: ()):
    """Counts and samples every program of one configuration; returns the
    Profile and each program's folded stacks. served(p): a program's
    settings for its server's shape."""
    began = time.monotonic()
    programs, folded = {}, {}
    for p in cfg.lineup():
        cpu_us = cfg.programs[p.name].per_unit["cpu"]
        programs[p.name], folded[p.name] = profile_program(
            p, p.path(folder), cfg.count, cpu_us * cfg.count / 1e6, cpu_us,
            cfg.cpu_list, scratch, status, served=served(p))
    status.done()
    # A user's own programs named in the file itself, as results.json names them.
    return Profile(schema=VERSION, count=cfg.count, cpus=len(cfg.cpu_list),
                   period_ns=PERIOD_NS, sample_rate_hz=1e9 / PERIOD_NS, programs=programs,
                   elapsed_s=time.monotonic() - began, own=own_of(cfg.lineup()),
                   users=cfg.users), folded


def profile_at_size(point, where, folders, library, cpus, scratch, status,
                    served=lambda p: ()):
    """The same at one point of a scan, sampling only the units' window, so
    that the memory's own page faults at set-up do not swamp it. point is
    the ScanPoint, where the library's settings for it; folders each
    program's build for its count there."""
    began = time.monotonic()
    programs, folded = {}, {}
    for p in point.lineup():
        # A pool's samples are its tasks' window's: it marks it (WINDOW_VARIABLE).
        ballast = [f"LD_PRELOAD={library}", *(f"{k}={v}" for k, v in where.items()),
                   f"BALLAST_REPORT={scratch / f'{p.name}.window'}",
                   f"{WINDOW_VARIABLE}={scratch / f'{p.name}.marks'}"]
        fig = point.programs[p.name]
        cpu_us = fig.per_unit["cpu"]
        programs[p.name], folded[p.name] = profile_program(
            p, p.path(folders[p.name]), fig.count, cpu_us * fig.count / 1e6, cpu_us,
            cpus, scratch, status, ballast, served(p))
    status.done()
    return SizedProfile(point=point.point, period_ns=PERIOD_NS, programs=programs,
                        elapsed_s=time.monotonic() - began, users=point.users), folded
