// drassel-exec: fork SPAWN_COUNT children, each exec'ing drassel-unit, then
// reap them. A unit as a shell starts a program: drassel's fork plus exec.

#include <sys/types.h>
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

	keep_children();

	find_unit(unit);

	for (i = 0; i < SPAWN_COUNT; i++) {
		pid = fork();
		fatal_check(pid == -1, "fork", errno);
		if (pid == 0) {
			execve(unit, argv, environ);
			// Counted by the parent, as a shell reports 127.
			_exit(127);
		}
	}

	failed = reap_children(SPAWN_COUNT);
	fatal_count(failed, SPAWN_COUNT, "children failed");
	return 0;
}
