"""How each command starts and ends: quiet under a stop until its own
handlers are in, and deaf to one once its work is done.

Each script has a stop end it at once (os._exit) until it has imported
this; a stop in the imports of the command's modules ends it so too.
"""

import importlib
import os
import sys

# The C module: signal.py builds its enums as it loads, a millisecond
# under Python's own SIGINT handler.
import _signal as signal

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def _at_once(signum, _):
    # Nothing of the command's has run, so nothing is left to undo; and an
    # exception raised in an import may come out as another, with a
    # traceback (Python wraps what a class's creation raises).
    os._exit(128 + signum)


def _exit(signum, _):
    sys.exit(128 + signum)


def run(module):
    """The command in module (its main(argv)), to its status."""
    for s in SIGNALS:
        signal.signal(s, _at_once)
    main = importlib.import_module(module).main
    # Its code runs from here: what it has begun ends as a SystemExit ends it.
    for s in SIGNALS:
        signal.signal(s, _exit)
    status = main(sys.argv[1:])
    # Done: a signal now changes nothing, even as the interpreter ends.
    signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    sys.exit(status)
