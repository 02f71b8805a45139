// velmit-pool: start POOL_SIZE threads once and hand them SPAWN_COUNT tasks
// through a queue, each task printing one line, then end the pool. Beside
// velmit, what a task costs a pool that is already running: the hand-over
// and the line, no thread started for it.

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "fatal_check.h"
#include "pool_size.h"
#include "spawn_count.h"
#include "window.h"

// The queue: tasks waiting, taken in turn by whichever worker is free. A
// task is its number; the workers count those done for the main thread.
static struct {
	pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t waiting = PTHREAD_COND_INITIALIZER; // a task, or the end
	pthread_cond_t room = PTHREAD_COND_INITIALIZER;    // room in the ring
	pthread_cond_t done_all = PTHREAD_COND_INITIALIZER;
	size_t ring[64];
	size_t head = 0, tail = 0; // taken from head, put at tail
	size_t done = 0;
	bool ending = false;
} queue;

static constexpr size_t ring_size = sizeof queue.ring / sizeof queue.ring[0];

static void
show(size_t task)
{
	(void)task; // every task's line is its thread's, as a unit's is
	printf("This is thread %lu\n", pthread_self());
}

static void *
work(void *arg)
{
	size_t task;

	(void)arg;
	for (;;) {
		pthread_mutex_lock(&queue.lock);
		while (queue.head == queue.tail && !queue.ending)
			pthread_cond_wait(&queue.waiting, &queue.lock);
		if (queue.head == queue.tail) {
			pthread_mutex_unlock(&queue.lock);
			return nullptr;
		}
		task = queue.ring[queue.head++ % ring_size];
		pthread_cond_signal(&queue.room);
		pthread_mutex_unlock(&queue.lock);

		show(task);

		pthread_mutex_lock(&queue.lock);
		if (++queue.done == SPAWN_COUNT)
			pthread_cond_signal(&queue.done_all);
		pthread_mutex_unlock(&queue.lock);
	}
}

int
main()
{
	pthread_t ths[POOL_SIZE];
	window w;
	size_t i;
	int rc;

	w = window_open();
	for (i = 0; i < POOL_SIZE; i++) {
		rc = pthread_create(&ths[i], nullptr, work, nullptr);
		fatal_check(rc != 0, "pthread_create", rc);
	}

	// The pool is started: from here on, only tasks.
	window_take(w, w.began);
	for (i = 0; i < SPAWN_COUNT; i++) {
		pthread_mutex_lock(&queue.lock);
		while (queue.tail - queue.head == ring_size)
			pthread_cond_wait(&queue.room, &queue.lock);
		queue.ring[queue.tail++ % ring_size] = i;
		pthread_cond_signal(&queue.waiting);
		pthread_mutex_unlock(&queue.lock);
	}
	pthread_mutex_lock(&queue.lock);
	while (queue.done < SPAWN_COUNT)
		pthread_cond_wait(&queue.done_all, &queue.lock);
	pthread_mutex_unlock(&queue.lock);
	window_take(w, w.ended);

	pthread_mutex_lock(&queue.lock);
	queue.ending = true;
	pthread_cond_broadcast(&queue.waiting);
	pthread_mutex_unlock(&queue.lock);
	for (i = 0; i < POOL_SIZE; i++) {
		rc = pthread_join(ths[i], nullptr);
		fatal_check(rc != 0, "pthread_join", rc);
	}
	fatal_check(!window_write(w), "write", errno);

	// Lines that could not be written must not pass for success.
	rc = fflush(stdout);
	fatal_check(rc == EOF, "fflush", errno);
	// A worker's failed print left only the error flag: its errno was its own.
	fatal_check(ferror(stdout) != 0, "printf", EIO);
	return 0;
}
