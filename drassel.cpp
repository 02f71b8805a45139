// drassel: fork SPAWN_COUNT children, each printing one line, then reap them.
// Its running time, beside velmit's, is what a process costs.

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "children.h"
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

	keep_children();

	for (i = 0; i < SPAWN_COUNT; i++) {
		pid = fork();
		fatal_check(pid == -1, "fork", errno);
		if (pid == 0) {
			show();
			unit_exit();
		}
	}

	failed = reap_children(SPAWN_COUNT);
	fatal_count(failed, SPAWN_COUNT, "children failed");
	return 0;
}
