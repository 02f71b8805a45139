// drassel-forkserver: ask a fork server for SPAWN_COUNT children, each
// printing one line, and collect how each ended; then end the server. A
// unit as a big program starts many of its own: a fork of a small process
// and two messages, however big the parent has grown.
//
// The server is this same program executed again, started before the
// first unit: a fresh image, so that it holds nothing the parent took on
// (a library preloaded to make the parent big takes itself out of the
// environment, and the exec leaves it behind). It learns its role from the
// environment, which names its end of the socket by descriptor and inode:
// a socket its parent made, which no variable a caller set by chance names.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <source_location>

#include "children.h"
#include "fatal_check.h"
#include "spawn_count.h"

extern char **environ;

// Where the parent tells its server which descriptor is its end, and the
// end's inode: "5:81234".
static const char role[] = "DRASSEL_FORKSERVER_FD";

// The parent asks for one unit with one byte. The server answers each
// request once, when the unit has ended (its wait status) or when its own
// call for it failed (the call and its error).
struct answer {
	int call; // 0: a unit ended; else the server's call that failed
	int value; // the unit's wait status, or the call's errno
};
enum { unit_ended, fork_failed, wait_failed, recv_failed };

static void
show()
{
	printf("This is process %d\n", getpid());
}

// The server's end when this process was started as its parent's server,
// else -1: a variable a caller set by chance is ignored. The end must be
// the very socket named, one the parent made.
static int
server_end()
{
	const char *text = getenv(role);
	char *colon, *rest;
	unsigned long long inode;
	long fd;
	struct stat end;
	ucred peer;
	socklen_t size = sizeof peer;

	if (text == nullptr)
		return -1;
	errno = 0;
	fd = strtol(text, &colon, 10);
	if (errno != 0 || colon == text || *colon != ':' || fd < 0 || fd > INT_MAX)
		return -1;
	inode = strtoull(colon + 1, &rest, 10);
	if (errno != 0 || rest == colon + 1 || *rest != '\0')
		return -1;
	if (fstat(static_cast<int>(fd), &end) == -1 || !S_ISSOCK(end.st_mode) ||
	    end.st_ino != inode ||
	    getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &peer, &size) == -1 ||
	    peer.pid != getppid())
		return -1;
	return static_cast<int>(fd);
}

// One answer. Sent whole or not at all; a parent gone has no one left to
// hear, so the server ends.
static void
tell(int fd, int call, int value)
{
	const answer a{call, value};

	if (send(fd, &a, sizeof a, MSG_NOSIGNAL) != sizeof a)
		exit(1);
}

// The server: forks a unit on each request waiting, reaps the units as
// they end and answers for each; ends when the parent has no more to ask
// and every unit is answered for. Its failures go to the parent, whose
// fatal line says them.
[[noreturn]] static void
serve(int fd)
{
	size_t live = 0; // forked, not yet reaped
	bool asking = true;
	char ask;
	ssize_t n;
	pid_t pid;
	int status;

	for (;;) {
		// Every request waiting now, a unit forked on each; with no
		// unit alive, the next request is waited for.
		while (asking) {
			n = recv(fd, &ask, sizeof ask, live > 0 ? MSG_DONTWAIT : 0);
			if (n == -1 && (errno == EAGAIN || errno == EINTR))
				break;
			if (n == -1) {
				tell(fd, recv_failed, errno);
				asking = false;
				break;
			}
			if (n == 0) {
				asking = false;
				break;
			}
			pid = fork();
			if (pid == 0) {
				show();
				unit_exit();
			}
			if (pid == -1)
				tell(fd, fork_failed, errno);
			else
				live++;
		}
		if (live == 0) {
			if (!asking)
				exit(0);
			continue;
		}
		pid = waitpid(-1, &status, 0);
		if (pid == -1) {
			tell(fd, wait_failed, errno);
			exit(1);
		}
		live--;
		tell(fd, unit_ended, status);
	}
}

// Every child of this process waited for: the units of a server that
// died come here, so that none outlives the program.
static void
reap_all()
{
	while (wait(nullptr) != -1)
		continue;
}

// A descriptor of the program's own moved above the standard three, should
// it have taken a closed one: with stdout closed, a socket on 1 would take
// the units' lines, which must fail as they do on any closed stdout.
static int
above_standard(int fd)
{
	int moved;

	if (fd > STDERR_FILENO)
		return fd;
	moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
	fatal_check(moved == -1, "fcntl", errno);
	close(fd);
	return moved;
}

// A fatal line given while the server may run: the server is ended and
// every unit waited for first. The site is the caller's.
static void
fatal_server_words(bool failed, pid_t server, const char *what,
    const char *words,
    const std::source_location at = std::source_location::current())
{
	if (!failed)
		return;
	kill(server, SIGKILL);
	reap_all();
	fatal_words(true, what, words, at);
}

