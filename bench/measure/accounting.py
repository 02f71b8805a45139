"""Where the cost goes as the kernel accounts it: faults, switches, memory.

These hardly vary from run to run, so a few runs after the timing tell
them; none is taken between timed runs.
"""

import statistics

from .runner import bounded, environment, failed, pinned
from ..kit.tools import Failure

RUNS = 3
FIELDS = ("minor_faults", "voluntary_switches", "involuntary_switches", "peak_rss_kb")


def accounted_run(command, name, cpus, scratch, env=None):
    """One run with stdout to /dev/null, as the kernel accounts it.

    GNU time forks the program from its own small process: a fork from
    this script would count the script's memory as the program's peak.
    """
    report = scratch / "usage"
    status, _, err = bounded([*pinned(cpus), "/usr/bin/time", "-o", report,
                              "-f", "%R %w %c %M", *command], command, name,
                             "nothing was accounted as a result", env=environment(env))
    if status:
        failed(name, status, err, "nothing was accounted as a result")
    try:
        values = list(map(int, report.read_text().split("\n")[-2].split()))
    except (OSError, ValueError, IndexError):
        values = []
    if len(values) != len(FIELDS):
        raise Failure(f"GNU time gave no usage of {name}")
    return dict(zip(FIELDS, values))


def account(command, name, count, cpus, scratch, env=None):
    """The medians of a few accounted runs, per unit where that means something."""
    usage = [accounted_run(command, name, cpus, scratch, env) for _ in range(RUNS)]

    def median(field):
        return statistics.median(u[field] for u in usage)

    return {
        "minor_faults_per_unit": median("minor_faults") / count,
        "voluntary_switches_per_unit": median("voluntary_switches") / count,
        "involuntary_switches_per_unit": median("involuntary_switches") / count,
        "peak_rss_kb": median("peak_rss_kb"),
        "accounted_runs": RUNS,
    }
