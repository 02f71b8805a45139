// The programs run as real subprocesses, under real limits and sinks.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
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

// A limit on processes that lets about this share of the units be made,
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
	std::string name;
	std::string path;
	std::string prefix; // of each output line, before the unit's id
	bool runs_unit = false; // starts drassel-unit, found beside it

	std::string source() const { return SOURCE_DIR "/" + name + ".cpp"; }
	bool processes() const { return prefix == "This is process "; }
	// As a test name may spell it.
	std::string label() const
	{
		std::string l = name;
		std::replace(l.begin(), l.end(), '-', '_');
		return l;
	}
};

const Program velmit{"velmit", VELMIT, "This is thread "};
const Program drassel{"drassel", DRASSEL, "This is process "};
const Program drassel_exec{"drassel-exec", DRASSEL_EXEC, "This is process ", true};
const Program drassel_spawn{"drassel-spawn", DRASSEL_SPAWN, "This is process ", true};
const Program drassel_shared{"drassel-shared", DRASSEL_SHARED, "This is process "};

// Each writes drassel's lines, so every check of output holds for all.
const std::vector<const Program *> process_programs{
    &drassel, &drassel_exec, &drassel_spawn, &drassel_shared};

// Environment that keeps a sanitizer from adding its own words to a run
// that is meant to end early.
const std::vector<std::string> quiet_sanitizers{
    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
    "TSAN_OPTIONS=report_thread_leaks=0"};

std::string fatal_line(const Program &p, const std::string &needle,
    const std::string &message)
{
	return "(" + p.name + ".cpp, " +
	    std::to_string(line_of(p.source(), needle)) + "): " + message + "\n";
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

// A copy of a program in a folder of its own that every user can reach,
// with a copy of the unit program beside it for one that runs it; gone
// with the test.
struct Scratch {
	explicit Scratch(const Program &p)
	    : folder(reachable_folder()), program(copy_into(folder, p.path))
	{
		if (p.runs_unit)
			unit = copy_into(folder, DRASSEL_UNIT);
	}
	~Scratch() { std::filesystem::remove_all(folder); }
	Scratch(const Scratch &) = delete;
	Scratch &operator=(const Scratch &) = delete;

	std::string folder, program, unit;
};

// Names the case in a test's name.
template <typename Case> std::string label_of(const testing::TestParamInfo<Case> &info)
{
	return info.param.label;
}

struct NormalCase {
	const Program *program;
	Sink out;
	std::vector<std::string> args;
	std::string label;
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
	if (c.program->processes()) {
		EXPECT_EQ(distinct.count(std::to_string(o.pid)), 0u)
		    << "the parent printed a line";
	}
}

std::vector<NormalCase> normal_cases()
{
	const std::vector<std::string> noise{"-n", "5", "--help", "extra words"};
	std::vector<NormalCase> cases;
	for (const Program *p : {&velmit, &drassel, &drassel_exec, &drassel_spawn,
	         &drassel_shared}) {
		cases.push_back({p, Sink::pipe, {}, p->label() + "_pipe"});
		cases.push_back({p, Sink::file, {}, p->label() + "_file"});
		cases.push_back({p, Sink::pipe, noise, p->label() + "_arguments"});
		// An inherited ignore would have the kernel reap the children.
		if (p->processes())
			cases.push_back({p, Sink::pipe, {},
			    p->label() + "_sigchld_ignored", true});
	}
	return cases;
}

INSTANTIATE_TEST_SUITE_P(Sinks, NormalRun, testing::ValuesIn(normal_cases()),
    label_of<NormalCase>);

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
	std::string label;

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
    label_of<InterposedCase>);

struct LimitCase {
	const Program *program;
	const char *needle;
	const char *message;
	uid_t user; // as root, a user of its own: its process count is the test's
	std::string label;

	friend void PrintTo(const LimitCase &c, std::ostream *os)
	{
		*os << c.label;
	}
};

class ProcessLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(ProcessLimit, FailsTheNextUnitAndLosesNoLine)
{
	const auto &c = GetParam();
	// Root is not held to RLIMIT_NPROC, so root runs a copy as a fresh user; a
	// user already has more tasks than a limit of 1, so its first unit fails.
	Launch l{{c.program->path}};
	std::optional<Scratch> copy;
	rlim_t limit = 1;
	if (geteuid() == 0) {
		SKIP_BELOW_FEWEST();
		copy.emplace(*c.program);
		l.argv = {copy->program};
		l.as_user = c.user;
		limit = processes_for(0.05);
	}
	l.limits = {{RLIMIT_NPROC, limit}};
	l.env = quiet_sanitizers;
	Outcome o = run(l);

