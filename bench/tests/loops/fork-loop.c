/*
 * fork-loop: a plain loop of the calls drassel makes, as a user's own way
 * to set beside it: fork SPAWNCOST_UNITS children, each printing its line,
 * then wait for them all. No check of its own beyond what ends it.
 */
#include <sys/types.h>
#include <sys/wait.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int
main(void)
{
	const char *units = getenv("SPAWNCOST_UNITS");
	long n = units ? strtol(units, NULL, 10) : 1000, i;

	for (i = 0; i < n; i++) {
		pid_t pid = fork();
		if (pid == -1) {
			perror("fork");
			return 1;
		}
		if (pid == 0) {
			printf("This is process %d\n", getpid());
			exit(0);
		}
	}
	for (i = 0; i < n; i++)
		wait(NULL);
	return 0;
}
