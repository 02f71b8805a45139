// What the build must give both programs: the libraries and nothing more,
// debug information, and the distribution's hardening.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "run.h"

namespace {

const std::string sanitizers = SANITIZE;

std::string readelf(const std::string &flags, const std::string &path)
{
	Launch l{{"/usr/bin/readelf", "--wide", flags, path}};
	Outcome o = run(l);
	EXPECT_EQ(o.status, 0) << "readelf " << flags << " " << path << ": "
	                       << o.err;
	return o.out;
}

class Binary : public testing::TestWithParam<const char *> {
protected:
	std::string path = GetParam();
};

TEST_P(Binary, NeedsExactlyLibcAndLibpthread)
{
	if (!sanitizers.empty())
		GTEST_SKIP() << "a sanitizer brings its own runtime libraries";
	std::set<std::string> needed;
	std::regex entry(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
	std::string dyn = readelf("--dynamic", path);
	for (std::sregex_iterator m(dyn.begin(), dyn.end(), entry), end; m != end;
	     ++m)
		needed.insert((*m)[1]);
	EXPECT_EQ(needed, (std::set<std::string>{"libc.so.6", "libpthread.so.0"}))
	    << "each extra library mapped makes every fork dearer";
}

TEST_P(Binary, IsHardenedPieWithFullRelro)
{
	std::string dyn = readelf("--dynamic", path);
	EXPECT_NE(dyn.find("BIND_NOW"), std::string::npos) << dyn;
	EXPECT_TRUE(std::regex_search(dyn, std::regex(R"(FLAGS_1\).*\bPIE\b)")))
	    << dyn;
	EXPECT_NE(readelf("--program-headers", path).find("GNU_RELRO"),
	    std::string::npos);
	// The C runtime's start files lack the property note, so the
	// protection shows in the code itself.
	Outcome main = run({{"/usr/bin/objdump", "--disassemble=main", path}});
	EXPECT_NE(main.out.find("endbr64"), std::string::npos)
	    << "main has no control-flow protection";
	std::string symbols = readelf("--dyn-syms", path);
	EXPECT_NE(symbols.find("__stack_chk_fail"), std::string::npos)
	    << "no stack protector";
	EXPECT_NE(symbols.find("__printf_chk"), std::string::npos)
	    << "printf is not fortified";
}

TEST_P(Binary, CarriesDebugInformationWithBareSourceNames)
{
	EXPECT_NE(readelf("--sections", path).find(".debug_info"),
	    std::string::npos);
	std::string info = readelf("--debug-dump=info", path);
	std::string source = std::string(GetParam()).substr(
	                         std::string(GetParam()).rfind('/') + 1) +
	    ".cpp";
	EXPECT_TRUE(std::regex_search(info,
	    std::regex(R"(DW_AT_name\s*:.*\b)" + source + R"(\s*$)",
	        std::regex::multiline)))
	    << "no compile unit named " << source;
	EXPECT_EQ(info.find(SOURCE_DIR), std::string::npos)
	    << "the build folder's path leaked into the binary";
}

INSTANTIATE_TEST_SUITE_P(Programs, Binary, testing::Values(VELMIT, DRASSEL),
    [](const auto &info) {
	    std::string p = info.param;
	    return p.substr(p.rfind('/') + 1);
    });

} // namespace
