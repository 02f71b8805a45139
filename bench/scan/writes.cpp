// ballast-writes: preloaded after ballast in a run that scans --writes, and
// in no other, so that no other run's units pay for what it interposes.
// After each unit's start the original process writes BALLAST_WRITES bytes
// of the memory ballast holds, a byte a 4 KiB page, while the unit lives,
// and the unit ends only after the parent has written: a forked child
// shares the pages, and each one the parent writes is copied; a thread, a
// memory-sharing clone and an exec'd program share none. The wait is the
// same at 0 bytes written, so that a line through the points holds the
// writes alone.
//
//   BALLAST_WRITES       bytes to write after each unit's start, at most
//                        what ballast holds (BALLAST_BYTES)
//   BALLAST_WRITES_HOLD  set here, for an exec'd unit: its end of the pipe
//                        it waits on before it exits
//   BALLAST_WRITES_SERVER  set here, for a fork server: the descriptor of
//                        the page shared with the parent that counts the
//                        requests it has written for
//
// A unit's start is whatever the programs call: fork, execve after it,
// posix_spawn, a clone that shares the memory and pthread_create; with a
// fork server (drassel-forkserver's, started with its role in the
// environment), each request sent, its server's fork the unit. A process
// waits on a pipe of its own, whose write end the parent closes once it has
// written; a thread or a memory-sharing clone waits on a futex, the count
// of units released; a fork server's unit on a futex in a page it shares
// with the parent, the count of requests written for, the server forking a
// unit a request in their order. The loader runs the last preloaded
// library's set-up first, so that this one reads its variables before
// ballast takes every one of its own out of the environment.

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ballast's, where it lies: the memory it holds.
extern "C" char *ballast_held_memory(unsigned long *bytes) __attribute__((weak));

namespace {

constexpr unsigned long page = 4096;

pid_t owner;             // the writing parent
unsigned long writes;    // what it writes after each start
char *held;
const char *self_path;   // this library, for an exec'd unit's LD_PRELOAD
int release_fd = -1;     // the parent's end of the latest unit's pipe
int hold_fd = -1;        // a unit's end: read to its end of file
bool unit;               // this process is a unit that waits before it exits
unsigned started;        // units started, a thread or a clone numbered by it
unsigned released;       // units the parent has written for
// A fork server's: the count of requests written for, in a page the parent
// and its server share; the requests sent, and the server's units forked.
unsigned *requests_released;
unsigned requests, forked;
bool server;
long my_request = -1;    // a server's unit: its request's number

// drassel-forkserver's variable naming its server's end of the socket.
constexpr char server_role[] = "DRASSEL_FORKSERVER_FD=";

[[noreturn]] void die(const char *line)
{
	dprintf(2, "ballast-writes: %s\n", line);
	_exit(125);
}

template <typename F> F real(const char *name)
{
	void *f = dlsym(RTLD_NEXT, name);
	if (!f)
		die("a call it interposes is not in the C library");
	return reinterpret_cast<F>(f);
}

bool parent()
{
	return owner != 0 && getpid() == owner;
}

// The held memory, found once: ballast sets it up after this library's
// set-up, before main.
char *memory()
{
	if (!held) {
		unsigned long bytes = 0;
		held = ballast_held_memory ? ballast_held_memory(&bytes) : nullptr;
		if (!held || bytes < writes)
			die("BALLAST_WRITES asks for more than ballast holds");
	}
	return held;
}

void write_held()
{
	if (!writes)
		return;
	char *at = memory();
	for (unsigned long i = 0; i < writes; i += page)
		*static_cast<volatile char *>(at + i) = 1;
}

// A process unit's pipe, before its start: the read end is the one it
// keeps, past an exec; the write end the parent's alone.
void open_hold()
{
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) != 0 || fcntl(ends[0], F_SETFD, 0) != 0)
		die("pipe2 failed");
	hold_fd = ends[0];
	release_fd = ends[1];
}

// After the start: the parent's copy of the unit's end goes, the parent
// writes, and the unit is let go.
void write_and_release()
{
	close(hold_fd);
	hold_fd = -1;
	write_held();
	close(release_fd);
	release_fd = -1;
}

void wait_released()
{
	char c;
	while (read(hold_fd, &c, 1) == -1 && errno == EINTR)
		continue;
	close(hold_fd);
}

// A forked unit's first step: the parent's end is not its own.
void become_unit()
{
	close(release_fd);
	release_fd = -1;
	unit = true;
}

