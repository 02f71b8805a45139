/*
 * thread-loop: a plain loop of the calls velmit makes: create
 * SPAWNCOST_UNITS threads, each printing its line, then join them all.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void *
show(void *arg)
{
	(void)arg;
	printf("This is thread %lu\n", (unsigned long)pthread_self());
	return NULL;
}

int
main(void)
{
	const char *units = getenv("SPAWNCOST_UNITS");
	long n = units ? strtol(units, NULL, 10) : 1000, i;
	pthread_t *ths = calloc(n, sizeof *ths);
	int rc;

	if (ths == NULL) {
		perror("calloc");
		return 1;
	}
	for (i = 0; i < n; i++) {
		rc = pthread_create(&ths[i], NULL, show, NULL);
		if (rc != 0) {
			fprintf(stderr, "pthread_create: %s\n", strerror(rc));
			return 1;
		}
	}
	for (i = 0; i < n; i++)
		pthread_join(ths[i], NULL);
	return 0;
}