	EXPECT_TRUE(exited_with(o.status, 1)) << "status " << o.status;
	EXPECT_EQ(o.err, fatal_line(*c.program, c.needle, c.message));
	EXPECT_EQ(o.err_writes, 1);
	auto ids = ids_of(*c.program, o.out);
	EXPECT_LT(ids.size(), limit);
	// Each unit made before the failure was left behind, and each left
	// its line: none is lost with the parent.
	EXPECT_EQ(ids.size(), static_cast<size_t>(o.orphans));
	EXPECT_EQ(std::set(ids.begin(), ids.end()).size(), ids.size());
}

// The same limit, met two ways: fork and clone set errno, posix_spawn
// returns the error; and posix_spawn's clone waits for the unit's exec, so
// each unit before the failure is the unit program already.
INSTANTIATE_TEST_SUITE_P(Calls, ProcessLimit,
    testing::Values(LimitCase{&drassel, "\"fork\", errno",
                        "fork: Resource temporarily unavailable", 61000, "drassel"},
        LimitCase{&drassel_exec, "\"fork\", errno",
            "fork: Resource temporarily unavailable", 61001, "drassel_exec"},
        LimitCase{&drassel_spawn, "\"posix_spawn\", rc",
            "posix_spawn: Resource temporarily unavailable", 61002,
            "drassel_spawn"},
        LimitCase{&drassel_shared, "\"clone\", errno",
            "clone: Resource temporarily unavailable", 61003,
            "drassel_shared"}),
    label_of<LimitCase>);

// A check site, by the text that finds its line, and the message it gives.
struct Check {
	const char *needle;
	std::string message;
};

struct SinkCase {
	const Program *program;
	Sink out;
	std::vector<Check> accepted; // any one of these lines
	std::string label;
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

std::vector<SinkCase> sink_cases()
{
	std::vector<SinkCase> cases{
	    {&velmit, Sink::full, {flush_full, print_failed}, "velmit_dev_full"},
	    {&velmit, Sink::closed, {flush_closed, print_failed}, "velmit_closed"}};
	for (const Program *p : process_programs) {
		cases.push_back({p, Sink::full, {all_children}, p->label() + "_dev_full"});
		cases.push_back({p, Sink::closed, {all_children}, p->label() + "_closed"});
		// Each child dies of SIGPIPE; the parent lives to count them.
		cases.push_back({p, Sink::broken, {all_children},
		    p->label() + "_broken_pipe"});
		cases.push_back({p, Sink::full, {all_children},
		    p->label() + "_dev_full_sigchld_ignored", true});
	}
	return cases;
}

INSTANTIATE_TEST_SUITE_P(Sinks, UnwritableOutput, testing::ValuesIn(sink_cases()),
    label_of<SinkCase>);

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

class Inherited : public testing::TestWithParam<const Program *> {};

// A child the caller started before exec is the program's too: one of the
// waits collects it, and its failure counts.
TEST_P(Inherited, CountsAChildItInherited)
{
	const Program &p = *GetParam();
	// Ended before the exec, so that it is there to be collected from the
	// first wait, however the two run.
	Launch l{{p.path}};
	l.inherited_exit = 3;
	l.env = quiet_sanitizers;
	Outcome o = run(l);

	EXPECT_TRUE(exited_with(o.status, 1)) << "status " << o.status;
	EXPECT_EQ(o.err, fatal_line(p, "\"children failed\"",
	                     "1 of " + units + " children failed"));
	EXPECT_EQ(ids_of(p, o.out).size(), SPAWN_COUNT);
	// Its last own child was left for init, since a wait went elsewhere.
	EXPECT_EQ(o.orphans, 1);
}

INSTANTIATE_TEST_SUITE_P(Programs, Inherited, testing::ValuesIn(process_programs),
    [](const auto &info) { return info.param->label(); });

// What stands where the unit program should be.
enum class Unit { missing, not_executable, not_elf };

struct UnitCase {
	const Program *program;
	Unit unit;
	std::string label;

	friend void PrintTo(const UnitCase &c, std::ostream *os)
	{
		*os << c.label;
	}
};

class UnitProgram : public testing::TestWithParam<UnitCase> {};

// One fatal line before any unit is made, or, when only the exec can tell,
// each unit's failure: never a hang or a success.
TEST_P(UnitProgram, ThatCannotRunIsAFailure)
{
	const auto &c = GetParam();
	Scratch scratch(*c.program);
	std::string expected;
	switch (c.unit) {
	case Unit::missing:
		std::filesystem::remove(scratch.unit);
		// Not beside it: then where an install would have put it.
		expected = fatal_line(*c.program, "\"access\", unit",
		    "access " + scratch.folder + "/" UNIT_DIR
		    "/drassel-unit: No such file or directory");
		break;
	case Unit::not_executable:
		std::filesystem::permissions(scratch.unit,
		    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
		        std::filesystem::perms::group_read | std::filesystem::perms::others_read);
		expected = fatal_line(*c.program, "\"access\", unit",
		    "access " + scratch.unit + ": Permission denied");
		break;
	case Unit::not_elf:
		// Executable, so the check passes: only the exec can tell.
		std::ofstream(scratch.unit) << "not a program\n";
		expected = c.program == &drassel_spawn
		    ? fatal_line(*c.program, "\"posix_spawn\", rc",
		          "posix_spawn: Exec format error")
		    : fatal_line(*c.program, all_children.needle, all_children.message);
		break;
	}
	Launch l{{scratch.program}};
	l.env = quiet_sanitizers;
	Outcome o = run(l);

	EXPECT_TRUE(exited_with(o.status, 1)) << "status " << o.status;
	EXPECT_EQ(o.err, expected);
	EXPECT_EQ(o.err_writes, 1);
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.orphans, 0);
}

