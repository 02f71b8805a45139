// The programs run as real subprocesses, under real limits and sinks, each
// table over every program of the build it applies to.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "pool_size.h"
#include "programs.h"
#include "run.h"
#include "spawn_count.h"

namespace {

const Program &velmit = program("velmit");

// A limit on address space that lets about this share of the units' 8 MB
// thread stacks be made, and never all of them.
rlim_t address_space_for(double share)
{
	const double stacks = share * static_cast<double>(SPAWN_COUNT);
	return std::max<rlim_t>(40ul << 20,
	    (24ul << 20) + static_cast<rlim_t>(stacks * (8ul << 20)));
}

// Those whose units are their own children.
std::vector<const Program *> child_makers()
{
	std::vector<const Program *> found;
	for (const auto &p : programs())
		if (p.own_children)
			found.push_back(&p);
	return found;
}

// A process limit met: one fatal line naming the call that makes a process
// (fork, clone or posix_spawn), from a check of that call on the very line
// of the program's source that the line names.
void expect_making_call_failed(const Program &p, const std::string &line)
{
	// Read by hand: GCC 12's <regex> trips its own maybe-uninitialized
	// warning, which CI's warnings-as-errors build refuses.
	const std::string tail = ": Resource temporarily unavailable\n";
	const auto open = line.find("): ");
	ASSERT_TRUE(open != std::string::npos && line.size() >= open + 3 + tail.size() &&
	    line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
	    << "not a failed unit: " << line;
	const std::string call = line.substr(open + 3,
	    line.size() - tail.size() - (open + 3));
	ASSERT_TRUE(call == "fork" || call == "clone" || call == "posix_spawn")
	    << "not a call that makes a process: " << line;
	// The check names its call with the error as the system gave it.
	const std::string needle = "\"" + call + "\", " +
	    (call == "posix_spawn" ? "rc" : "errno");
	EXPECT_EQ(line, fatal_line(p, needle, call + ": Resource temporarily unavailable"));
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
	// Units that all live until the last is made have ids of their own. A
	// process reaped before the last is made frees its pid, which a busy
	// machine may give a later unit: such a program's own tests count its
	// units where no other process takes pids.
	if (c.program->pool && c.program->threads) {
		// Whichever thread is free takes the next task: on a busy
		// machine one may take none.
		EXPECT_GE(distinct.size(), 1u);
		EXPECT_LE(distinct.size(), POOL_SIZE) << "more ids than workers";
	} else if (c.program->pool) {
		// Each worker is handed a first task of its own.
		EXPECT_EQ(distinct.size(), std::min(POOL_SIZE, SPAWN_COUNT))
		    << "not a line of each worker's";
	} else if (c.program->threads || c.program->own_children) {
		EXPECT_EQ(distinct.size(), SPAWN_COUNT) << "ids are not all different";
	}
	EXPECT_EQ(o.orphans, 0) << "units outlived their program";
	if (!c.program->threads) {
		EXPECT_EQ(distinct.count(std::to_string(o.pid)), 0u)
		    << "the parent printed a line";
	}
}

std::vector<NormalCase> normal_cases()
{
	const std::vector<std::string> noise{"-n", "5", "--help", "extra words"};
	std::vector<NormalCase> cases;
	for (const Program &p : programs()) {
		cases.push_back({&p, Sink::pipe, {}, p.label() + "_pipe"});
		cases.push_back({&p, Sink::file, {}, p.label() + "_file"});
		cases.push_back({&p, Sink::pipe, noise, p.label() + "_arguments"});
		// An inherited ignore would have the kernel reap the children.
		if (!p.threads)
			cases.push_back({&p, Sink::pipe, {},
			    p.label() + "_sigchld_ignored", true});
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
        InterposedCase{&program("drassel"), FAILWAIT, "reap_children(",
            "wait: No child processes", "drassel_wait"}),
    label_of<InterposedCase>);

class ProcessLimit : public testing::TestWithParam<const Program *> {};

TEST_P(ProcessLimit, FailsTheNextUnitAndLosesNoLine)
{
	const Program &p = *GetParam();
	// Root is not held to RLIMIT_NPROC, so root runs a copy as a fresh user; a
	// user already has more tasks than a limit of 1, so its first unit fails.
	Launch l{{p.path}};
	std::optional<Scratch> copy;
	rlim_t limit = 1;
	if (geteuid() == 0) {
		SKIP_BELOW_FEWEST();
		copy.emplace(p);
		l.argv = {copy->program};
		// A user of each program's own: tests in parallel share a
		// user's process count.
		l.as_user = 61000 + static_cast<uid_t>(&p - programs().data());
		limit = processes_for(0.05);
	}
	l.limits = {{RLIMIT_NPROC, limit}};
	l.env = quiet_sanitizers;
	Outcome o = run(l);

	EXPECT_TRUE(exited_with(o.status, 1)) << "status " << o.status;
	expect_making_call_failed(p, o.err);
	EXPECT_EQ(o.err_writes, 1);
	auto ids = ids_of(p, o.out);
	EXPECT_LT(ids.size(), limit);
	// Each unit made before the failure was left behind, and each left
	// its line: none is lost with the parent.
	EXPECT_EQ(ids.size(), static_cast<size_t>(o.orphans));
	EXPECT_EQ(std::set(ids.begin(), ids.end()).size(), ids.size());
}

// The same limit, met through fork and clone, which set errno, and through
// posix_spawn, which returns the error; and posix_spawn's clone waits for
// the unit's exec, so each unit before the failure is the unit program
// already.
INSTANTIATE_TEST_SUITE_P(Programs, ProcessLimit, testing::ValuesIn(child_makers()),
    [](const auto &info) { return info.param->label(); });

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
// A pool's worker answers for each task whose line failed; one killed by
// SIGPIPE ends the pool, found as its pipe closed, or as a task's write
// failed.
const Check all_tasks{"\"tasks failed\"", units + " of " + units + " tasks failed"};
const Check worker_gone{"fatal_lost(n == 0, i)", "worker: Broken pipe"};
const Check worker_gone_sent{"fatal_lost(n == -1 && errno == EPIPE", "worker: Broken pipe"};

std::vector<SinkCase> sink_cases()
{
	std::vector<SinkCase> cases{
	    {&velmit, Sink::full, {flush_full, print_failed}, "velmit_dev_full"},
	    {&velmit, Sink::closed, {flush_closed, print_failed}, "velmit_closed"},
	    {&velmit, Sink::closed_with_stdin, {flush_closed, print_failed},
	        "velmit_closed_with_stdin"}};
	const Program &vpool = program("velmit-pool");
	cases.push_back({&vpool, Sink::full, {flush_full, print_failed}, "velmit_pool_dev_full"});
	cases.push_back({&vpool, Sink::closed, {flush_closed, print_failed}, "velmit_pool_closed"});
	const Program &dpool = program("drassel-pool");
	for (Sink sink : {Sink::full, Sink::closed, Sink::closed_with_stdin})
		cases.push_back({&dpool, sink, {all_tasks}, "drassel_pool_" +
		    std::string(sink == Sink::full ? "dev_full" : sink == Sink::closed ? "closed" :
		    "closed_with_stdin")});
	cases.push_back({&dpool, Sink::broken, {worker_gone, worker_gone_sent},
	    "drassel_pool_broken_pipe"});
	cases.push_back({&dpool, Sink::full, {all_tasks}, "drassel_pool_dev_full_sigchld_ignored",
	    true});
	for (const Program *p : process_programs()) {
		if (p->pool)
			continue;
		cases.push_back({p, Sink::full, {all_children}, p->label() + "_dev_full"});
		cases.push_back({p, Sink::closed, {all_children}, p->label() + "_closed"});
		// A descriptor the program makes never takes the closed ones.
		cases.push_back({p, Sink::closed_with_stdin, {all_children},
		    p->label() + "_closed_with_stdin"});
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

INSTANTIATE_TEST_SUITE_P(Programs, Inherited, testing::ValuesIn(child_makers()),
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
		expected = fatal_line(*c.program, "find_unit(",
		    "access " + scratch.folder + "/" UNIT_DIR
		    "/drassel-unit: No such file or directory");
		break;
	case Unit::not_executable:
		std::filesystem::permissions(scratch.unit,
		    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
		        std::filesystem::perms::group_read | std::filesystem::perms::others_read);
		expected = fatal_line(*c.program, "find_unit(",
		    "access " + scratch.unit + ": Permission denied");
		break;
	case Unit::not_elf:
		// Executable, so the check passes: only the exec can tell.
		std::ofstream(scratch.unit) << "not a program\n";
		expected = c.program->name == "drassel-spawn"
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

std::vector<UnitCase> unit_cases()
{
	std::vector<UnitCase> cases;
	for (const Program &p : programs()) {
		if (!p.starts_unit)
			continue;
		cases.push_back({&p, Unit::missing, p.label() + "_missing"});
		cases.push_back({&p, Unit::not_executable, p.label() + "_not_executable"});
		// drassel-exec's children's exec fails with ENOEXEC; each ends with 127.
		cases.push_back({&p, Unit::not_elf, p.label() + "_not_elf"});
	}
	return cases;
}

INSTANTIATE_TEST_SUITE_P(Units, UnitProgram, testing::ValuesIn(unit_cases()),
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
	const bool threads = c.program->threads;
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
	ASSERT_FALSE(o.out.empty());
	EXPECT_EQ(o.out.back(), '\n') << "last line unterminated";
	auto lines = lines_of(o.out);
	size_t fatal_at = lines.size();
	std::string rest;
	for (size_t k = 0; k < lines.size(); k++) {
		if (lines[k].substr(0, c.program->prefix().size()) != c.program->prefix()) {
			EXPECT_EQ(fatal_at, lines.size()) << "two fatal lines";
			fatal_at = k;
		} else {
			rest += lines[k] + "\n";
		}
	}
	ASSERT_NE(fatal_at, lines.size()) << "no fatal line in:\n" << o.out;
	if (threads)
		EXPECT_EQ(lines[fatal_at] + "\n", fatal_line(velmit, "\"pthread_create\", rc",
		                                     "pthread_create: Resource temporarily unavailable"));
	else
		expect_making_call_failed(*c.program, lines[fatal_at] + "\n");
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
	for (const Program *p : child_makers()) {
		cases.push_back({p, 0.02, p->label() + "_2pc", user++});
		cases.push_back({p, 0.3, p->label() + "_30pc", user++});
		cases.push_back({p, 0.7, p->label() + "_70pc", user++});
	}
	return cases;
}

INSTANTIATE_TEST_SUITE_P(Limits, SharedStream, testing::ValuesIn(shared_cases()),
    label_of<SharedCase>);

// The pools, each a row.
std::vector<const Program *> pool_programs()
{
	std::vector<const Program *> found;
	for (const auto &p : programs())
		if (p.pool)
			found.push_back(&p);
	return found;
}

class Window : public testing::TestWithParam<const Program *> {};

// With SPAWNCOST_WINDOW, a line a process that does the tasks' work: the
// main thread's alone where the workers are threads (its CPU is theirs
// too), the parent's and each worker's where they are processes; each
// process's part ends after it began, and every part began before any
// ended, so that the window from the last begin holds only tasks.
TEST_P(Window, IsALineAProcessAndEveryPartBeganBeforeAnyEnded)
{
	const Program &p = *GetParam();
	const std::string file = reachable_folder() + "/window";
	Launch l{{p.path}};
	l.env = quiet_sanitizers;
	l.env.push_back("SPAWNCOST_WINDOW=" + file);
	Outcome o = run(l);

	EXPECT_TRUE(exited_with(o.status, 0)) << "status " << o.status << ": " << o.err;
	EXPECT_EQ(ids_of(p, o.out).size(), SPAWN_COUNT);
	std::ifstream in(file);
	std::string line;
	long latest_begin = 0, earliest_end = -1;
	size_t count = 0;
	while (std::getline(in, line)) {
		long b, bc, e, ec;
		char rest;
		ASSERT_EQ(sscanf(line.c_str(), "began_ns=%ld began_cpu_us=%ld ended_ns=%ld "
		    "ended_cpu_us=%ld%c", &b, &bc, &e, &ec, &rest), 4) << line;
		EXPECT_LE(b, e) << line;
		EXPECT_LE(bc, ec) << line;
		latest_begin = std::max(latest_begin, b);
		earliest_end = earliest_end == -1 ? e : std::min(earliest_end, e);
		count++;
	}
	EXPECT_EQ(count, p.threads ? 1 : POOL_SIZE + 1);
	EXPECT_LE(latest_begin, earliest_end) << "a part ended before another began";
	std::filesystem::remove_all(std::filesystem::path(file).parent_path());
}

// Unset, the program writes nothing anywhere but its lines; a file it cannot
// open is one fatal line before any worker is started.
TEST_P(Window, UnsetIsNothingAndAFileThatCannotBeOpenedIsAFatalLine)
{
	const Program &p = *GetParam();
	Launch l{{p.path}};
	l.env = quiet_sanitizers;
	Outcome plain = run(l);
	EXPECT_TRUE(exited_with(plain.status, 0)) << "status " << plain.status;
	EXPECT_EQ(plain.err, "");

	const std::string missing = "/nonexistent/window";
	l.env.push_back("SPAWNCOST_WINDOW=" + missing);
	Outcome o = run(l);
	EXPECT_TRUE(exited_with(o.status, 1)) << "status " << o.status;
	EXPECT_EQ(o.err, fatal_line(p, "w = window_open()",
	                     "open " + missing + ": No such file or directory"));
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.orphans, 0);
}

INSTANTIATE_TEST_SUITE_P(Pools, Window, testing::ValuesIn(pool_programs()),
    [](const auto &info) { return info.param->label(); });

} // namespace
