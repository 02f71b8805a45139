// drassel: fork SPAWN_COUNT children, each printing one line, then reap them.
// Its running time, beside velmit's, is what a process costs.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "fatal_check.h"
#include "spawn_count.h"

static void
show()
{
	printf("This is process %d\n", getpid());
}

int
main()
{
	size_t i, failed;
	pid_t pid;
	int status;

	// An ignored SIGCHLD survives exec and has the kernel reap the
	// children, so that no wait could see how they ended.
	signal(SIGCHLD, SIG_DFL);

	for (i = 0; i < SPAWN_COUNT; i++) {
		pid = fork();
		fatal_check(pid == -1, "fork", errno);
		if (pid == 0) {
			show();
			// The flush is the write exit would make; its outcome is
			// the child's only report, a thousand lines on stderr
			// would drown the parent's.
			exit(fflush(stdout) == EOF || ferror(stdout) ? 1 : 0);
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
