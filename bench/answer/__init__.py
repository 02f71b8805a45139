"""What a reader sees: the words, tables, charts and page of a run, and results side by side."""
