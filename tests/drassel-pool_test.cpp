// drassel-pool as a real subprocess, with what only it has: workers that
// live through every task. Its runs to a pipe, a file and unwritable sinks,
// and its window, are in workload_test's tables.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pool_size.h"
#include "programs.h"
#include "run.h"

namespace {

const Program &pool = program("drassel-pool");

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
		auto close = stat.rfind(')');
		char state;
		pid_t ppid;
		if (close != std::string::npos &&
		    sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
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

// A worker killed while the pool is mid-run, held there by a stdout pipe
// filled to the brim, so that every worker blocks in its line's write: the
// parent finds it gone, ends and reaps the others, and says how it ended.
// Nothing outlives the program: this process, a subreaper, would get it.
TEST(DrasselPool, AWorkerKilledMidRunIsOneFatalLineAndNothingOutlivesIt)
{
	ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
	int out[2], err[2];
	ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, err), 0);
	fcntl(out[1], F_SETFL, O_NONBLOCK);
	const std::string page(4096, 'x');
	for (size_t chunk : {page.size(), size_t{1}})
		while (write(out[1], page.data(), chunk) > 0)
			continue;
	fcntl(out[1], F_SETFL, 0);

	fflush(nullptr);
	pid_t pid = fork();
	ASSERT_NE(pid, -1);
	if (pid == 0) {
		dup2(out[1], STDOUT_FILENO);
		dup2(err[1], STDERR_FILENO);
		signal(SIGPIPE, SIG_DFL);
		for (const auto &e : quiet_sanitizers)
			putenv(const_cast<char *>(e.c_str()));
		execl(pool.path.c_str(), pool.path.c_str(), nullptr);
		_exit(127);
	}
	close(out[1]);
	close(err[1]);

	// Waits for a state, not a time: the bound only keeps a broken
	// program from holding the suite.
	std::vector<pid_t> workers;
	const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (std::chrono::steady_clock::now() < give_up &&
	    (workers = children_of(pid)).size() < POOL_SIZE)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	ASSERT_EQ(workers.size(), POOL_SIZE) << "no pool under the held run";
	kill(workers[0], SIGKILL);

	drain(out[0]);
	std::string text;
	char buf[4096];
	ssize_t n;
	int writes = 0;
	while ((n = read(err[0], buf, sizeof buf)) > 0) {
		text.append(buf, n);
		writes++;
	}
	close(err[0]);
	int status, orphans = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	while (waitpid(-1, nullptr, 0) > 0)
		orphans++;

	EXPECT_TRUE(exited_with(status, 1)) << "status " << status;
	EXPECT_EQ(writes, 1) << text;
	// Found as its answers' pipe closed, as the next task's write failed,
	// or, where it had no task left to do, as it was reaped.
	EXPECT_TRUE(text == fatal_line(pool, "fatal_lost(n == 0, i)", "worker: Killed") ||
	    text == fatal_line(pool, "fatal_lost(n == -1 && errno == EPIPE", "worker: Killed") ||
	    text == fatal_line(pool, "fatal_words(!ended_well(bad)", "worker: Killed"))
	    << text;
	EXPECT_EQ(orphans, 0) << "workers outlived the program";
}

} // namespace
