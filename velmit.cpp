// velmit: create SPAWN_COUNT threads, each printing one line, then join them.
// Its running time, beside drassel's, is what a thread costs.

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "fatal_check.h"
#include "spawn_count.h"

static void *
show(void *arg)
{
	(void)arg;
	printf("This is thread %lu\n", pthread_self());
	return nullptr;
}

int
main()
{
	pthread_t ths[SPAWN_COUNT];
	size_t i;
	int rc;

	for (i = 0; i < SPAWN_COUNT; i++) {
		rc = pthread_create(&ths[i], nullptr, show, nullptr);
		fatal_check(rc != 0, "pthread_create", rc);
	}
	for (i = 0; i < SPAWN_COUNT; i++) {
		rc = pthread_join(ths[i], nullptr);
		fatal_check(rc != 0, "pthread_join", rc);
	}

	// Lines that could not be written must not pass for success.
	rc = fflush(stdout);
	fatal_check(rc == EOF, "fflush", errno);
	// A worker's failed print left only the error flag: its errno was its own.
	fatal_check(ferror(stdout) != 0, "printf", EIO);
	return 0;
}
