"""The commands: bench/compare, bench/report and bench/fleet, their arguments and steps."""
