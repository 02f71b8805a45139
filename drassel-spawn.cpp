// drassel-spawn: posix_spawn SPAWN_COUNT children of drassel-unit, then reap
// them. A unit as the C library starts a program, without a copy to fork.

#include <sys/types.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>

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
	int status, rc;
	bool found;

	// An ignored SIGCHLD has the kernel reap the children, so that no
	// wait could see how they ended.
	signal(SIGCHLD, SIG_DFL);

	// Once, here: a unit that cannot run is one line, not a thousand failures.
	found = unit_program(unit);
	fatal_check_file(!found, "readlink", "/proc/self/exe", errno);
	rc = access(unit, X_OK);
	fatal_check_file(rc == -1, "access", unit, errno);

	for (i = 0; i < SPAWN_COUNT; i++) {
		// The exec's own failure comes back here, as the error returned.
		rc = posix_spawn(&pid, unit, nullptr, nullptr, argv, environ);
		fatal_check(rc != 0, "posix_spawn", rc);
	}

	failed = 0;
	for (i = 0; i < SPAWN_COUNT; i++) {
		pid = wait(&status);
		fatal_check(pid == -1, "wait", errno);
		if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
			failed++;
	}
	fatal_count(failed, SPAWN_COUNT, "children failed");
	return 0;
}
