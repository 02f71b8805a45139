#include "fatal_check.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

std::string line_at(unsigned line, const std::string &message)
{
	return "(tests/fatal_check_test.cpp, " + std::to_string(line) + "): " +
	    message + "\n";
}

TEST(FatalCheckDeathTest, FalseConditionReturnsAndTouchesNothing)
{
	EXPECT_EXIT(
	    {
		    errno = EDOM;
		    fatal_check(false, "fork", EAGAIN);
		    fatal_count(0, 1000, "children failed");
		    _exit(errno == EDOM ? 0 : 2);
	    },
	    testing::ExitedWithCode(0), testing::Eq(std::string()));
}

struct Failure {
	const char *what;
	int error;
	const char *text; // the system's words for it, spelt out here

	friend void PrintTo(const Failure &f, std::ostream *os)
	{
		*os << f.what << "/" << f.error;
	}
};

class FatalCheckLine : public testing::TestWithParam<Failure> {};

TEST_P(FatalCheckLine, NamesSiteCallAndErrorThenExits1)
{
	const auto &f = GetParam();
	// The check site is the line after this one.
	const unsigned site = __LINE__ + 1;
	EXPECT_EXIT(fatal_check(true, f.what, f.error),
	    testing::ExitedWithCode(1),
	    testing::Eq(line_at(site, std::string(f.what) + ": " + f.text)));
}

INSTANTIATE_TEST_SUITE_P(Errors, FatalCheckLine,
    testing::Values(
        Failure{"pthread_create", EAGAIN, "Resource temporarily unavailable"},
        Failure{"pthread_join", EDEADLK, "Resource deadlock avoided"},
        Failure{"fork", ENOMEM, "Cannot allocate memory"},
        Failure{"fflush", ENOSPC, "No space left on device"}),
    [](const auto &info) { return std::string(info.param.what); });

// Two checks in one file, as velmit's create and join checks are.
void two_sites(bool first, bool second)
{
	fatal_check(first, "pthread_create", EAGAIN);
	fatal_check(second, "pthread_join", ESRCH);
}
const unsigned first_site = __LINE__ - 3; // the first check above

TEST(FatalCheckDeathTest, SitesInOneFileAreToldApartByLine)
{
	EXPECT_EXIT(two_sites(true, false), testing::ExitedWithCode(1),
	    testing::Eq(line_at(first_site,
	        "pthread_create: Resource temporarily unavailable")));
	EXPECT_EXIT(two_sites(false, true), testing::ExitedWithCode(1),
	    testing::Eq(line_at(first_site + 1,
	        "pthread_join: No such process")));
}

TEST(FatalCheckDeathTest, CountNamesSiteAndHowManyFailed)
{
	const unsigned site = __LINE__ + 1;
	EXPECT_EXIT(fatal_count(3, 1000, "children failed"),
	    testing::ExitedWithCode(1),
	    testing::Eq(line_at(site, "3 of 1000 children failed")));
}

// An end no error number says, as how a child ended.
TEST(FatalCheckDeathTest, WordsNameSiteWhatAndWhy)
{
	const unsigned site = __LINE__ + 1;
	EXPECT_EXIT(fatal_words(true, "server", "Killed"), testing::ExitedWithCode(1),
	    testing::Eq(line_at(site, "server: Killed")));
	EXPECT_EXIT(
	    {
		    fatal_words(false, "server", "Killed");
		    _exit(0);
	    },
	    testing::ExitedWithCode(0), testing::Eq(std::string()));
}

TEST(FatalCheckDeathTest, FileIsNamedAfterTheCall)
{
	const unsigned site = __LINE__ + 1;
	EXPECT_EXIT(fatal_check_file(true, "access", "/opt/drassel-unit", EACCES),
	    testing::ExitedWithCode(1),
	    testing::Eq(line_at(site,
	        "access /opt/drassel-unit: Permission denied")));
	EXPECT_EXIT(
	    {
		    fatal_check_file(false, "access", "/x", EACCES);
		    _exit(0);
	    },
	    testing::ExitedWithCode(0), testing::Eq(std::string()));
}

// What the program printed and still holds must not die with it, and must
// come out before the fatal line, which then stands on a line of its own.
TEST(FatalCheck, FlushesBufferedStdoutBeforeItsLine)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	fflush(nullptr);
	const unsigned site = __LINE__ + 7;
	pid_t pid = fork();
	ASSERT_NE(pid, -1);
	if (pid == 0) {
		dup2(fds[1], STDOUT_FILENO);
		dup2(fds[1], STDERR_FILENO);
		printf("held in the buffer\n"); // a pipe: fully buffered
		fatal_check(true, "fork", EAGAIN);
		// Had it returned, the rest of the suite must not run twice.
		_exit(3);
	}
	close(fds[1]);
	std::string out;
	char buf[256];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof buf)) > 0)
		out.append(buf, n);
	close(fds[0]);
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
	EXPECT_EQ(out, "held in the buffer\n" +
	    line_at(site, "fork: Resource temporarily unavailable"));
}

} // namespace
