#ifndef UNIT_PROGRAM_H
#define UNIT_PROGRAM_H

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <source_location>

#include "fatal_check.h"

// The folder of drassel-unit in an install, from the programs' own folder;
// the build computes it from the install folders.
#ifndef UNIT_DIR
#error "UNIT_DIR must name the unit program's folder relative to bin"
#endif

// Where the unit program is, from this program's own path: beside it, as in
// the build tree, or else in the install's own folder under libexec. Nothing
// absolute is built in, so an install under any prefix, moved later, still
// finds its unit. No heap: the path fits PATH_MAX or is an error. Returns
// false with errno set.
inline bool unit_program(char (&path)[PATH_MAX])
{
	ssize_t n = readlink("/proc/self/exe", path, sizeof path);
	if (n == -1)
		return false;
	if (n == sizeof path) {
		errno = ENAMETOOLONG;
		return false;
	}
	path[n] = '\0';
	// The kernel gives an absolute path, so it holds a slash.
	char *name = strrchr(path, '/') + 1;
	const size_t room = sizeof path - static_cast<size_t>(name - path);
	if (static_cast<size_t>(snprintf(name, room, "drassel-unit")) >= room) {
		errno = ENAMETOOLONG;
		return false;
	}
	if (access(path, F_OK) == 0 || errno != ENOENT)
		return true;
	if (static_cast<size_t>(snprintf(name, room, UNIT_DIR "/drassel-unit")) >= room) {
		errno = ENAMETOOLONG;
		return false;
	}
	return true;
}

// The unit program, found and checked once, before the first unit: one that
// cannot run is one line, not a thousand failures. The line names the
// caller's site.
inline void find_unit(char (&path)[PATH_MAX],
    const std::source_location at = std::source_location::current())
{
	bool found;
	int rc;

	found = unit_program(path);
	fatal_check_file(!found, "readlink", "/proc/self/exe", errno, at);
	rc = access(path, X_OK);
	fatal_check_file(rc == -1, "access", path, errno, at);
}

#endif
