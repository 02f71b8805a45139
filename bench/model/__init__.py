"""The model: the programs and figures, one entry each, and the results files."""
