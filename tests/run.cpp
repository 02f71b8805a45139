/*
 * Forks a child that rearranges its own descriptors, limits, user and environment before it execs
 * the program, while the parent drains the output and then reaps. Draining comes before waiting,
 * so a program that fills its pipe cannot block for ever against a parent stuck in waitpid. The
 * text helpers cut that output into lines and find lines in sources; the copy helpers place a
 * program where another user can run it. Failures in the parent become exceptions, those in the
 * child exit codes: 125 for a failed setup step, 127 for a failed exec.
 */
#include "run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace {

// Reads errno, so call it straight after the call that failed.
[[noreturn]] void fail(const std::string &what)
{
	throw std::runtime_error(what + ": " + strerror(errno));
}

// In the forked child: nothing here may return.
[[noreturn]] void start(const Launch &launch, int out, int err)
{
	if (launch.out == Sink::closed_with_stdin)
		close(STDIN_FILENO);
	if (out == -1)
		close(STDOUT_FILENO);
	else
		dup2(out, STDOUT_FILENO);
	dup2(launch.err_to_out ? out : err, STDERR_FILENO);
	// An ignored signal stays ignored across exec; the default lets a write to a broken pipe kill
	// the program.
	signal(SIGPIPE, SIG_DFL);
	if (launch.ignore_sigchld)
		signal(SIGCHLD, SIG_IGN);
	// Set before the user is dropped, since only a privileged process may raise a hard limit.
	for (auto [resource, value] : launch.limits) {
		rlimit rl{value, value};
		if (setrlimit(resource, &rl) == -1)
			_exit(125);
	}
	// The user id goes last: once it is dropped, the process may no longer change its groups.
	if (launch.as_user != 0 &&
	    (setgroups(0, nullptr) == -1 || setgid(launch.as_user) == -1 ||
		setuid(launch.as_user) == -1))
		_exit(125);
	for (const auto &e : launch.env)
		putenv(const_cast<char *>(e.c_str()));
	// Cannot be combined with ignore_sigchld: the kernel would then discard the ended child,
	// waitid would fail and the launch would exit with 125.
	if (launch.inherited_exit >= 0) {
		pid_t child = fork();
		if (child == 0)
			_exit(launch.inherited_exit);
		// Ended before the exec, whatever runs first; left for the program.
		siginfo_t info;
		if (child == -1 ||
		    waitid(P_PID, child, &info, WEXITED | WNOWAIT) == -1)
			_exit(125);
	}
	std::vector<char *> argv;
	for (const auto &a : launch.argv)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	execve(argv[0], argv.data(), environ);
	_exit(127);
}

} // namespace

Outcome run(const Launch &launch)
{
	Outcome o;
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) == -1)
		fail("prctl");

	int errs[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, errs) == -1)
		fail("socketpair");
	int outs[2] = {-1, -1};
	std::string file;
	switch (launch.out) {
	case Sink::pipe:
	case Sink::broken:
		if (pipe2(outs, O_CLOEXEC) == -1)
			fail("pipe");
		// With no reader left before the fork, even the program's first write fails.
		if (launch.out == Sink::broken) {
			close(outs[0]);
			outs[0] = -1;
		}
		break;
	case Sink::file: {
		char name[] = "/tmp/spawncost-out-XXXXXX";
		outs[1] = mkostemp(name, O_CLOEXEC);
		if (outs[1] == -1)
			fail("mkstemp");
		file = name;
		break;
	}
	case Sink::full:
		outs[1] = open("/dev/full", O_WRONLY | O_CLOEXEC);
		if (outs[1] == -1)
			fail("/dev/full");
		break;
	case Sink::closed:
	case Sink::closed_with_stdin:
		break;
	}

	fflush(nullptr);
	pid_t pid = fork();
	if (pid == -1)
		fail("fork");
	if (pid == 0)
		start(launch, outs[1], errs[1]);
	o.pid = pid;
	// The parent's copies of the write ends must go, or the reads below would never reach end of
	// file.
	close(errs[1]);
	if (outs[1] != -1)
		close(outs[1]);

	// Read both until every writer, orphans too, has closed them.
	pollfd fds[2] = {{errs[0], POLLIN, 0}, {outs[0], POLLIN, 0}};
	int open_fds = outs[0] == -1 ? 1 : 2;
	if (outs[0] == -1)
		fds[1].fd = -1;
	static char buf[1 << 16];
	while (open_fds > 0) {
		if (poll(fds, 2, -1) == -1) {
			if (errno == EINTR)
				continue;
			fail("poll");
		}
		for (int k = 0; k < 2; k++) {
			// A hangup also sets revents, so a closed stream gets through to the read that returns
			// 0.
			if (fds[k].fd == -1 || fds[k].revents == 0)
				continue;
			ssize_t n = read(fds[k].fd, buf, sizeof buf);
			if (n > 0 && k == 0) {
				o.err.append(buf, n);
				o.err_writes++;
			} else if (n > 0) {
				o.out.append(buf, n);
			} else {
				close(fds[k].fd);
				fds[k].fd = -1;
				open_fds--;
			}
		}
	}
	// The program is reaped by its pid first, so that the loop below cannot swallow its status.
	// That loop takes any child, so the caller must have none of its own.
	if (waitpid(pid, &o.status, 0) == -1)
		fail("waitpid");
	while (waitpid(-1, nullptr, 0) > 0)
		o.orphans++;

	// A file gives no end-of-file signal while it is being written, so it is read only once all
	// writers are reaped.
	if (!file.empty()) {
		std::ifstream in(file, std::ios::binary);
		std::ostringstream text;
		text << in.rdbuf();
		o.out = text.str();
		unlink(file.c_str());
	}
	return o;
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	size_t from = 0, nl;
	// "a\nb" gives "a" and "b", "a\n" only "a", and empty text no lines.
	while ((nl = text.find('\n', from)) != std::string::npos) {
		lines.push_back(text.substr(from, nl - from));
		from = nl + 1;
	}
	if (from < text.size())
		lines.push_back(text.substr(from)); // unterminated: not a whole line
	return lines;
}

unsigned line_of(const std::string &path, const std::string &needle)
{
	std::ifstream in(path);
	if (!in)
		throw std::runtime_error("cannot read " + path);
	std::string line;
	unsigned number = 0, found = 0;
	int hits = 0;
	while (std::getline(in, line)) {
		number++;
		if (line.find(needle) != std::string::npos) {
			found = number;
			hits++;
		}
	}
	// Two needles on one line are one hit; none, or hits on two lines, throw.
	if (hits != 1)
		throw std::runtime_error(path + ": " + std::to_string(hits) +
		    " lines hold " + needle);
	return found;
}

std::string reachable_folder()
{
	char dir[] = "/tmp/spawncost-copy-XXXXXX";
	// mkdtemp gives access to the owner alone.
	if (mkdtemp(dir) == nullptr || chmod(dir, 0755) == -1)
		fail("mkdtemp");
	return dir;
}

std::string copy_into(const std::string &folder, const std::string &path,
    mode_t mode)
{
	// The slash is kept: "/a/b" into "/tmp/x" gives "/tmp/x/b". A path without a slash throws.
	std::string copy = folder + path.substr(path.rfind('/'));
	std::ifstream in(path, std::ios::binary);
	if (!in)
		throw std::runtime_error("cannot read " + path);
	// The temporary stream closes at the end of this statement, so the copy is complete and no
	// longer open for writing when it is run.
	std::ofstream(copy, std::ios::binary) << in.rdbuf();
	if (chmod(copy.c_str(), mode) == -1)
		fail("chmod " + copy);
	return copy;
}
