// velmit and drassel run as real subprocesses, under real limits and sinks.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "run.h"
#include "spawn_count.h"

namespace {

const std::string sanitizers = SANITIZE;
const std::string units = std::to_string(SPAWN_COUNT);

// A limit on address space that lets about this share of the units' 8 MB
// thread stacks be made, and never all of them.
rlim_t address_space_for(double share)
{
	const double stacks = share * static_cast<double>(SPAWN_COUNT);
	return std::max<rlim_t>(40ul << 20,
	    (24ul << 20) + static_cast<rlim_t>(stacks * (8ul << 20)));
}

// A limit on processes that lets about this share of the units be forked,
// and at least one.
rlim_t processes_for(double share)
{
	return std::max<rlim_t>(2,
	    static_cast<rlim_t>(share * static_cast<double>(SPAWN_COUNT)));
}

// Below this count a limit cannot fall after some units and before all.
constexpr std::size_t fewest_for_limits = 8;

#define SKIP_BELOW_FEWEST()                                                  \
	do {                                                                 \
		if (SPAWN_COUNT < fewest_for_limits)                         \
			GTEST_SKIP() << "built for " << SPAWN_COUNT              \
			             << " units: a limit that lets some but not all " \
			             << "be made needs at least " << fewest_for_limits; \
	} while (0)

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
	bool ignore_sigchld = false;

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
	l.ignore_sigchld = c.ignore_sigchld;
	Outcome o = run(l);

	EXPECT_TRUE(exited_with(o.status, 0)) << "status " << o.status;
	EXPECT_EQ(o.err, "");
	auto ids = ids_of(*c.program, o.out);
	EXPECT_EQ(ids.size(), SPAWN_COUNT);
	std::set<std::string> distinct(ids.begin(), ids.end());
	EXPECT_EQ(distinct.size(), SPAWN_COUNT) << "ids are not all different";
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
        NormalCase{&drassel, Sink::pipe, noise, "drassel_arguments"},
        // An inherited ignore would have the kernel reap the children.
        NormalCase{&drassel, Sink::pipe, {}, "drassel_sigchld_ignored", true}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(Velmit, CreationFailsUnderAnAddressSpaceLimit)
{
	if (!sanitizers.empty())
		GTEST_SKIP() << "a " << sanitizers
		             << " sanitizer reserves more address space than the limit";
	SKIP_BELOW_FEWEST();
	// Room for about half the 8 MB thread stacks, never all of them.
	Launch l{{velmit.path}};
	l.limits = {{RLIMIT_AS, address_space_for(0.5)}, {RLIMIT_STACK, 8ul << 20}};
	Outcome o = run(l);

	EXPECT_TRUE(exited_with(o.status, 1)) << "status " << o.status;
	EXPECT_EQ(o.err, fatal_line(velmit, "\"pthread_create\", rc",
	                     "pthread_create: Resource temporarily unavailable"));
	EXPECT_EQ(o.err_writes, 1) << "the fatal line took several writes";
	auto ids = ids_of(velmit, o.out);
	EXPECT_LT(ids.size(), SPAWN_COUNT);
	EXPECT_EQ(std::set(ids.begin(), ids.end()).size(), ids.size());
}

// pthread_join and wait fail under no real limit: an interposed one does.
struct InterposedCase {
	const Program *program;
	const char *shim;
	const char *needle;
	const char *message;
	const char *label;

