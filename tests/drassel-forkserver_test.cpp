// drassel-forkserver as a real subprocess, with what only it has: a server
// between the parent and its units. Its runs as every program's are, to a
// pipe, a file and unwritable sinks, are in workload_test's tables.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "programs.h"
#include "run.h"

namespace {

const Program &forkserver = program("drassel-forkserver");

// The processes whose parent is this one, from /proc.
std::vector<pid_t> children_of(pid_t parent)
{
	std::vector<pid_t> found;
	for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
		const std::string name = entry.path().filename();
		if (name.find_first_not_of("0123456789") != std::string::npos)
			continue;
		std::ifstream in(entry.path() / "stat");
		std::string stat;
		std::getline(in, stat);
		// "pid (name) state ppid ...": the name may hold anything.
		auto close = stat.rfind(')');
		if (close == std::string::npos)
			continue;
		char state;
		pid_t ppid;
		if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
		    ppid == parent)
			found.push_back(std::stoi(name));
	}
	return found;
}

std::string drain(int fd)
{
	std::string text;
	char buf[1 << 16];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0 || (n == -1 && errno == EINTR))
		if (n > 0)
			text.append(buf, n);
	close(fd);
	return text;
}

// A run held mid-way: its stdout is a pipe filled to the brim before it
// starts, so that every unit blocks in its write, alive, until the test
// reads. While held, the server is the program's one child, with units of
// its own; then the test may act, and the run goes on to its end. env:
// added to the program's environment.
struct Held {
	Outcome o;
	pid_t server = -1;
};

template <typename Act> Held held_run(Act act, const std::vector<std::string> &env = {})
{
	Held h;
	EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
	int out[2], err[2];
	EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
	EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, err), 0);
	fcntl(out[1], F_SETFL, O_NONBLOCK);
	const std::string page(4096, 'x');
	size_t filled = 0;
	for (size_t chunk : {page.size(), size_t{1}}) {
		ssize_t n;
		while ((n = write(out[1], page.data(), chunk)) > 0)
			filled += static_cast<size_t>(n);
	}
	fcntl(out[1], F_SETFL, 0);

	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], STDOUT_FILENO);
		dup2(err[1], STDERR_FILENO);
		signal(SIGPIPE, SIG_DFL);
		for (const auto &e : quiet_sanitizers)
			putenv(const_cast<char *>(e.c_str()));
		for (const auto &e : env)
			putenv(const_cast<char *>(e.c_str()));
		execl(forkserver.path.c_str(), forkserver.path.c_str(), nullptr);
		_exit(127);
	}
	h.o.pid = pid;
	close(out[1]);
	close(err[1]);

	// Waits for a state, not a time: the bound only keeps a broken
	// program from holding the suite.
	const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (std::chrono::steady_clock::now() < give_up) {
		auto servers = children_of(pid);
		if (servers.size() == 1 && !children_of(servers[0]).empty()) {
			h.server = servers[0];
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	if (h.server == -1) {
		ADD_FAILURE() << "no server with units under the held run";
		kill(pid, SIGKILL);
	} else {
		act(h.server);
	}

	std::string text = drain(out[0]);
	EXPECT_GE(text.size(), filled);
	h.o.out = text.substr(std::min(filled, text.size()));
	char buf[4096];
	ssize_t n;
	while ((n = read(err[0], buf, sizeof buf)) > 0) {
		h.o.err.append(buf, n);
		h.o.err_writes++;
	}
	close(err[0]);
	EXPECT_EQ(waitpid(pid, &h.o.status, 0), pid);
	while (waitpid(-1, nullptr, 0) > 0)
		h.o.orphans++;
	return h;
}

// The lines are the units' own: none the parent's or the server's, both
// alive throughout, so that no unit can have their pids. Nothing is left
// behind: a server or unit left running or unreaped would come to this
// process, a subreaper, once the program ended.
TEST(DrasselForkserver, LinesAreTheUnitsOwnAndNothingOutlivesIt)
{
	Held h = held_run([](pid_t) {});
	ASSERT_NE(h.server, -1);

	EXPECT_TRUE(exited_with(h.o.status, 0)) << "status " << h.o.status << ": " << h.o.err;
	EXPECT_EQ(h.o.err, "");
	auto ids = ids_of(forkserver, h.o.out);
	std::set<std::string> distinct(ids.begin(), ids.end());
	EXPECT_EQ(ids.size(), SPAWN_COUNT);
	EXPECT_EQ(distinct.count(std::to_string(h.o.pid)), 0u) << "the parent printed a line";
	EXPECT_EQ(distinct.count(std::to_string(h.server)), 0u) << "the server printed a line";
	EXPECT_EQ(h.o.orphans, 0) << "the server or units outlived the program";
}

// Every line from a process of its own. The server reaps its units as they
// end, so that on a busy machine a pid may come round again within a run:
// in a pid namespace of the run's own, where nothing else takes pids, none
// can. The run is made from a child, whose namespace stays its own.
TEST(DrasselForkserver, EveryLineIsAUnitOfItsOwn)
{
	int result[2];
	ASSERT_EQ(pipe(result), 0);
	fflush(nullptr);
	pid_t child = fork();
	ASSERT_NE(child, -1);
	if (child == 0) {
		close(result[0]);
		// As another user, a user namespace brings the right to make one.
		if (unshare(CLONE_NEWPID | (geteuid() == 0 ? 0 : CLONE_NEWUSER)) == -1) {
			dprintf(result[1], "skip %s\n", strerror(errno));
			_exit(0);
		}
		Launch l{{forkserver.path}};
		// A leak check would read /proc, whose pids are the machine's.
		l.env = quiet_sanitizers;
		Outcome o = run(l);
		dprintf(result[1], "%d %d\n", o.status, o.orphans);
		if (write(result[1], o.out.data(), o.out.size()) !=
		    static_cast<ssize_t>(o.out.size()))
			_exit(1);
		_exit(0);
	}
	close(result[1]);
	std::string text = drain(result[0]);
	int status;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(exited_with(status, 0)) << "the run's child ended with " << status;
	if (text.rfind("skip ", 0) == 0)
		GTEST_SKIP() << "no pid namespace of its own: " << text.substr(5);
	auto head = text.find('\n');
	ASSERT_NE(head, std::string::npos);
	int run_status = -1, orphans = -1;
	ASSERT_EQ(sscanf(text.c_str(), "%d %d", &run_status, &orphans), 2);

	EXPECT_TRUE(exited_with(run_status, 0)) << "status " << run_status;
	EXPECT_EQ(orphans, 0);
	auto ids = ids_of(forkserver, text.substr(head + 1));
	EXPECT_EQ(ids.size(), SPAWN_COUNT);
	EXPECT_EQ(std::set(ids.begin(), ids.end()).size(), SPAWN_COUNT)
	    << "ids are not all different";
}

// The server killed while its units run: one fatal line saying so, after
// every unit has ended, and no hang. The server is held after its first
// unit, so that units remain to be made at any count: unheld, a small
// count's requests all fit in the socket and were all forked before the
// kill.
TEST(DrasselForkserver, ServerKilledMidRunIsOneFatalLine)
{
	Held h = held_run([](pid_t server) { kill(server, SIGKILL); },
	    {std::string("LD_PRELOAD=") + HOLDFORK});
	ASSERT_NE(h.server, -1);

	EXPECT_TRUE(exited_with(h.o.status, 1)) << "status " << h.o.status;
	EXPECT_EQ(h.o.err_writes, 1) << h.o.err;
	// Found on the answer's EOF, or on a request the server can no longer take.
	const std::string killed = strsignal(SIGKILL);
	EXPECT_TRUE(h.o.err == fatal_line(forkserver, "fatal_lost(n == 0", "server: " + killed) ||
	    h.o.err == fatal_line(forkserver, "fatal_lost(n == -1", "server: " + killed))
	    << h.o.err;
	auto ids = ids_of(forkserver, h.o.out);
	EXPECT_LT(ids.size(), SPAWN_COUNT);
	EXPECT_EQ(std::set(ids.begin(), ids.end()).size(), ids.size());
	EXPECT_EQ(h.o.orphans, 0) << "units outlived the program";
}

// Under a real limit on processes (as a user of its own when run as root,
// as root is not held to one): the server that cannot start, and the
// server's fork that fails, are each one fatal line, with nothing left
// running and no line lost.
struct LimitCase {
	rlim_t limit;
	bool fresh_user; // the limit lets some units be made: needs root
	uid_t user;
	const char *needle;
	const char *message;
	std::string label;

	friend void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.label; }
};

class ForkserverLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(ForkserverLimit, IsOneFatalLineAndLeavesNothingRunning)
{
	const auto &c = GetParam();
	Launch l{{forkserver.path}};
	std::optional<Scratch> copy;
	if (c.fresh_user) {
		if (geteuid() != 0)
			GTEST_SKIP() << "a process limit above 1 needs a fresh user: run as root";
		SKIP_BELOW_FEWEST();
	}
	if (geteuid() == 0) {
		copy.emplace(forkserver);
		l.argv = {copy->program};
		l.as_user = c.user;
	}
	l.limits = {{RLIMIT_NPROC, c.limit}};
	l.env = quiet_sanitizers;
	Outcome o = run(l);

	EXPECT_TRUE(exited_with(o.status, 1)) << "status " << o.status;
	EXPECT_EQ(o.err, fatal_line(forkserver, c.needle, c.message));
	EXPECT_EQ(o.err_writes, 1);
	auto ids = ids_of(forkserver, o.out);
	EXPECT_LT(ids.size(), c.limit);
	EXPECT_EQ(std::set(ids.begin(), ids.end()).size(), ids.size());
	EXPECT_EQ(o.orphans, 0) << "the server or units outlived the program";
}

INSTANTIATE_TEST_SUITE_P(Limits, ForkserverLimit,
    testing::Values(
        // The program is the user's one process: no server can start.
        LimitCase{1, false, 61200, "\"posix_spawn\", rc",
            "posix_spawn: Resource temporarily unavailable", "server_cannot_start"},
        LimitCase{processes_for(0.05), true, 61201, "\"fork\", a.value",
            "fork: Resource temporarily unavailable", "fork_fails_in_the_server"}),
    label_of<LimitCase>);

// The variable that names the server's end, set by a caller by chance, is
// not a role: the program runs as ever.
TEST(DrasselForkserver, ARoleVariableOfTheCallersIsIgnored)
{
	// Its stderr is a socket the caller made, as a server's end is.
	for (const char *value : {"0", "1", "2", "2:0", "2:", "-1:1", "x", "99999999999:1", ""}) {
		SCOPED_TRACE(value);
		Launch l{{forkserver.path}};
		l.env = {std::string("DRASSEL_FORKSERVER_FD=") + value};
		Outcome o = run(l);

		EXPECT_TRUE(exited_with(o.status, 0)) << "status " << o.status << ": " << o.err;
		EXPECT_EQ(o.err, "");
		EXPECT_EQ(ids_of(forkserver, o.out).size(), SPAWN_COUNT);
		EXPECT_EQ(o.orphans, 0);
	}
}

} // namespace
