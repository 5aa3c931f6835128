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
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(dir.read("FOO.C").substr(0, 44), "/* +++Date last modified: 02-Feb-2020 */\r\n\r\n");
}

TEST(Memcheck, RunsThatStopOnAFailureAreClean)
{
    test_dir dir;
    dir.write("EMPTY.C", "", utc(2020, 2, 2));
    const run_result unreadable = run_lmstamp(dir.path(), under_memcheck());
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_EQ(unreadable.err, "Unable to read EMPTY.C: No data available\n");

    test_dir blocked;
    blocked.write("FOO.C", "x\r\n", utc(2020, 2, 2));
    blocked.write("$$$", "a file where the scratch directory belongs");
    const run_result no_scratch = run_lmstamp(blocked.path(), under_memcheck());
    EXPECT_EQ(no_scratch.status, 1);
    EXPECT_EQ(no_scratch.err, "Unable to open temporary file $$$/FOO.C: Not a directory\n");
}

}  // namespace