INSTANTIATE_TEST_SUITE_P(Units, UnitProgram,
    testing::Values(UnitCase{&drassel_exec, Unit::missing, "drassel_exec_missing"},
        UnitCase{&drassel_exec, Unit::not_executable, "drassel_exec_not_executable"},
        // The children's exec fails with ENOEXEC; each ends with 127.
        UnitCase{&drassel_exec, Unit::not_elf, "drassel_exec_not_elf"},
        UnitCase{&drassel_spawn, Unit::missing, "drassel_spawn_missing"},
        UnitCase{&drassel_spawn, Unit::not_executable,
            "drassel_spawn_not_executable"},
        UnitCase{&drassel_spawn, Unit::not_elf, "drassel_spawn_not_elf"}),
    label_of<UnitCase>);

struct SharedCase {
	const Program *program;
	double share; // of the units the limit lets be made
	std::string label;
	uid_t user = 0; // a process program's, as its limit counts the user's processes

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
	const bool threads = c.program == &velmit;
	Launch l{{c.program->path}};
	std::optional<Scratch> copy;
	if (threads) {
		if (!sanitizers.empty())
			GTEST_SKIP() << "a " << sanitizers
			             << " sanitizer reserves more address space than the limit";
		l.limits = {{RLIMIT_AS, address_space_for(c.share)},
		    {RLIMIT_STACK, 8ul << 20}};
	} else {
		if (geteuid() != 0)
			GTEST_SKIP() << "a process limit above 1 needs a fresh user: run as root";
		copy.emplace(*c.program);
		l.argv = {copy->program};
		l.as_user = c.user;
		l.limits = {{RLIMIT_NPROC, processes_for(c.share)}};
	}
	l.err_to_out = true;
	l.env = quiet_sanitizers;
	Outcome o = run(l);

	EXPECT_TRUE(exited_with(o.status, 1)) << "status " << o.status;
	std::string fatal;
	if (threads)
		fatal = fatal_line(velmit, "\"pthread_create\", rc",
		    "pthread_create: Resource temporarily unavailable");
	else if (c.program == &drassel_spawn)
		fatal = fatal_line(drassel_spawn, "\"posix_spawn\", rc",
		    "posix_spawn: Resource temporarily unavailable");
	else if (c.program == &drassel_shared)
		fatal = fatal_line(drassel_shared, "\"clone\", errno",
		    "clone: Resource temporarily unavailable");
	else
		fatal = fatal_line(*c.program, "\"fork\", errno",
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
	if (threads) {
		// Whether any thread printed before the failure is the
		// scheduler's choice; what was printed is all before it.
		EXPECT_EQ(fatal_at, lines.size() - 1) << "output after the fatal line";
	} else {
		// The units made run to their end after the parent's failure,
		// so each one's line is there, before it or after.
		EXPECT_EQ(ids.size(), static_cast<size_t>(o.orphans));
		EXPECT_GT(ids.size(), 0u) << "no unit was made before the failure";
	}
}

// At 1000 units, from under one output block to several: the failure lands
// at different points of stdout's 4 KiB blocks.
std::vector<SharedCase> shared_cases()
{
	std::vector<SharedCase> cases{{&velmit, 0.03, "velmit_3pc"},
	    {&velmit, 0.12, "velmit_12pc"}, {&velmit, 0.25, "velmit_25pc"},
	    {&velmit, 0.5, "velmit_50pc"}};
	uid_t user = 61100;
	for (const Program *p : process_programs) {
		cases.push_back({p, 0.02, p->label() + "_2pc", user++});
		cases.push_back({p, 0.3, p->label() + "_30pc", user++});
		cases.push_back({p, 0.7, p->label() + "_70pc", user++});
	}
	return cases;
}

INSTANTIATE_TEST_SUITE_P(Limits, SharedStream, testing::ValuesIn(shared_cases()),
    label_of<SharedCase>);

} // namespace
