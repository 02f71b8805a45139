// drassel-pool: fork POOL_SIZE workers once and hand them SPAWN_COUNT tasks
// over pipes, each task printing one line, then end the pool. Beside
// drassel, what a task costs a prefork server's workers: the hand-over,
// the line and the answer, no process started for it; the forks are paid
// once, at the parent's size, before the first task.

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <source_location>

#include "children.h"
#include "fatal_check.h"
#include "pool_size.h"
#include "spawn_count.h"
#include "window.h"

// A worker's answer: ready once, then one for each task, whether its line
// was written.
enum : uint8_t { ready, task_done, task_failed };

struct worker {
	pid_t pid;
	int tasks;   // the parent's end: a task's number, 8 bytes
	int answers; // the parent's end: one byte an answer
};

static worker pool[POOL_SIZE];
static size_t started;

static void
show()
{
	printf("This is process %d\n", getpid());
}

// A worker: its window from before it says it is ready to the end of its
// tasks, which the parent's closed pipe marks. A line that cannot be
// written fails its task, not the worker.
[[noreturn]] static void
serve(window w, int tasks, int answers)
{
	uint8_t answer = ready;
	uint64_t task;
	ssize_t n;
	bool well;

	window_take(w, w.began);
	for (;;) {
		if (write(answers, &answer, 1) != 1)
			_exit(1);
		n = read(tasks, &task, sizeof task);
		if (n != sizeof task)
			break;
		show();
		answer = fflush(stdout) == EOF || ferror(stdout) ? task_failed : task_done;
		clearerr(stdout);
	}
	window_take(w, w.ended);
	well = n == 0 && window_write(w);
	_exit(well ? 0 : 1);
}

// Every worker started ended and reaped, before a fatal line.
static void
end_pool()
{
	size_t i;

	for (i = 0; i < started; i++)
		kill(pool[i].pid, SIGKILL);
	for (i = 0; i < started; i++)
		waitpid(pool[i].pid, nullptr, 0);
	started = 0;
}

static void
fatal_pool_words(bool failed, const char *what, const char *words,
    const std::source_location at = std::source_location::current())
{
	if (!failed)
		return;
	end_pool();
	fatal_words(true, what, words, at);
}

static void
fatal_pool(bool failed, const char *what, int error,
    const std::source_location at = std::source_location::current())
{
	if (!failed)
		return;
	fatal_pool_words(true, what, strerror(error), at);
}

// How a worker ended, in words for its fatal line.
static const char *
worker_ended(int status, char (&words)[64])
{
	if (WIFSIGNALED(status))
		return strsignal(WTERMSIG(status));
	snprintf(words, sizeof words, "exited with status %d", WEXITSTATUS(status));
	return words;
}

// A worker gone before its time: reaped, how it ended is the fatal line.
static void
fatal_lost(bool lost, size_t i,
    const std::source_location at = std::source_location::current())
{
	char words[64];
	int status;

	if (!lost)
		return;
	waitpid(pool[i].pid, &status, 0);
	pool[i] = pool[--started];
	end_pool();
	fatal_words(true, "worker", worker_ended(status, words), at);
}

// Starts worker i; a child closes the parent's ends of the workers before
// it, so that each pipe's end of file comes when the parent closes it.
static void
start(size_t i, const window &w)
{
	int tasks[2], answers[2], rc;
	size_t j;
	pid_t pid;

	rc = pipe2(tasks, O_CLOEXEC);
	fatal_pool(rc == -1, "pipe2", errno);
	rc = pipe2(answers, O_CLOEXEC);
	fatal_pool(rc == -1, "pipe2", errno);
	pid = fork();
	fatal_pool(pid == -1, "fork", errno);
	if (pid == 0) {
		for (j = 0; j < i; j++) {
			close(pool[j].tasks);
			close(pool[j].answers);
		}
		close(tasks[1]);
		close(answers[0]);
		serve(w, tasks[0], answers[1]);
	}
	close(tasks[0]);
	close(answers[1]);
	pool[i] = {pid, tasks[1], answers[0]};
	started++;
}

int
main()
{
	pollfd polled[POOL_SIZE];
	char words[64];
	window w;
	size_t i, sent, answered, failed, readied;
	int bad = 0; // the first worker's status that was not well
	uint64_t task;
	uint8_t answer;
	ssize_t n;
	int rc, status;

	keep_children();
	w = window_open();
	for (i = 0; i < POOL_SIZE; i++)
		start(i, w);
	// A worker gone leaves its pipe to fail the parent's write, not to kill it.
	signal(SIGPIPE, SIG_IGN);

	// Each worker's ready, then the pool is started: from here on, tasks.
	for (i = 0; i < POOL_SIZE; i++) {
		n = read(pool[i].answers, &answer, 1);
		fatal_pool(n == -1, "read", errno);
		fatal_lost(n != 1, i);
		fatal_pool_words(answer != ready, "read", "an answer before the worker was ready");
		polled[i] = {-1, POLLIN, 0}; // free: not polled
	}
	window_take(w, w.began);
	sent = answered = failed = 0;
	readied = POOL_SIZE;
	while (answered < SPAWN_COUNT) {
		// A task for each worker that is free, one at a time each.
		for (i = 0; i < POOL_SIZE && readied > 0; i++) {
			if (polled[i].fd >= 0 || sent == SPAWN_COUNT)
				continue;
			task = sent;
			n = write(pool[i].tasks, &task, sizeof task);
			fatal_lost(n == -1 && errno == EPIPE, i);
			fatal_pool(n != sizeof task, "write", errno);
			sent++;
			polled[i].fd = pool[i].answers;
			readied--;
		}
		rc = poll(polled, POOL_SIZE, -1);
		fatal_pool(rc == -1 && errno != EINTR, "poll", errno);
		for (i = 0; i < POOL_SIZE && rc > 0; i++) {
			if (polled[i].fd < 0 || polled[i].revents == 0)
				continue;
			n = read(pool[i].answers, &answer, 1);
			fatal_pool(n == -1, "read", errno);
			fatal_lost(n == 0, i);
			if (answer == task_failed)
				failed++;
			answered++;
			// Free again: not polled until its next task is sent.
			polled[i].fd = -1;
			readied++;
		}
	}
	window_take(w, w.ended);

	// The pool ends: each worker sees its pipe closed, and is reaped.
	for (i = 0; i < POOL_SIZE; i++)
		close(pool[i].tasks);
	for (i = 0; i < POOL_SIZE; i++) {
		rc = waitpid(pool[i].pid, &status, 0);
		fatal_check(rc == -1, "waitpid", errno);
		if (!ended_well(status) && ended_well(bad))
			bad = status;
	}
	fatal_words(!ended_well(bad), "worker", worker_ended(bad, words));
	fatal_check(!window_write(w), "write", errno);
	fatal_count(failed, SPAWN_COUNT, "tasks failed");
	return 0;
}
