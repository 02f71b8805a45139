"""Results for tests, made from the real runs kept as fixtures."""

import copy
from pathlib import Path

from bench.model import files

FIXTURES = Path(__file__).resolve().parent / "fixtures"
ALL = FIXTURES / "all-cpus" / "results.json"
TWO = FIXTURES / "two-cpus" / "results.json"


def load(path=TWO):
    return files.load(path)


def several_configs():
    """The all-CPU run as if measured at two counts on two CPU sets."""
    r = load(ALL)
    base = r.configs[0]
    r.configs = []
    for cpus, slower in ((1, 1.5), (15, 1.0)):
        for count in (100, 1000):
            c = copy.deepcopy(base)
            c.cpus, c.count = cpus, count
            for p in c.programs.values():
                p.per_unit = {k: v * slower * (1.6 if count == 100 else 1.0)
                              for k, v in p.per_unit.items()}
                p.runs_s = [t * slower * count / 1000 for t in p.runs_s]
            r.configs.append(c)
    r.headline_config = 3
    return r


def series(n, step_at=None, commit_at=None):
    """n runs of the two-CPU run, a minute apart, its ratios wobbling by a
    percent or so; from step_at on its running-time ratio 10% higher, from
    commit_at on another commit (of the same binaries)."""
    base = load()
    runs = []
    for i in range(n):
        r = copy.deepcopy(base)
        r.provenance.started = f"2026-12-22T07:{i:02d}:00Z"
        if commit_at is not None and i >= commit_at:
            r.provenance.commit = "f" * 40
        wobble = 1 + 0.01 * ((i * 7) % 3 - 1) + (0.1 if step_at is not None and i >= step_at
                                                 else 0)
        for figs in r.ratios.values():
            ratio = figs["running"]
            ratio.median *= wobble
            ratio.ci95 = tuple(x * wobble for x in ratio.ci95)
        runs.append(r)
    return runs
