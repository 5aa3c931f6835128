// A stamping run, and a run that stops on a failure, under valgrind's memcheck:
// no invalid access, no use of undefined bytes, nothing left allocated.
#include "harness.h"

#include <gtest/gtest.h>
#include <string>

namespace {

run_options under_memcheck()
{
    run_options options;
    options.program = LMSTAMP_DYNAMIC;
    options.wrapper = {"valgrind", "-q", "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
                       "--show-leak-kinds=all", "--errors-for-leak-kinds=all", "--track-fds=yes"};
    options.timeout_seconds = 120;
    return options;
}

// What the tool wrote to standard error, without valgrind's own notes ("--PID--"
// lines, such as a system call it does not know: the tool then goes on without
// it). Its error reports ("==PID==") stay, and fail the run through its status.
std::string tool_errors(const std::string& err)
{
    std::string kept;
    for (size_t start = 0; start < err.size();) {
        const size_t end = err.find('\n', start);
        const std::string line = err.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
        if (line.rfind("--", 0) != 0 || line.find("-- ", 2) == std::string::npos)
            kept += line;
        start = end == std::string::npos ? err.size() : end + 1;
    }
    return kept;
}

TEST(Memcheck, AStampingRunIsClean)
{
    test_dir dir;
    std::string text = "/* +++Date last modified: 01-Jan-1990 */\r\n\r\n";
    for (int i = 0; i < 20000; ++i)
        text += i % 2 ? "line\n" : std::string("odd \0 bytes\r\n", 13);
    dir.write("FOO.C", text, utc(2020, 2, 2));
    dir.write("UP.TXT", "+++Date last modified: 02-Feb-2020\r\n", utc(2020, 2, 2));
    const run_result run = run_lmstamp(dir.path(), under_memcheck());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(tool_errors(run.err), "");
    EXPECT_EQ(dir.read("FOO.C").substr(0, 44), "/* +++Date last modified: 02-Feb-2020 */\r\n\r\n");
}

TEST(Memcheck, RunsThatMeetAFailureAreClean)
{
    test_dir dir;
    dir.write("EMPTY.C", "", utc(2020, 2, 2));
    const run_result unreadable = run_lmstamp(dir.path(), under_memcheck());
    EXPECT_EQ(unreadable.status, 0);
    EXPECT_EQ(tool_errors(unreadable.err), "Unable to read EMPTY.C: No data available\n");

    test_dir blocked;
    blocked.write("FOO.C", "x\r\n", utc(2020, 2, 2));
    blocked.write("$$$", "a file where the scratch directory belongs");
    const run_result no_scratch = run_lmstamp(blocked.path(), under_memcheck());
    EXPECT_EQ(no_scratch.status, 1);
    EXPECT_EQ(tool_errors(no_scratch.err), "Unable to open temporary file $$$/FOO.C: Not a directory\n");
}

}  // namespace
