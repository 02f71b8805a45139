"""The outside tools the harness runs, and their versions; what its
commands share: their argument parser and their two ways to stop."""

import argparse
import os
import re
import shutil
import subprocess
import sys

from .terminal import complain

# tool -> the Debian package that has it
PACKAGES = {"cmake": "cmake", "hyperfine": "hyperfine", "gnuplot": "gnuplot-nox",
            "/usr/bin/time": "time", "taskset": "util-linux", "git": "git",
            "perf": "linux-perf", "strace": "strace", "ansible-playbook": "ansible-core",
            "ansible-inventory": "ansible-core"}


class Failure(Exception):
    """Something outside the arguments went wrong; the run stops, status 1."""


class Refusal(Exception):
    """The run cannot go ahead as asked; one line, status 2, nothing done."""


# A number as written on a command line: ASCII digits only, since int(),
# float() and str.isdigit() also take other scripts' digits ('٣' is 3 to
# them, '²' a digit int() then refuses with a traceback).
DECIMAL = re.compile(r"(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][-+]?[0-9]+)?")


def whole_number(text):
    """A whole number written in ASCII digits alone, or None."""
    return int(text) if text.isascii() and text.isdigit() else None


def decimal(text):
    """A number written in ASCII digits with its point and exponent, or None."""
    return float(text) if DECIMAL.fullmatch(text) else None


class Parser(argparse.ArgumentParser):
    """Bad arguments: one line naming the command, status 2."""

    def error(self, message):
        complain(self.prog, f"{message} (see --help)")
        sys.exit(2)


def ended(prog, command, args):
    """A command's status: its own, or 2 for a refusal and 1 for a failure,
    each said in one line."""
    try:
        return command(args)
    except Refusal as e:
        complain(prog, e)
        return 2
    except Failure as e:
        complain(prog, e)
        return 1


def ensure(names, say, who="compare"):
    """Installs the missing tools with apt-get when root, else names them."""
    missing = [t for t in names if shutil.which(t) is None]
    if not missing:
        return
    packages = sorted({PACKAGES[t] for t in missing})
    if os.geteuid() != 0:
        raise Failure(f"{', '.join(missing)} missing: install the Debian "
                      f"package(s) {' '.join(packages)}")
    if shutil.which("apt-get") is None:
        raise Failure(f"{', '.join(missing)} missing, and no apt-get here to install "
                      f"them: install the Debian package(s) {' '.join(packages)}")
    say(f"{who}: installing {' '.join(packages)} with apt-get")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for cmd in (["apt-get", "update", "-q"],
                ["apt-get", "install", "-y", "-q", "--no-install-recommends", *packages]):
        try:
            status = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL).returncode
        except OSError as e:
            raise Failure(f"'{' '.join(cmd)}' could not be run: {e.strerror}") from None
        if status:
            raise Failure(f"'{' '.join(cmd)}' failed")
        if cmd[1] == "install" and any(shutil.which(t) is None for t in missing):
            raise Failure(f"{', '.join(t for t in missing if shutil.which(t) is None)} "
                          f"still missing after installing {' '.join(packages)}")


def version(cmd):
    """The first line a tool prints of its version, or None."""
    try:
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    lines = r.stdout.strip().splitlines()
    return lines[0].strip() if r.returncode == 0 and lines else None
