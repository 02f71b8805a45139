"""Where a unit's CPU goes: the profiling runs, what perf and strace print, who spent it, flame graphs, words and charts."""
