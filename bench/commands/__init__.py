"""The commands: bench/compare, bench/report, bench/fleet and bench/shape, their
arguments and steps."""
