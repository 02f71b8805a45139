// drassel-spawn: posix_spawn SPAWN_COUNT children of drassel-unit, then reap
// them. A unit as the C library starts a program, without a copy to fork.

#include <sys/types.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>

#include "children.h"
#include "fatal_check.h"
#include "spawn_count.h"
#include "unit_program.h"

extern char **environ;

int
main()
{
	char unit[PATH_MAX];
	char *argv[] = {unit, nullptr};
	size_t i, failed;
	pid_t pid;
	int rc;

	keep_children();

	find_unit(unit);

	for (i = 0; i < SPAWN_COUNT; i++) {
		// The exec's own failure comes back here, as the error returned.
		rc = posix_spawn(&pid, unit, nullptr, nullptr, argv, environ);
		fatal_check(rc != 0, "posix_spawn", rc);
	}

	failed = reap_children(SPAWN_COUNT);
	fatal_count(failed, SPAWN_COUNT, "children failed");
	return 0;
}