	friend void PrintTo(const InterposedCase &c, std::ostream *os)
	{
		*os << c.label;
	}
};

class InterposedFailure : public testing::TestWithParam<InterposedCase> {};

TEST_P(InterposedFailure, IsFatalAtItsCheck)
{
	const auto &c = GetParam();
	Launch l{{c.program->path}};
	l.env = quiet_sanitizers;
	l.env.push_back(std::string("LD_PRELOAD=") + c.shim);
	Outcome o = run(l);

	EXPECT_TRUE(exited_with(o.status, 1)) << "status " << o.status;
	EXPECT_EQ(o.err, fatal_line(*c.program, c.needle, c.message));
	EXPECT_EQ(o.err_writes, 1);
	ids_of(*c.program, o.out);
}

INSTANTIATE_TEST_SUITE_P(Calls, InterposedFailure,
    testing::Values(InterposedCase{&velmit, FAILJOIN, "\"pthread_join\", rc",
                        "pthread_join: No such process", "velmit_join"},
        // A wait half way fails: the parent no longer knows what became
        // of the children it had not collected.
        InterposedCase{&drassel, FAILWAIT, "\"wait\", errno",
            "wait: No child processes", "drassel_wait"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(Drassel, ForkFailsUnderAProcessLimit)
{
	// Root is not held to RLIMIT_NPROC, so root runs a copy as a fresh user; a
	// user already has more tasks than a limit of 1, so its first fork fails.
	Launch l;
	std::string copy;
	rlim_t limit = 1;
	if (geteuid() == 0) {
		SKIP_BELOW_FEWEST();
		copy = reachable_copy(drassel.path);
		l.argv = {copy};
		l.as_user = 61000;
		limit = processes_for(0.05);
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

// A check site, by the text that finds its line, and the message it gives.
struct Check {
	const char *needle;
	std::string message;
};

struct SinkCase {
	const Program *program;
	Sink out;
	std::vector<Check> accepted; // any one of these lines
	const char *label;
	bool ignore_sigchld = false;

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
	l.ignore_sigchld = c.ignore_sigchld;
	Outcome o = run(l);

	EXPECT_TRUE(exited_with(o.status, 1)) << "status " << o.status;
	EXPECT_EQ(o.err_writes, 1) << o.err;
	bool known = false;
	for (const auto &a : c.accepted)
		known |= o.err == fatal_line(*c.program, a.needle, a.message);
	EXPECT_TRUE(known) << "unexpected stderr: " << o.err;
}

const Check flush_full{"\"fflush\", errno", "fflush: No space left on device"};
const Check flush_closed{"\"fflush\", errno", "fflush: Bad file descriptor"};
// A worker whose print failed took its errno with it; when main's flush has
// nothing left to write, only the stream's error flag tells.
const Check print_failed{"\"printf\", EIO", "printf: Input/output error"};
const Check all_children{"\"children failed\"",
    units + " of " + units + " children failed"};

INSTANTIATE_TEST_SUITE_P(Sinks, UnwritableOutput,
    testing::Values(
        SinkCase{&velmit, Sink::full, {flush_full, print_failed},
            "velmit_dev_full"},
        SinkCase{&velmit, Sink::closed, {flush_closed, print_failed},
            "velmit_closed"},
        SinkCase{&drassel, Sink::full, {all_children}, "drassel_dev_full"},
        SinkCase{&drassel, Sink::closed, {all_children}, "drassel_closed"},
        // Each child dies of SIGPIPE; the parent lives to count them.
        SinkCase{&drassel, Sink::broken, {all_children}, "drassel_broken_pipe"},
        SinkCase{&drassel, Sink::full, {all_children},
            "drassel_dev_full_sigchld_ignored", true}),
    [](const auto &info) { return std::string(info.param.label); });

// A reader that has gone ends velmit the usual Unix way, silently.
TEST(Velmit, BrokenPipeEndsItBySigpipe)
{
	Launch l{{velmit.path}, Sink::broken};
	l.env = quiet_sanitizers;
	Outcome o = run(l);

	EXPECT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGPIPE)
	    << "status " << o.status;
	EXPECT_EQ(o.err, "");
}

// A child the caller started before exec is drassel's too: one of the
// waits collects it, and its failure counts.
TEST(Drassel, CountsAChildItInherited)
{
	Launch l{{"/bin/sh", "-c", "(exit 3) & exec \"$0\"", drassel.path}};
	l.env = quiet_sanitizers;
	Outcome o = run(l);

	EXPECT_TRUE(exited_with(o.status, 1)) << "status " << o.status;
	EXPECT_EQ(o.err, fatal_line(drassel, "\"children failed\"",
	                     "1 of " + units + " children failed"));
	EXPECT_EQ(ids_of(drassel, o.out).size(), SPAWN_COUNT);
	// Its last own child was left for init, since a wait went elsewhere.
	EXPECT_EQ(o.orphans, 1);
}

struct SharedCase {
	const Program *program;
	double share; // of the units the limit lets be made
	const char *label;
	uid_t user = 0; // drassel's, as its limit counts the user's processes

	friend void PrintTo(const SharedCase &c, std::ostream *os)
	{
		*os << c.label;
	}
};

class SharedStream : public testing::TestWithParam<SharedCase> {};

// stdout and stderr in one pipe, as with 2>&1: wherever the failure lands,
// every line is whole and the fatal line is one of them.
TEST_P(SharedStream, FatalLineNeverSplitsAnOutputLine)
{
	const auto &c = GetParam();
	SKIP_BELOW_FEWEST();
	Launch l{{c.program->path}};
	std::string copy;
	if (c.program == &velmit) {
		if (!sanitizers.empty())
			GTEST_SKIP() << "a " << sanitizers
			             << " sanitizer reserves more address space than the limit";
		l.limits = {{RLIMIT_AS, address_space_for(c.share)},
		    {RLIMIT_STACK, 8ul << 20}};
	} else {
		if (geteuid() != 0)
			GTEST_SKIP() << "a process limit above 1 needs a fresh user: run as root";
		copy = reachable_copy(drassel.path);
		l.argv = {copy};
		l.as_user = c.user;
		l.limits = {{RLIMIT_NPROC, processes_for(c.share)}};
	}
	l.err_to_out = true;
	l.env = quiet_sanitizers;
	Outcome o = run(l);
	if (!copy.empty())
		std::filesystem::remove_all(
		    std::filesystem::path(copy).parent_path());

	EXPECT_TRUE(exited_with(o.status, 1)) << "status " << o.status;
	const bool threads = c.program == &velmit;
	const std::string fatal = threads
	    ? fatal_line(velmit, "\"pthread_create\", rc",
	          "pthread_create: Resource temporarily unavailable")
	    : fatal_line(drassel, "\"fork\", errno",
	          "fork: Resource temporarily unavailable");
	ASSERT_FALSE(o.out.empty());
	EXPECT_EQ(o.out.back(), '\n') << "last line unterminated";
	auto lines = lines_of(o.out);
	size_t fatal_at = lines.size();
	std::string rest;
	for (size_t k = 0; k < lines.size(); k++) {
		if (lines[k] + "\n" == fatal) {
			EXPECT_EQ(fatal_at, lines.size()) << "two fatal lines";
			fatal_at = k;
		} else {
			rest += lines[k] + "\n";
		}
	}
	ASSERT_NE(fatal_at, lines.size()) << "no whole fatal line in:\n" << o.out;
	auto ids = ids_of(*c.program, rest);
	EXPECT_GT(ids.size(), 0u) << "the failure came before any output";
	// velmit's lines are all printed before its failure; drassel's children
	// may still be printing after their parent's.
	if (threads) {
		EXPECT_EQ(fatal_at, lines.size() - 1) << "output after the fatal line";
	}
}

// At 1000 units, from under one output block to several: the failure lands
// at different points of stdout's 4 KiB blocks.
INSTANTIATE_TEST_SUITE_P(Limits, SharedStream,
    testing::Values(SharedCase{&velmit, 0.03, "velmit_3pc"},
        SharedCase{&velmit, 0.12, "velmit_12pc"},
        SharedCase{&velmit, 0.25, "velmit_25pc"},
        SharedCase{&velmit, 0.5, "velmit_50pc"},
        SharedCase{&drassel, 0.02, "drassel_2pc", 61001},
        SharedCase{&drassel, 0.3, "drassel_30pc", 61002},
        SharedCase{&drassel, 0.7, "drassel_70pc", 61003}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace
