"""Measuring: the builds, the runs, the rounds and their statistics, the kernel's accounting, the machine's limits, where a figure came from."""
