"""The kernel's own tracepoints of a process's starts: perf recording them system-wide, and its records read into the units one process started."""
