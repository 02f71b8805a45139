"""The signals that stop a command, and the steps they wait for."""

import contextlib
import signal

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


@contextlib.contextmanager
def deferred():
    """A step done whole or not at all: a stop that comes during it takes
    effect as soon as it is done. The mask is the kernel's, so the stop
    cannot land between two lines of it, as a Python handler would."""
    before = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    try:
        yield before
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