// An exec'd unit's environment: this library, and its end of the pipe.
char **with_hold(char *const envp[], char **room, size_t room_size, char *preload,
    char *fd_text)
{
	size_t n = 0;
	room[n++] = preload;
	room[n++] = fd_text;
	for (size_t i = 0; envp && envp[i]; i++) {
		if (n + 1 >= room_size)
			die("too many variables in a unit's environment");
		if (strncmp(envp[i], "LD_PRELOAD=", 11) && strncmp(envp[i], "BALLAST_WRITES_", 15))
			room[n++] = envp[i];
	}
	room[n] = nullptr;
	return room;
}

constexpr size_t env_room = 4096;

// The raw futex and wait of a memory-sharing clone, which shares the
// parent's thread storage and errno too: system calls alone.
[[gnu::no_stack_protector]] long raw(long number, long a, long b, long c, long d = 0)
{
	long ret;
	register long r10 asm("r10") = d;
	asm volatile("syscall" : "=a"(ret) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
	    : "rcx", "r11", "memory");
	return ret;
}

[[gnu::no_stack_protector]] void wait_number(unsigned k)
{
	for (;;) {
		unsigned now = __atomic_load_n(&released, __ATOMIC_ACQUIRE);
		if (now > k)
			return;
		raw(SYS_futex, reinterpret_cast<long>(&released), FUTEX_WAIT_PRIVATE, now, 0);
	}
}

void write_and_release_number(unsigned k)
{
	write_held();
	__atomic_store_n(&released, k + 1, __ATOMIC_RELEASE);
	syscall(SYS_futex, &released, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void wait_request(long k)
{
	for (;;) {
		unsigned now = __atomic_load_n(requests_released, __ATOMIC_ACQUIRE);
		if (now > k)
			return;
		syscall(SYS_futex, requests_released, FUTEX_WAIT, now, nullptr, nullptr, 0);
	}
}

// The page a fork server's units wait on, shared before the server starts.
int share_requests()
{
	int fd = memfd_create("ballast-writes", 0);
	if (fd == -1 || ftruncate(fd, page) != 0)
		die("memfd_create failed");
	void *got = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (got == MAP_FAILED)
		die("mmap failed");
	requests_released = static_cast<unsigned *>(got);
	return fd;
}

bool starts_server(char *const envp[])
{
	for (size_t i = 0; envp && envp[i]; i++)
		if (strncmp(envp[i], server_role, sizeof server_role - 1) == 0)
			return true;
	return false;
}

struct Started {
	void *(*start)(void *);
	void *arg;
	unsigned k;
};

void *thread_unit(void *p)
{
	Started s = *static_cast<Started *>(p);
	free(p);
	void *r = s.start(s.arg);
	wait_number(s.k);
	return r;
}

struct Cloned {
	int (*fn)(void *);
	void *arg;
	unsigned k;
};

// A clone that shares the memory may end by a system call of its own, past
// any hook: it waits before its work instead, which shares nothing either way.
[[gnu::no_stack_protector]] int clone_unit(void *p)
{
	Cloned *c = static_cast<Cloned *>(p);
	wait_number(c->k);
	return c->fn(c->arg);
}

__attribute__((constructor)) void set_up()
{
	if (const char *shared = getenv("BALLAST_WRITES_SERVER")) {
		// A fork server: its units wait for their request's writing.
		int fd = atoi(shared);
		void *got = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		if (got == MAP_FAILED)
			die("mmap failed");
		close(fd);
		requests_released = static_cast<unsigned *>(got);
		server = true;
		unsetenv("BALLAST_WRITES_SERVER");
		unsetenv("LD_PRELOAD");
		return;
	}
	const char *hold = getenv("BALLAST_WRITES_HOLD");
	if (hold) {
		// An exec'd unit: it waits at its end, and starts none of its own.
		hold_fd = atoi(hold);
		unit = true;
		unsetenv("BALLAST_WRITES_HOLD");
		unsetenv("LD_PRELOAD");
		return;
	}
	const char *text = getenv("BALLAST_WRITES");
	if (!text || !getenv("BALLAST_REPORT"))
		return;
	writes = strtoul(text, nullptr, 10);
	unsetenv("BALLAST_WRITES");
	// Ballast has yet to hold its memory: what it will hold, said now, before main.
	const char *bytes = getenv("BALLAST_BYTES");
	if (writes > (bytes ? strtoul(bytes, nullptr, 10) : 0))
		die("BALLAST_WRITES asks for more than ballast holds");
	Dl_info info;
	if (!dladdr(reinterpret_cast<void *>(&set_up), &info) || !info.dli_fname)
		die("dladdr failed");
	self_path = info.dli_fname;
	owner = getpid();
}

__attribute__((destructor)) void tear_down()
{
	if (unit && hold_fd != -1)
		wait_released();
	if (my_request != -1)
		wait_request(my_request);
}

} // namespace

extern "C" {

pid_t fork()
{
	static auto next = real<pid_t (*)()>("fork");
	if (server) {
		long k = forked++;
		pid_t pid = next();
		if (pid == 0) {
			server = false;
			my_request = k;
		}
		return pid;
	}
	if (!parent())
		return next();
	open_hold();
	pid_t pid = next();
	int error = errno;
	if (pid == 0)
		become_unit();
	else
		write_and_release();
	// A failed fork's error is the caller's to read, past the closes.
	errno = error;
	return pid;
}

int execve(const char *path, char *const argv[], char *const envp[])
{
	static auto next = real<int (*)(const char *, char *const[], char *const[])>("execve");
	if (!unit || hold_fd == -1 || owner == 0)
		return next(path, argv, envp);
	char preload[PATH_MAX + 16], fd_text[48];
	snprintf(preload, sizeof preload, "LD_PRELOAD=%s", self_path);
	snprintf(fd_text, sizeof fd_text, "BALLAST_WRITES_HOLD=%d", hold_fd);
	char *room[env_room];
	return next(path, argv, with_hold(envp, room, env_room, preload, fd_text));
}

int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
    const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
	static auto next = real<int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *,
	    const posix_spawnattr_t *, char *const[], char *const[])>("posix_spawn");
	if (!parent())
		return next(pid, path, actions, attr, argv, envp);
	if (starts_server(envp)) {
		// The server is no unit: its units are its forks, one a request.
		int fd = share_requests();
		char preload[PATH_MAX + 16], fd_text[48];
		snprintf(preload, sizeof preload, "LD_PRELOAD=%s", self_path);
		snprintf(fd_text, sizeof fd_text, "BALLAST_WRITES_SERVER=%d", fd);
		char *room[env_room];
		int rc = next(pid, path, actions, attr, argv,
		    with_hold(envp, room, env_room, preload, fd_text));
		close(fd);
		return rc;
	}
	open_hold();
	char preload[PATH_MAX + 16], fd_text[48];
	snprintf(preload, sizeof preload, "LD_PRELOAD=%s", self_path);
	snprintf(fd_text, sizeof fd_text, "BALLAST_WRITES_HOLD=%d", hold_fd);
	char *room[env_room];
	int rc = next(pid, path, actions, attr, argv,
	    with_hold(envp, room, env_room, preload, fd_text));
	write_and_release();
	return rc;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
    void *arg)
{
	static auto next = real<int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *),
	    void *)>("pthread_create");
	if (!parent())
		return next(thread, attr, start, arg);
	auto *s = static_cast<Started *>(malloc(sizeof(Started)));
	if (!s)
		return EAGAIN;
	unsigned k = started++;
	*s = {start, arg, k};
	int rc = next(thread, attr, thread_unit, s);
	if (rc != 0)
		free(s);
	write_and_release_number(k);
	return rc;
}

