/*
 * pool-loop: a plain pool, as a user's own to set beside drassel-pool:
 * fork 4 workers once, hand them SPAWNCOST_UNITS tasks over pipes, one at
 * a time each, each task printing its line, then close the pipes and wait.
 * It marks its tasks' window as docs/programs.md says a pool of yours may:
 * each process takes its clock and its own CPU where its part begins and
 * ends, and appends one line to $SPAWNCOST_WINDOW after its end.
 */
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define WORKERS 4

static int marks = -1;

static void
take(long *ns, long *cpu)
{
	struct timespec t;
	struct rusage r;

	clock_gettime(CLOCK_MONOTONIC, &t);
	getrusage(RUSAGE_SELF, &r);
	*ns = t.tv_sec * 1000000000L + t.tv_nsec;
	*cpu = (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L +
	    r.ru_utime.tv_usec + r.ru_stime.tv_usec;
}

static void
mark(const long edges[4])
{
	if (marks != -1)
		dprintf(marks, "began_ns=%ld began_cpu_us=%ld ended_ns=%ld ended_cpu_us=%ld\n",
		    edges[0], edges[1], edges[2], edges[3]);
}

int
main(void)
{
	const char *units = getenv("SPAWNCOST_UNITS");
	const char *window = getenv("SPAWNCOST_WINDOW");
	long n = units ? strtol(units, NULL, 10) : 1000, sent = 0, answered = 0, task, e[4];
	int tasks[WORKERS], answers[WORKERS], busy[WORKERS], i, j;
	struct pollfd p[WORKERS];
	char c;

	if (window)
		marks = open(window, O_WRONLY | O_APPEND | O_CREAT, 0644);
	for (i = 0; i < WORKERS; i++) {
		int t[2], a[2];
		if (pipe(t) || pipe(a)) {
			perror("pipe");
			return 1;
		}
		pid_t pid = fork();
		if (pid == -1) {
			perror("fork");
			return 1;
		}
		if (pid == 0) {
			for (j = 0; j < i; j++) {
				close(tasks[j]);
				close(answers[j]);
			}
			close(t[1]);
			close(a[0]);
			take(&e[0], &e[1]);
			c = 0;
			while (write(a[1], &c, 1) == 1 && read(t[0], &task, sizeof task) == sizeof task) {
				printf("This is process %d\n", getpid());
				c = fflush(stdout) != 0;
			}
			take(&e[2], &e[3]);
			mark(e);
			_exit(0);
		}
		close(t[0]);
		close(a[1]);
		tasks[i] = t[1];
		answers[i] = a[0];
	}
	for (i = 0; i < WORKERS; i++) {
		if (read(answers[i], &c, 1) != 1)
			return 1;
		busy[i] = 0;
	}
	take(&e[0], &e[1]);
	while (answered < n) {
		for (i = 0; i < WORKERS; i++) {
			if (!busy[i] && sent < n) {
				if (write(tasks[i], &sent, sizeof sent) != sizeof sent)
					return 1;
				sent++;
				busy[i] = 1;
			}
			p[i].fd = busy[i] ? answers[i] : -1;
			p[i].events = POLLIN;
		}
		if (poll(p, WORKERS, -1) == -1)
			return 1;
		for (i = 0; i < WORKERS; i++) {
			if (p[i].fd < 0 || !p[i].revents)
				continue;
			if (read(answers[i], &c, 1) != 1 || c)
				return 1;
			busy[i] = 0;
			answered++;
		}
	}
	take(&e[2], &e[3]);
	for (i = 0; i < WORKERS; i++)
		close(tasks[i]);
	for (i = 0; i < WORKERS; i++)
		wait(NULL);
	mark(e);
	return 0;
}
