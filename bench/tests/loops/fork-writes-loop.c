/*
 * fork-writes-loop: a writing parent by hand, to set beside drassel in a
 * --writes scan: fork a child, write the scan's bytes of the memory ballast
 * holds, a byte a 4 KiB page, while it lives, then let it go; as many as
 * SPAWNCOST_UNITS says, then wait for them all. Its fork is the system
 * call itself, so that the scan's own writing parent, which interposes the
 * C library's, does not write a second time.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/* The scan's bytes written, as it was started: the library takes the
 * variable out of the environment before main, not out of this file. */
static unsigned long
asked(void)
{
	static char env[1 << 16];
	int fd = open("/proc/self/environ", O_RDONLY);
	ssize_t n = fd == -1 ? -1 : read(fd, env, sizeof env - 1);
	for (ssize_t at = 0; at < n; at += strlen(env + at) + 1)
		if (strncmp(env + at, "BALLAST_WRITES=", 15) == 0)
			return strtoul(env + at + 15, NULL, 10);
	return 0;
}

int
main(void)
{
	const char *units = getenv("SPAWNCOST_UNITS");
	long n = units ? strtol(units, NULL, 10) : 1000, i;
	unsigned long writes = asked(), bytes = 0, k;
	char *(*held_memory)(unsigned long *) =
	    (char *(*)(unsigned long *))dlsym(RTLD_DEFAULT, "ballast_held_memory");
	char *held = held_memory ? held_memory(&bytes) : NULL;

	if (writes > bytes) {
		fprintf(stderr, "fork-writes-loop: %lu bytes to write of %lu held\n", writes, bytes);
		return 1;
	}
	for (i = 0; i < n; i++) {
		int ends[2];
		char c;
		if (pipe2(ends, O_CLOEXEC) == -1) {
			perror("pipe2");
			return 1;
		}
		long pid = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
		if (pid == -1) {
			perror("clone");
			return 1;
		}
		if (pid == 0) {
			close(ends[1]);
			printf("This is process %d\n", getpid());
			fflush(stdout);
			while (read(ends[0], &c, 1) > 0)
				;
			_exit(0);
		}
		close(ends[0]);
		for (k = 0; k < writes; k += 4096)
			*(volatile char *)(held + k) = 1;
		close(ends[1]);
	}
	for (i = 0; i < n; i++)
		wait(NULL);
	return 0;
}
