#ifndef FATAL_CHECK_H
#define FATAL_CHECK_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <source_location>

// Before the fatal line: stdout is fully buffered and goes out in blocks
// that end mid-line, so what it holds is written first and the fatal line
// stands on a line of its own after every whole line. Holding the lock
// keeps any worker from being half way through a line then, and until exit,
// whose flush takes no lock.
inline void fatal_begin()
{
	flockfile(stdout);
	fflush(stdout);
}

// Ends the process with status 1 when something failed, after one line on
// stderr naming the check site, what failed and, in words, why.
inline void fatal_words(bool failed, const char *what, const char *words,
    const std::source_location at = std::source_location::current())
{
	if (!failed)
		return;
	fatal_begin();
	// One call, so one write: workers may share this pipe or terminal.
	fprintf(stderr, "(%s, %u): %s: %s\n", at.file_name(),
	    static_cast<unsigned>(at.line()), what, words);
	exit(1);
}

// The same when a call failed: the words are the system's for its error.
inline void fatal_check(bool failed, const char *what, int error,
    const std::source_location at = std::source_location::current())
{
	if (!failed)
		return;
	fatal_words(true, what, strerror(error), at);
}

// The same for a call on a file, which the line names after the call, so
// that a reader can tell which file would not do.
inline void fatal_check_file(bool failed, const char *what, const char *file,
    int error, const std::source_location at = std::source_location::current())
{
	if (!failed)
		return;
	fatal_begin();
	fprintf(stderr, "(%s, %u): %s %s: %s\n", at.file_name(),
	    static_cast<unsigned>(at.line()), what, file, strerror(error));
	exit(1);
}

// The same end for units that failed on their own, where no error number
// reached the caller: only their count is known.
inline void fatal_count(std::size_t failed, std::size_t total,
    const char *what,
    const std::source_location at = std::source_location::current())
{
	if (failed == 0)
		return;
	fatal_begin();
	fprintf(stderr, "(%s, %u): %zu of %zu %s\n", at.file_name(),
	    static_cast<unsigned>(at.line()), failed, total, what);
	exit(1);
}

#endif
