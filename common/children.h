#ifndef CHILDREN_H
#define CHILDREN_H

// What the programs that make processes share: how they keep their
// children theirs to collect, how a unit ends, and how its end is read.

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <source_location>

#include "fatal_check.h"

// An ignored SIGCHLD survives exec and has the kernel reap the children,
// so that no wait could see how they ended: put back to the default.
inline void keep_children()
{
	signal(SIGCHLD, SIG_DFL);
}

// A unit's end: the flush is the write exit would make, and its outcome the
// unit's only report, as a thousand lines on stderr would drown the
// parent's.
[[noreturn]] inline void unit_exit()
{
	exit(fflush(stdout) == EOF || ferror(stdout) ? 1 : 0);
}

// A unit ended well when it exited with 0.
inline bool ended_well(int status)
{
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Collects count children, whichever ends first, and returns how many did
// not end well. A wait that fails is fatal, on the line of the caller's
// site: the parent no longer knows what became of the rest.
inline std::size_t reap_children(std::size_t count,
    const std::source_location at = std::source_location::current())
{
	std::size_t i, failed = 0;
	pid_t pid;
	int status;

	for (i = 0; i < count; i++) {
		pid = wait(&status);
		fatal_check(pid == -1, "wait", errno, at);
		if (!ended_well(status))
			failed++;
	}
	return failed;
}

#endif
