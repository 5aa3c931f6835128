// The confinement seen from outside: an escape planted in the dynamically linked
// tool (a scratch directory that leads out of the directory it works in) writes
// outside only when the kernel's Landlock is taken away; with it, nothing outside
// changes and the run says why.
#include "harness.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Runs the dynamically linked tool with a preloaded library that leads its scratch directory to
// outside/$$$, and looks at what changed on disk. The first case runs it without the confinement,
// to show that the escape works, and then with it, where the run must fail and leave everything as
// it was. The second repeats the confined run with thousands of operands. This fixed time is given
// to the source files, and its date is the one in the expected tag.
const time_t written = utc(1998, 3, 5, 13, 47, 59);

TEST(Confinement, APlantedEscapeCannotWriteOutsideTheDirectory)
{
    // With these arguments the call makes no ruleset; it returns the version of the Landlock
    // interface, 1 or higher, or -1 where there is none.
    if (syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) < 1)
        GTEST_SKIP() << "this kernel has no Landlock: the tool runs unconfined, as before";
    test_dir root;
    root.mkdir("work");
    root.mkdir("outside");
    root.mkdir("outside/$$$");
    root.write("work/FOO.C", "int x;\r\n", written);
    run_options options;
    options.program = LMSTAMP_DYNAMIC;
    options.env = {"LD_PRELOAD=" + preloadable(root, ESCAPE_SHIM), "LMSTAMP_ESCAPE=" + root.at("outside/$$$")};

    // Without the confinement, the escape is real: the copy is made outside.
    run_options unconfined = options;
    unconfined.env.push_back("LMSTAMP_NO_LANDLOCK=1");
    unconfined.wrapper = {"strace", "-f", "-qq", "-o", root.at("log"), "-e", "trace=openat"};
    const run_result escaped = run_lmstamp(root.at("work"), unconfined);
    EXPECT_EQ(escaped.status, 0) << escaped.err;
    EXPECT_EQ(root.read("work/FOO.C"), "/* +++Date last modified: 05-Mar-1998 */\r\n\r\nint x;\r\n");
    // The trace shows the outside directory being opened, so the stamped file above was not made
    // without the escape.
    EXPECT_NE(root.read("log").find(root.at("outside/$$$") + "\", O_RDONLY"), std::string::npos);

    // The first run stamped the file. With its old text and time back, the second run has the same
    // work to do.
    root.write("work/FOO.C", "int x;\r\n", written);
    struct stat before;
    // A directory's time changes when an entry is made or removed, so this also catches a file
    // that was created outside and deleted again, which the check for emptiness would miss.
    ASSERT_EQ(stat(root.at("outside/$$$").c_str(), &before), 0);
    const run_result confined = run_lmstamp(root.at("work"), options);
    EXPECT_EQ(confined.status, 1);
    EXPECT_EQ(confined.err, "Unable to open temporary file $$$/FOO.C: Permission denied\n");
    EXPECT_EQ(root.read("work/FOO.C"), "int x;\r\n");
    EXPECT_TRUE(std::filesystem::is_empty(root.at("outside/$$$")));
    struct stat after;
    ASSERT_EQ(stat(root.at("outside/$$$").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "nothing was made or removed outside";
}

TEST(Confinement, HoldsForAnyNumberOfOperandDirectories)
{
    if (syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) < 1)
        GTEST_SKIP() << "this kernel has no Landlock: the tool runs unconfined, as before";
    test_dir root;
    root.mkdir("outside");
    root.mkdir("outside/$$$");
    root.mkdir("work");
    root.write("work/FOO.C", "int x;\r\n", written);
    run_options options;
    options.program = LMSTAMP_DYNAMIC;
    options.env = {"LD_PRELOAD=" + preloadable(root, ESCAPE_SHIM), "LMSTAMP_ESCAPE=" + root.at("outside/$$$")};
    options.args = {"-a", "work"};
    // These directories are empty, so the only file to stamp is work/FOO.C, hence "1 failed" and
    // nothing else in the totals.
    for (int i = 0; i < 5000; ++i) {
        root.mkdir("d" + std::to_string(i));
        options.args.push_back("d" + std::to_string(i));
    }
    const run_result run = run_lmstamp(root.path(), options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "lmstamp: cannot stamp 'work/FOO.C': cannot create 'work/$$$/FOO.C': Permission denied\n"
                       "lmstamp: 0 stamped, 0 up to date, 1 failed\n");
    EXPECT_EQ(root.read("work/FOO.C"), "int x;\r\n");
    EXPECT_TRUE(std::filesystem::is_empty(root.at("outside/$$$")));
}

}  // namespace
