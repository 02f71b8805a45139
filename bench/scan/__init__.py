"""What a process costs as it grows: the points, their runs, the lines through them, their words and chart, the preloaded library."""
