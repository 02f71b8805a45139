// What the build must give every program: the libraries and nothing more,
// debug information, and the distribution's hardening.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "programs.h"
#include "run.h"

namespace {

std::vector<std::string> tool(const std::vector<std::string> &argv)
{
	Outcome o = run(Launch(argv));
	EXPECT_EQ(o.status, 0) << argv[0] << " " << argv.back() << ": " << o.err;
	return lines_of(o.out);
}

std::vector<std::string> readelf(const std::string &flags,
    const std::string &path)
{
	return tool({"/usr/bin/readelf", "--wide", flags, path});
}

bool has(const std::vector<std::string> &lines, const std::string &a,
    const std::string &b = "")
{
	for (const auto &l : lines)
		if (l.find(a) != std::string::npos && l.find(b) != std::string::npos)
			return true;
	return false;
}

// A program of the build, or the unit program.
struct Built {
	std::string name, path;
	bool threads;

	friend void PrintTo(const Built &b, std::ostream *os) { *os << b.name; }
};

std::vector<Built> binaries()
{
	std::vector<Built> all;
	for (const auto &p : programs())
		all.push_back({p.name, p.path, p.threads});
	all.push_back({"drassel-unit", DRASSEL_UNIT, false});
	return all;
}

struct Binary : testing::TestWithParam<Built> {
	std::string path = GetParam().path;
	std::string name = GetParam().name;
	// ThreadSanitizer is for the programs with threads alone.
	bool sanitized = !sanitizers.empty() &&
	    !(sanitizers == "thread" && !GetParam().threads);
};

TEST_P(Binary, NeedsExactlyLibcAndLibpthread)
{
	if (sanitized)
		GTEST_SKIP() << "a sanitizer brings its own runtime libraries";
	std::set<std::string> needed;
	for (const auto &l : readelf("--dynamic", path)) {
		auto open = l.find("(NEEDED)");
		if (open == std::string::npos)
			continue;
		open = l.find('[', open);
		needed.insert(l.substr(open + 1, l.find(']', open) - open - 1));
	}
	EXPECT_EQ(needed, (std::set<std::string>{"libc.so.6", "libpthread.so.0"}))
	    << "each extra library mapped makes every fork dearer";
}

TEST_P(Binary, IsHardenedPieWithFullRelro)
{
	auto dynamic = readelf("--dynamic", path);
	EXPECT_TRUE(has(dynamic, "(FLAGS)", "BIND_NOW"));
	EXPECT_TRUE(has(dynamic, "(FLAGS_1)", " PIE"));
	EXPECT_TRUE(has(readelf("--program-headers", path), "GNU_RELRO"));
	// The C runtime's start files lack the property note, so the
	// protection shows in the code itself.
	EXPECT_TRUE(has(tool({"/usr/bin/objdump", "--disassemble=main", path}),
	    "endbr64"))
	    << "main has no control-flow protection";
	// __printf_chk or __fprintf_chk: every program prints with one.
	EXPECT_TRUE(has(readelf("--dyn-syms", path), "printf_chk"))
	    << "printf is not fortified";
	// Whether a function takes a stack guard depends on its locals, so
	// the flags show where the compiler recorded them, in the program's
	// own compile unit.
	std::string producer;
	bool own = false;
	for (const auto &l : readelf("--debug-dump=info", path)) {
		if (l.find("DW_AT_producer") != std::string::npos)
			producer = l;
		if (l.find("DW_AT_name") != std::string::npos &&
		    l.substr(l.rfind(": ") + 2) == name + ".cpp") {
			own = true;
			break;
		}
	}
	ASSERT_TRUE(own) << "no compile unit named " << name << ".cpp";
	for (const char *flag : {"-fstack-protector-strong",
	         "-fstack-clash-protection", "-fcf-protection"})
		EXPECT_NE(producer.find(flag), std::string::npos)
		    << name << ".cpp was compiled without " << flag;
}

TEST_P(Binary, CarriesDebugInformationWithBareSourceNames)
{
	EXPECT_TRUE(has(readelf("--sections", path), ".debug_info"));
	auto info = readelf("--debug-dump=info", path);
	bool named = false;
	for (const auto &l : info) {
		auto colon = l.rfind(": ");
		named |= l.find("DW_AT_name") != std::string::npos &&
		    colon != std::string::npos && l.substr(colon + 2) == name + ".cpp";
	}
	EXPECT_TRUE(named) << "no compile unit named " << name << ".cpp";
	EXPECT_FALSE(has(info, SOURCE_DIR "/"))
	    << "the source folder's path is in the binary";
}

INSTANTIATE_TEST_SUITE_P(Programs, Binary, testing::ValuesIn(binaries()),
    [](const auto &info) {
	    std::string p = info.param.name;
	    std::replace(p.begin(), p.end(), '-', '_');
	    return p;
    });

// drassel-shared's unit runs in the parent's memory with the parent's
// thread storage: a call into glibc, errno, a sanitizer's runtime or the
// stack guard (all reached through %fs) would work on the parent's state
// from another process. Its code must be system calls alone.
TEST(DrasselShared, UnitCallsNothingAndTouchesNoThreadStorage)
{
	auto code = tool({"/usr/bin/objdump", "--no-show-raw-insn",
	    "--disassemble=_ZL4showPv", program("drassel-shared").path});
	std::vector<std::string> body;
	bool in = false;
	for (const auto &l : code) {
		if (l.find("<_ZL4showPv>:") != std::string::npos)
			in = true;
		else if (in && l.empty())
			break;
		else if (in)
			body.push_back(l);
	}
	ASSERT_FALSE(body.empty()) << "no function show in drassel-shared";
	int syscalls = 0;
	for (const auto &l : body) {
		// "  1470:\tendbr64": the instruction follows the tab.
		auto tab = l.find('\t');
		std::string insn = tab == std::string::npos ? l : l.substr(tab + 1);
		std::string op = insn.substr(0, insn.find(' '));
		syscalls += op == "syscall";
		EXPECT_NE(op.substr(0, 4), "call") << "a call: " << l;
		if (op[0] == 'j') {
			EXPECT_NE(insn.find("<_ZL4showPv+"), std::string::npos)
			    << "a jump out of the unit: " << l;
		}
		EXPECT_EQ(insn.find("%fs"), std::string::npos)
		    << "thread storage touched: " << l;
	}
	EXPECT_EQ(syscalls, 3) << "getpid, write and exit";
}

} // namespace
