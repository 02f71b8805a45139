// What the build must give both programs: the libraries and nothing more,
// debug information, and the distribution's hardening.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "run.h"

namespace {

const std::string sanitizers = SANITIZE;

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

struct Binary : testing::TestWithParam<const char *> {
	std::string path = GetParam();
	std::string name = path.substr(path.rfind('/') + 1);
	// ThreadSanitizer is for velmit alone.
	bool sanitized = !sanitizers.empty() &&
	    !(sanitizers == "thread" && name == "drassel");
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
	auto symbols = readelf("--dyn-syms", path);
	EXPECT_TRUE(has(symbols, "__stack_chk_fail")) << "no stack protector";
	EXPECT_TRUE(has(symbols, "__printf_chk")) << "printf is not fortified";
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

INSTANTIATE_TEST_SUITE_P(Programs, Binary, testing::Values(VELMIT, DRASSEL),
    [](const auto &info) {
	    std::string p = info.param;
	    return p.substr(p.rfind('/') + 1);
    });

} // namespace