int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...)
{
	static auto next = real<int (*)(int (*)(void *), void *, int, void *, ...)>("clone");
	va_list more;
	va_start(more, arg);
	void *ptid = va_arg(more, void *), *tls = va_arg(more, void *);
	void *ctid = va_arg(more, void *);
	va_end(more);
	// A clone that copies the memory is no way of the programs': let be.
	if (!parent() || !(flags & CLONE_VM))
		return next(fn, stack, flags, arg, ptid, tls, ctid);
	// Never freed: the unit reads it whenever it runs, and a thousand are small.
	auto *c = static_cast<Cloned *>(malloc(sizeof(Cloned)));
	if (!c) {
		errno = ENOMEM;
		return -1;
	}
	unsigned k = started++;
	*c = {fn, arg, k};
	int pid = next(clone_unit, stack, flags, c, ptid, tls, ctid);
	int error = errno;
	write_and_release_number(k);
	errno = error;
	return pid;
}

// A fork server's unit is a request: the server forks it, sharing nothing
// of this process's, and the parent writes after each, then lets it go.
ssize_t send(int fd, const void *buf, size_t n, int flags)
{
	static auto next = real<ssize_t (*)(int, const void *, size_t, int)>("send");
	ssize_t sent = next(fd, buf, n, flags);
	if (sent > 0 && requests_released && parent()) {
		write_held();
		__atomic_store_n(requests_released, ++requests, __ATOMIC_RELEASE);
		syscall(SYS_futex, requests_released, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
	}
	return sent;
}

} // extern "C"
