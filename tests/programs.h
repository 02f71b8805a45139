// Every program the build makes, from CMake's one list, and what the tests
// that run them share: their lines, their fatal lines, copies and limits.
#ifndef TESTS_PROGRAMS_H
#define TESTS_PROGRAMS_H

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "run.h"
#include "spawn_count.h"

struct Program {
	std::string name;
	std::string path;
	bool threads;     // its units are threads; the others make processes
	bool starts_unit; // starts drassel-unit, found beside it
	// Its units are its own children, all made before any is collected by
	// waiting for any child: it collects one its caller left it too, and
	// leaves those it made behind when it fails.
	bool own_children;
	// Its units are tasks of a pool started once: each line names the
	// worker, one of POOL_SIZE.
	bool pool;

	std::string source() const { return SOURCE_DIR "/" + name + ".cpp"; }
	// Of each output line, before the unit's id: every process program
	// writes drassel's lines, so every check of output holds for all.
	std::string prefix() const
	{
		return threads ? "This is thread " : "This is process ";
	}
	// As a test name may spell it.
	std::string label() const
	{
		std::string l = name;
		std::replace(l.begin(), l.end(), '-', '_');
		return l;
	}
};

inline void PrintTo(const Program *p, std::ostream *os)
{
	*os << p->name;
}

// In CMake's order, the build's own paths.
inline const std::vector<Program> &programs()
{
	static const std::vector<Program> all{
#include "programs.inc"
	};
	return all;
}

inline const Program &program(const std::string &name)
{
	for (const auto &p : programs())
		if (p.name == name)
			return p;
	throw std::runtime_error("no program " + name + " in the build");
}

// Those of them that make processes.
inline std::vector<const Program *> process_programs()
{
	std::vector<const Program *> found;
	for (const auto &p : programs())
		if (!p.threads)
			found.push_back(&p);
	return found;
}

inline const std::string sanitizers = SANITIZE;
inline const std::string units = std::to_string(SPAWN_COUNT);

// Environment that keeps a sanitizer from adding its own words to a run
// that is meant to end early.
inline const std::vector<std::string> quiet_sanitizers{
    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
    "TSAN_OPTIONS=report_thread_leaks=0"};

// A limit on processes that lets about this share of the units be made,
// and at least one.
inline rlim_t processes_for(double share)
{
	return std::max<rlim_t>(2,
	    static_cast<rlim_t>(share * static_cast<double>(SPAWN_COUNT)));
}

// Below this count a limit cannot fall after some units and before all.
inline constexpr std::size_t fewest_for_limits = 8;

#define SKIP_BELOW_FEWEST()                                                  \
	do {                                                                 \
		if (SPAWN_COUNT < fewest_for_limits)                         \
			GTEST_SKIP() << "built for " << SPAWN_COUNT              \
			             << " units: a limit that lets some but not all " \
			             << "be made needs at least " << fewest_for_limits; \
	} while (0)

// The fatal line of the check on the one line of the program's source
// that holds the needle.
inline std::string fatal_line(const Program &p, const std::string &needle,
    const std::string &message)
{
	return "(" + p.name + ".cpp, " +
	    std::to_string(line_of(p.source(), needle)) + "): " + message + "\n";
}

// Every line whole and of the program's form; returns the ids.
inline std::vector<std::string> ids_of(const Program &p, const std::string &out)
{
	std::vector<std::string> ids;
	if (!out.empty()) {
		EXPECT_EQ(out.back(), '\n') << "last line unterminated";
	}
	const std::string prefix = p.prefix();
	for (const auto &l : lines_of(out)) {
		std::string id = l.substr(0, prefix.size()) == prefix
		    ? l.substr(prefix.size())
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

inline bool exited_with(int status, int code)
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
		if (p.starts_unit)
			unit = copy_into(folder, DRASSEL_UNIT);
	}
	~Scratch() { std::filesystem::remove_all(folder); }
	Scratch(const Scratch &) = delete;
	Scratch &operator=(const Scratch &) = delete;

	std::string folder, program, unit;
};

// Names the case in a test's name.
template <typename Case>
std::string label_of(const testing::TestParamInfo<Case> &info)
{
	return info.param.label;
}

#endif
