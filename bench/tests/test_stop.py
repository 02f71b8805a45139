"""Stops that land at awkward moments: where Python cannot raise them
(inside a finalizer, which prints and drops what it raises), in a command's
imports, in a file's write, and once the work is done."""

import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

SCRIPT = """
import os, signal
from bench.measure import runner

class Collected:
    def __del__(self):
        os.kill(os.getpid(), signal.SIGTERM)

runner.stop_on_signals()
Collected()  # dropped at once: the signal comes inside its __del__
try:
    runner.run(["true"])
except runner.Stopped as e:
    print("stopped by", e)
else:
    print("carried on")
"""


class StopInAFinalizer(unittest.TestCase):
    def test_is_raised_at_the_next_step(self):
        r = subprocess.run([sys.executable, "-c", SCRIPT], cwd=ROOT, capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.stdout, "stopped by SIGTERM\n", r.stderr)
        self.assertNotIn("Exception ignored", r.stderr)


def stop():
    """SIGTERM to this process: taken at once, as from another."""
    return "os.kill(os.getpid(), signal.SIGTERM)"


# A command's module, a stop sent to itself at one moment of its life:
# what launch.run makes of it (status, stderr).
COMMANDS = {
    # Python wraps what __set_name__ raises in a RuntimeError, with a
    # traceback, so nothing may be raised in the imports.
    "as a class of its module is made": (f"""
        class Named:
            def __set_name__(self, owner, name):
                {stop()}
        class Holder:
            field = Named()
        def main(argv):
            return 0
        """, 143, ""),
    "as its stop handlers go in, one by one": ("""
        from bench.measure import runner
        install = signal.signal
        def installing(signum, handler):
            old = install(signum, handler)
            if handler is runner._raise and signum == signal.SIGINT:
                os.kill(os.getpid(), signal.SIGINT)  # SIGTERM's still to come
            return old
        signal.signal = installing
        def main(argv):
            return runner.stoppable("cmd", lambda args: 0, argv, lambda e: "nothing was kept")
        """, 130, "cmd: stopped by SIGINT; nothing was kept\n"),
    "after its work is done, on the way out": (f"""
        from bench.measure import runner
        def main(argv):
            runner.stop_on_signals()
            status = runner.done(0)
            {stop()}
            return status
        """, 0, ""),
    "during its work": (f"""
        from bench.measure import runner
        def work(args):
            {stop()}
            return 0
        def main(argv):
            return runner.stoppable("cmd", work, argv, lambda e: "nothing was kept")
        """, 143, "cmd: stopped by SIGTERM; nothing was kept\n"),
}


class StopInACommand(unittest.TestCase):
    def test_each_moment(self):
        for moment, (source, status, err) in COMMANDS.items():
            with self.subTest(moment), tempfile.TemporaryDirectory() as tmp:
                module = "import os\nimport signal\n" + textwrap.dedent(source)
                Path(tmp, "cmd.py").write_text(module)
                r = subprocess.run(
                    [sys.executable, "-c", "import sys; from bench import launch; "
                     f"sys.path.insert(0, {tmp!r}); launch.run('cmd')"],
                    cwd=ROOT, capture_output=True, text=True, timeout=60)
                self.assertEqual((r.returncode, r.stderr), (status, err))


WRITE = """
import os, signal, sys, tempfile
from pathlib import Path
from bench.kit import outdir
from bench.measure import runner

step, where, when, folder = sys.argv[1], sys.argv[2], sys.argv[3], Path(sys.argv[4])
module = {"mkstemp": tempfile, "write_bytes": Path}.get(where, os)
real = getattr(module, where)

def call(*args, **kw):
    if when == "before":
        os.kill(os.getpid(), signal.SIGTERM)
    got = real(*args, **kw)
    if when == "after":
        os.kill(os.getpid(), signal.SIGTERM)
    return got

setattr(module, where, call)
runner.stop_on_signals()
try:
    if step == "write":
        outdir.write_atomic(folder / "results.md", "whole\\n")
    else:  # the check of a new --out, which makes it and writes to it once
        outdir.OutFolder(folder / "new" / "out", ("results.md",), "a run's files")
    print("carried on")
except runner.Stopped as e:
    print("stopped by", e)
setattr(module, where, real)
if step == "write":
    print(sorted(os.listdir(folder)), (folder / "results.md").read_text().strip())
else:
    print(sorted(os.listdir(folder)))
"""


class StopInAWrite(unittest.TestCase):
    def run_to(self, step, where, when, tmp):
        r = subprocess.run([sys.executable, "-c", WRITE, step, where, when, tmp], cwd=ROOT,
                           capture_output=True, text=True, timeout=60)
        return r.stdout, r.stderr

    def test_waits_for_the_file_whole_and_in_place(self):
        for where, when in (("mkstemp", "after"), ("write", "before"), ("fsync", "after"),
                            ("replace", "before"), ("replace", "after")):
            with self.subTest(f"{when} {where}"), tempfile.TemporaryDirectory() as tmp:
                out, err = self.run_to("write", where, when, tmp)
                self.assertEqual(out, "stopped by SIGTERM\n['results.md'] whole\n", err)

    def test_waits_for_the_out_folders_check_to_leave_nothing(self):
        for where, when in (("mkdir", "after"), ("write_bytes", "after"), ("unlink", "before")):
            with self.subTest(f"{when} {where}"), tempfile.TemporaryDirectory() as tmp:
                out, err = self.run_to("check", where, when, tmp)
                self.assertEqual(out, "stopped by SIGTERM\n[]\n", err)


if __name__ == "__main__":
    unittest.main()
