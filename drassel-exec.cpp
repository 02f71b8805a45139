// drassel-exec: fork SPAWN_COUNT children, each exec'ing drassel-unit, then
// reap them. A unit as a shell starts a program: drassel's fork plus exec.

#include <sys/types.h>
#include <sys/wait.h>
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

	// An ignored SIGCHLD survives exec and has the kernel reap the
	// children, so that no wait could see how they ended.
	signal(SIGCHLD, SIG_DFL);

	// Once, here: a unit that cannot run is one line, not a thousand failures.
	found = unit_program(unit);
	fatal_check_file(!found, "readlink", "/proc/self/exe", errno);
	rc = access(unit, X_OK);
	fatal_check_file(rc == -1, "access", unit, errno);

	for (i = 0; i < SPAWN_COUNT; i++) {
		pid = fork();
		fatal_check(pid == -1, "fork", errno);
		if (pid == 0) {
			execve(unit, argv, environ);
			// Counted by the parent, as a shell reports 127.
			_exit(127);
		}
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
