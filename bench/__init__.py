"""The harness that times velmit and drassel side by side.

bench/compare is the command; each module below carries one role.
"""
