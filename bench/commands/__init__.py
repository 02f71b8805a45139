"""The commands: bench/compare, report, fleet and shape, their arguments and steps."""
