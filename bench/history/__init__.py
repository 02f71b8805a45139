"""Runs that remember: the history kept, runs pooled, series, their words and chart."""