// The same when a call failed, in the system's words for its error.
static void
fatal_server(bool failed, pid_t server, const char *what, int error,
    const std::source_location at = std::source_location::current())
{
	if (!failed)
		return;
	fatal_server_words(true, server, what, strerror(error), at);
}

// How the server ended, in words for its fatal line.
static const char *
server_ended(int status, char (&words)[64])
{
	if (WIFSIGNALED(status))
		return strsignal(WTERMSIG(status));
	snprintf(words, sizeof words, "exited with status %d", WEXITSTATUS(status));
	return words;
}

// The server gone before its time: reaped here, with its units, and how it
// ended is the fatal line.
static void
fatal_lost(bool lost, pid_t server,
    const std::source_location at = std::source_location::current())
{
	char words[64];
	pid_t pid;
	int status;

	if (!lost)
		return;
	pid = waitpid(server, &status, 0);
	fatal_server(pid == -1, server, "waitpid", errno, at);
	// Reaped: its pid may be another's now, and is never signalled.
	reap_all();
	fatal_words(true, "server", server_ended(status, words), at);
}

int
main()
{
	char named[48], words[64];
	// The server goes by the program's name, though it is run from /proc.
	char *argv[] = {program_invocation_name, nullptr};
	int ends[2], fd, rc, status;
	struct stat end;
	size_t sent, answered, failed;
	const char ask = 1;
	answer a;
	ssize_t n;
	pid_t server, pid;

	keep_children();
	fd = server_end();
	if (fd != -1) {
		// Named as the program, not as the file it was run from.
		prctl(PR_SET_NAME, program_invocation_short_name);
		serve(fd);
	}

	// Should the server die, its units come here, to be waited for.
	rc = prctl(PR_SET_CHILD_SUBREAPER, 1);
	fatal_check(rc == -1, "prctl", errno);
	rc = socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends);
	fatal_check(rc == -1, "socketpair", errno);
	ends[0] = above_standard(ends[0]);
	ends[1] = above_standard(ends[1]);
	// The server's end alone outlives its exec.
	rc = fcntl(ends[1], F_SETFD, 0);
	fatal_check(rc == -1, "fcntl", errno);
	rc = fstat(ends[1], &end);
	fatal_check(rc == -1, "fstat", errno);
	snprintf(named, sizeof named, "%d:%llu", ends[1],
	    static_cast<unsigned long long>(end.st_ino));
	rc = setenv(role, named, 1);
	fatal_check(rc == -1, "setenv", errno);
	// A vfork and an exec of this same file, wherever it is now: nothing
	// of this process is copied, however big.
	rc = posix_spawn(&server, "/proc/self/exe", nullptr, nullptr, argv, environ);
	fatal_check(rc != 0, "posix_spawn", rc);
	unsetenv(role);
	close(ends[1]);
	fd = ends[0];

	sent = answered = failed = 0;
	while (answered < SPAWN_COUNT) {
		// As many requests as the socket takes now, never waiting: the
		// server, waiting to answer, is never left waiting on a parent
		// that waits to ask. A message goes whole or not at all.
		while (sent < SPAWN_COUNT) {
			n = send(fd, &ask, sizeof ask, MSG_DONTWAIT | MSG_NOSIGNAL);
			if (n == -1 && errno == EAGAIN)
				break;
			fatal_lost(n == -1 && (errno == EPIPE || errno == ECONNRESET), server);
			fatal_server(n == -1, server, "send", errno);
			sent++;
		}
		// MSG_TRUNC: the answer's whole length, were it longer. A server
		// gone leaves an end of file, or a reset where requests were left
		// unread.
		n = recv(fd, &a, sizeof a, MSG_TRUNC);
		fatal_lost(n == 0 || (n == -1 && errno == ECONNRESET), server);
		fatal_server(n == -1, server, "recv", errno);
		fatal_server_words(n != sizeof a, server, "recv", "an answer of the wrong size");
		fatal_server(a.call == fork_failed, server, "fork", a.value);
		fatal_server(a.call == wait_failed, server, "wait", a.value);
		fatal_server(a.call == recv_failed, server, "server's recv", a.value);
		fatal_server_words(a.call != unit_ended, server, "server", "an unknown answer");
		if (!ended_well(a.value))
			failed++;
		answered++;
	}

	// No more to ask: the server ends, and is reaped here, so that its
	// time and its units' count in this process's children's.
	rc = shutdown(fd, SHUT_WR);
	fatal_server(rc == -1, server, "shutdown", errno);
	pid = waitpid(server, &status, 0);
	fatal_check(pid == -1, "waitpid", errno);
	fatal_words(!ended_well(status), "server", server_ended(status, words));
	fatal_count(failed, SPAWN_COUNT, "children failed");
	return 0;
}
