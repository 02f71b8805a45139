"""The harness that times velmit beside every other way to start a unit.

bench/compare, bench/report, bench/fleet and bench/shape are the commands;
each module below carries one role.
"""
