// The built tool as readelf shows it: position-independent, its relocations
// read-only and bound at start, static where it is meant to be; and the project's
// own objects with the stack protector and, in an optimised build, fortified calls.
#include "harness.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readelf(const std::string& arguments)
{
    const run_result r = run_command({"sh", "-c", "LC_ALL=C readelf -W " + arguments}, "/");
    EXPECT_EQ(r.status, 0) << arguments << ": " << r.err;
    return r.out;
}

// The libraries of the tool's three rooms, each as the build made it.
const char* const room_libraries[] = {SUPPORT_LIBRARY, FSPORT_LIBRARY, UPDATER_LIBRARY};

// The members of an archive whose symbol tables hold a reference to `symbol`.
std::vector<std::string> members_referring(const std::string& archive, const std::string& symbol)
{
    std::vector<std::string> members;
    std::istringstream table(readelf("-s '" + archive + "'"));
    std::string member;
    for (std::string line; std::getline(table, line);) {
        if (line.rfind("File: ", 0) == 0) {
            member = line.substr(6);
            continue;
        }
        const size_t at = line.find(" UND " + symbol);
        if (at != std::string::npos && line.substr(at + 5) == symbol && (members.empty() || members.back() != member))
            members.push_back(member);
    }
    return members;
}

TEST(Hardening, TheToolIsAPositionIndependentExecutableWithFullRelro)
{
    const std::string headers = readelf("-h '" LMSTAMP_BINARY "'");
    EXPECT_NE(headers.find("Type:                              DYN (Position-Independent Executable file)"),
              std::string::npos)
        << headers;
    const std::string segments = readelf("-l '" LMSTAMP_BINARY "'");
    EXPECT_NE(segments.find("\n  GNU_RELRO "), std::string::npos) << segments;
    const std::string dynamic = readelf("-d '" LMSTAMP_BINARY "'");
    EXPECT_NE(dynamic.find("(FLAGS)              BIND_NOW"), std::string::npos) << dynamic;
    const size_t flags = dynamic.find("(FLAGS_1)");
    ASSERT_NE(flags, std::string::npos) << dynamic;
    const std::string flags_1 = dynamic.substr(flags, dynamic.find('\n', flags) - flags);
    EXPECT_NE(flags_1.find(" NOW"), std::string::npos) << flags_1;
    EXPECT_NE(flags_1.find(" PIE"), std::string::npos) << flags_1;
    if (LMSTAMP_STATIC_TOOL) {
        // A static PIE: no loader to run first, no library to load.
        EXPECT_EQ(segments.find("\n  INTERP "), std::string::npos) << segments;
        EXPECT_EQ(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
    }
}

TEST(Hardening, EveryRoomOfTheToolHasTheStackProtector)
{
    for (const std::string library : room_libraries) {
        SCOPED_TRACE(library);
        EXPECT_FALSE(members_referring(library, "__stack_chk_fail").empty())
            << "no object of " << library << " checks its stack";
    }
}

TEST(Hardening, AnOptimisedBuildCallsTheFortifiedFunctions)
{
    if (!LMSTAMP_FORTIFIED)
        GTEST_SKIP() << "this build is not fortified (a debug build, a sanitizer, or a level of the flags given)";
    for (const std::string library : room_libraries) {
        SCOPED_TRACE(library);
        // The checked twins of memcpy, snprintf, read and the like: __memcpy_chk.
        std::vector<std::string> fortified;
        for (const char* call : {"__memcpy_chk", "__memmove_chk", "__memset_chk", "__snprintf_chk", "__read_chk",
                                 "__strcpy_chk", "__strncpy_chk", "__fprintf_chk", "__realpath_chk", "__vsnprintf_chk"})
            for (const std::string& member : members_referring(library, call))
                fortified.push_back(member);
        EXPECT_FALSE(fortified.empty()) << "no object of " << library << " calls a fortified function";
    }
}

}  // namespace
