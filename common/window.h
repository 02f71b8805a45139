#ifndef WINDOW_H
#define WINDOW_H

// A pool's task window, for whoever runs the program to read: with
// SPAWNCOST_WINDOW naming a file, each process doing the tasks' work takes
// its clock and its own CPU (all its threads') where its part begins and
// where it ends, and appends one line with both after the end, so that
// nothing is written inside the window:
//
//   began_ns=N began_cpu_us=N ended_ns=N ended_cpu_us=N
//
// on CLOCK_MONOTONIC, CPU from getrusage(RUSAGE_SELF), user and system.
// Without the variable nothing is taken nor written.

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <source_location>

#include "fatal_check.h"

struct window_edge {
	long ns, cpu_us;
};

struct window {
	int fd = -1; // the file, open for appending; -1 when nobody asked
	window_edge began{}, ended{};
};

// The file named, opened before any worker starts so that each inherits it;
// a name that cannot be opened is fatal on the caller's line.
inline window window_open(
    const std::source_location at = std::source_location::current())
{
	window w;
	const char *path = getenv("SPAWNCOST_WINDOW");

	if (path == nullptr)
		return w;
	w.fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	fatal_check_file(w.fd == -1, "open", path, errno, at);
	return w;
}

// Where a process stands now: its clock, then its CPU, two calls that
// write nothing.
inline void window_take(const window &w, window_edge &edge)
{
	timespec now;
	rusage self;

	if (w.fd == -1)
		return;
	clock_gettime(CLOCK_MONOTONIC, &now);
	getrusage(RUSAGE_SELF, &self);
	edge.ns = now.tv_sec * 1000000000l + now.tv_nsec;
	edge.cpu_us = (self.ru_utime.tv_sec + self.ru_stime.tv_sec) * 1000000l +
	    self.ru_utime.tv_usec + self.ru_stime.tv_usec;
}

// The line of this process's window, after its end: one write, so that
// the lines of several processes never mix. True when it was written, or
// when nobody asked for it.
inline bool window_write(const window &w)
{
	char line[128];
	int n;

	if (w.fd == -1)
		return true;
	n = snprintf(line, sizeof line,
	    "began_ns=%ld began_cpu_us=%ld ended_ns=%ld ended_cpu_us=%ld\n",
	    w.began.ns, w.began.cpu_us, w.ended.ns, w.ended.cpu_us);
	return write(w.fd, line, n) == n;
}

#endif
