/*
 * once: a program of the tests' own that prints SPAWNCOST_UNITS lines, as
 * a user's must, and misbehaves once, at the ONCE_AT-th of its timed runs
 * (those hyperfine runs; with ONCE_SCAN set, only those at a scan's point,
 * the ballast library loaded), or at every run with ONCE_AT=0:
 *   fail   write a fatal check's line to stderr and end with status 1
 *   hang   start a child in a session of its own, print, and never end
 *   leave  start a child in a session of its own that never ends, print, end
 * ONCE_COUNTER is the file it counts its timed runs in.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int under_hyperfine(void)
{
	char path[64], comm[64] = "";
	FILE *f;

	snprintf(path, sizeof path, "/proc/%d/comm", (int)getppid());
	if ((f = fopen(path, "r"))) {
		if (!fgets(comm, sizeof comm, f))
			comm[0] = 0;
		fclose(f);
	}
	return strncmp(comm, "hyperfine", 9) == 0;
}

/* The scan's library unsets its variables as it loads: its mapping tells. */
static int ballast_loaded(void)
{
	char line[512];
	int found = 0;
	FILE *f = fopen("/proc/self/maps", "r");

	while (f && !found && fgets(line, sizeof line, f))
		found = strstr(line, "libballast") != NULL;
	if (f)
		fclose(f);
	return found;
}

static long counted(const char *counter)
{
	long seen = 0;
	FILE *f;

	if ((f = fopen(counter, "r"))) {
		if (fscanf(f, "%ld", &seen) != 1)
			seen = 0;
		fclose(f);
	}
	if ((f = fopen(counter, "w"))) {
		fprintf(f, "%ld\n", ++seen);
		fclose(f);
	}
	return seen;
}

static void stray(void)
{
	if (fork() == 0) {
		setsid();
		close(0);
		close(1);
		close(2);
		for (;;)
			pause();
	}
}

int main(void)
{
	const char *units = getenv("SPAWNCOST_UNITS"), *how = getenv("ONCE_HOW");
	long n = units ? strtol(units, NULL, 10) : 1000, at = strtol(getenv("ONCE_AT"), NULL, 10);
	int now = at == 0;
	long i;

	if (!now && under_hyperfine() && (!getenv("ONCE_SCAN") || ballast_loaded()))
		now = counted(getenv("ONCE_COUNTER")) == at;
	if (now && strcmp(how, "fail") == 0) {
		fprintf(stderr, "(once.c, 83): fork: Resource temporarily unavailable\n");
		return 1;
	}
	if (now)
		stray();
	for (i = 0; i < n; i++)
		printf("This is unit %ld\n", i);
	fflush(stdout);
	if (now && strcmp(how, "hang") == 0)
		for (;;)
			pause();
	return 0;
}
