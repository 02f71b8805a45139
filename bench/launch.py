"""How each command starts and ends: quiet under a stop until its own
handlers are in, and deaf to one once its work is done.

Imported first by each script, before anything heavy: until the command
takes the signals over, a stop ends it as it would have then, at once,
with 128 + the signal and no word from Python.
"""

import importlib
import signal
import sys

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

for _s in SIGNALS:
    signal.signal(_s, lambda n, _: sys.exit(128 + n))


def run(module):
    """The command in module (its main(argv)), to its status."""
    status = importlib.import_module(module).main(sys.argv[1:])
    # Done: a signal now changes nothing, even as the interpreter ends.
    for s in SIGNALS:
        signal.signal(s, signal.SIG_IGN)
    sys.exit(status)
