// velmit and drassel run as real subprocesses, under real limits and sinks.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "run.h"

namespace {

const std::string sanitizers = SANITIZE;

struct Program {
	const char *name;
	std::string path;
	std::string source;
	std::string prefix; // of each output line, before the unit's id
};

const Program velmit{"velmit", VELMIT, SOURCE_DIR "/velmit.cpp",
    "This is thread "};
const Program drassel{"drassel", DRASSEL, SOURCE_DIR "/drassel.cpp",
    "This is process "};

// Environment that keeps a sanitizer from adding its own words to a run
// that is meant to end early.
const std::vector<std::string> quiet_sanitizers{
    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
    "TSAN_OPTIONS=report_thread_leaks=0"};

std::string fatal_line(const Program &p, const std::string &needle,
    const std::string &message)
{
	return "(" + std::string(p.name) + ".cpp, " +
	    std::to_string(line_of(p.source, needle)) + "): " + message + "\n";
}

// Every line whole and of the program's form; returns the ids.
std::vector<std::string> ids_of(const Program &p, const std::string &out)
{
	std::vector<std::string> ids;
	if (!out.empty()) {
		EXPECT_EQ(out.back(), '\n') << "last line unterminated";
	}
	for (const auto &l : lines_of(out)) {
		std::string id = l.substr(0, p.prefix.size()) == p.prefix
		    ? l.substr(p.prefix.size())
		    : "";
		if (id.empty() ||
		    id.find_first_not_of("0123456789") != std::string::npos) {
			ADD_FAILURE() << p.name << " wrote a broken line: \"" << l
			              << "\"";
			continue;
		}
		ids.push_back(id);
	}
	return ids;
}

bool exited_with(int status, int code)
{
	return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

struct NormalCase {
	const Program *program;
	Sink out;
	std::vector<std::string> args;
	const char *label;

	friend void PrintTo(const NormalCase &c, std::ostream *os)
	{
		*os << c.label;
	}
};

class NormalRun : public testing::TestWithParam<NormalCase> {};

TEST_P(NormalRun, WritesOneWholeLinePerUnitAndSucceeds)
{
	const auto &c = GetParam();
	Launch l{{c.program->path}, c.out};
	l.argv.insert(l.argv.end(), c.args.begin(), c.args.end());
	Outcome o = run(l);

	EXPECT_TRUE(exited_with(o.status, 0)) << "status " << o.status;
	EXPECT_EQ(o.err, "");
	auto ids = ids_of(*c.program, o.out);
	EXPECT_EQ(ids.size(), 1000u);
	std::set<std::string> distinct(ids.begin(), ids.end());
	EXPECT_EQ(distinct.size(), 1000u) << "ids are not all different";
	EXPECT_EQ(o.orphans, 0) << "units outlived their program";
	if (c.program == &drassel) {
		EXPECT_EQ(distinct.count(std::to_string(o.pid)), 0u)
		    << "the parent printed a line";
	}
}

const std::vector<std::string> noise{"-n", "5", "--help", "extra words"};

INSTANTIATE_TEST_SUITE_P(Sinks, NormalRun,
    testing::Values(NormalCase{&velmit, Sink::pipe, {}, "velmit_pipe"},
        NormalCase{&velmit, Sink::file, {}, "velmit_file"},
        NormalCase{&velmit, Sink::pipe, noise, "velmit_arguments"},
        NormalCase{&drassel, Sink::pipe, {}, "drassel_pipe"},
        NormalCase{&drassel, Sink::file, {}, "drassel_file"},
        NormalCase{&drassel, Sink::pipe, noise, "drassel_arguments"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(Velmit, CreationFailsUnderAnAddressSpaceLimit)
{
	if (!sanitizers.empty())
		GTEST_SKIP() << "a " << sanitizers
		             << " sanitizer reserves more address space than the limit";
	// 300 MB holds a few dozen 8 MB thread stacks, never a thousand.
	Launch l{{velmit.path}};
	l.limits = {{RLIMIT_AS, 300ul << 20}, {RLIMIT_STACK, 8ul << 20}};
	Outcome o = run(l);

	EXPECT_TRUE(exited_with(o.status, 1)) << "status " << o.status;
	EXPECT_EQ(o.err, fatal_line(velmit, "\"pthread_create\", rc",
	                     "pthread_create: Resource temporarily unavailable"));
	EXPECT_EQ(o.err_writes, 1) << "the fatal line took several writes";
	auto ids = ids_of(velmit, o.out);
	EXPECT_LT(ids.size(), 1000u);
	EXPECT_EQ(std::set(ids.begin(), ids.end()).size(), ids.size());
}

TEST(Velmit, JoinFailureIsReportedAtTheJoinSite)
{
	// pthread_join does not fail under any real limit: an interposed one does.
	Launch l{{velmit.path}};
	l.env = quiet_sanitizers;
	l.env.push_back("LD_PRELOAD=" FAILJOIN);
	Outcome o = run(l);

	EXPECT_TRUE(exited_with(o.status, 1)) << "status " << o.status;
	EXPECT_EQ(o.err, fatal_line(velmit, "\"pthread_join\", rc",
	                     "pthread_join: No such process"));
	EXPECT_EQ(o.err_writes, 1);
	ids_of(velmit, o.out);
}

TEST(Drassel, ForkFailsUnderAProcessLimit)
{
	// Root is not held to RLIMIT_NPROC, so root runs a copy as nobody; a
	// user already has more tasks than a limit of 1, so its first fork fails.
	Launch l;
	std::string copy;
	rlim_t limit = 1;
	if (geteuid() == 0) {
		copy = reachable_copy(drassel.path);
		l.argv = {copy};
		l.as_nobody = true;
		limit = 50;
	} else {
		l.argv = {drassel.path};
	}
	l.limits = {{RLIMIT_NPROC, limit}};
	l.env = quiet_sanitizers;
	Outcome o = run(l);
	if (!copy.empty())
		std::filesystem::remove_all(
		    std::filesystem::path(copy).parent_path());

	EXPECT_TRUE(exited_with(o.status, 1)) << "status " << o.status;
	EXPECT_EQ(o.err, fatal_line(drassel, "\"fork\", errno",
	                     "fork: Resource temporarily unavailable"));
	EXPECT_EQ(o.err_writes, 1);
	auto ids = ids_of(drassel, o.out);
	EXPECT_LT(ids.size(), limit);
	// Each child forked before the failure was left behind, and each left
	// its line: none is lost with the parent.
	EXPECT_EQ(ids.size(), static_cast<size_t>(o.orphans));
	EXPECT_EQ(std::set(ids.begin(), ids.end()).size(), ids.size());
}

struct SinkCase {
	const Program *program;
	Sink out;
	std::vector<std::string> accepted; // the fatal line's message
	const char *needle;                // its check site
	const char *label;

	friend void PrintTo(const SinkCase &c, std::ostream *os)
	{
		*os << c.label;
	}
};

class UnwritableOutput : public testing::TestWithParam<SinkCase> {};

TEST_P(UnwritableOutput, IsAFailureNotASuccess)
{
	const auto &c = GetParam();
	Launch l{{c.program->path}, c.out};
	l.env = quiet_sanitizers;
	Outcome o = run(l);

	EXPECT_TRUE(exited_with(o.status, 1)) << "status " << o.status;
	EXPECT_EQ(o.err_writes, 1) << o.err;
	bool known = false;
	for (const auto &message : c.accepted)
		known |= o.err == fatal_line(*c.program, c.needle, message);
	EXPECT_TRUE(known) << "unexpected stderr: " << o.err;
}

// A worker whose print failed took its errno with it; when main's flush has
// nothing left to write, only the stream's error flag tells.
INSTANTIATE_TEST_SUITE_P(Sinks, UnwritableOutput,
    testing::Values(
        SinkCase{&velmit, Sink::full,
            {"fflush: No space left on device", "printf: Input/output error"},
            "\"fflush\", errno", "velmit_dev_full"},
        SinkCase{&velmit, Sink::closed,
            {"fflush: Bad file descriptor", "printf: Input/output error"},
            "\"fflush\", errno", "velmit_closed"},
        SinkCase{&drassel, Sink::full, {"1000 of 1000 children failed"},
            "\"children failed\"", "drassel_dev_full"},
        SinkCase{&drassel, Sink::closed, {"1000 of 1000 children failed"},
            "\"children failed\"", "drassel_closed"}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace
