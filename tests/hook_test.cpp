// The entry of the pre-commit hooks, tools/lmstamp-hook, in a copy of the sources as
// pre-commit keeps one: the first runs build the tool once however many start
// together, a build lands only when complete, and missing tools are named.
#include "harness.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// A shell command in `dir`, with its standard error after its output.
run_result shell(const test_dir& dir, const std::string& command)
{
    run_options options;
    options.timeout_seconds = 600;
    options.env = {"HOME=" + dir.path(), "LC_ALL=C.UTF-8"};
    return run_command({"sh", "-c", command}, dir.path(), options);
}

// The sources as they stand, without their build trees, in dir/src.
void copy_sources(const test_dir& dir)
{
    dir.mkdir("src");
    const run_result copied =
        shell(dir, "tar -C '" SOURCE_DIR "' --exclude=./build --exclude=./.git -cf - . | tar -xf - -C src");
    ASSERT_EQ(copied.status, 0) << copied.err;
}

// The entries of a directory of the copy, but for . and ..
std::vector<std::string> entries_of(const test_dir& dir, const std::string& sub)
{
    std::vector<std::string> names;
    if (dir.exists(sub))
        for (const std::string& name : dir.listing_of(sub))
            if (name != "." && name != "..")
                names.push_back(name);
    return names;
}

std::vector<std::string> build_entries(const test_dir& dir)
{
    return entries_of(dir, "src/build");
}

bool has(const std::vector<std::string>& names, const std::string& name)
{
    for (const std::string& n : names)
        if (n == name)
            return true;
    return false;
}

const std::string building = "lmstamp hook: building lmstamp for the hooks, once, in ";

TEST(Hook, RunsStartedTogetherBuildTheToolOnceAndEachRunsIt)
{
    test_dir dir;
    copy_sources(dir);
    dir.write("A.C", "int a;\r\n", utc(1998, 3, 5));
    const int runs = 4;
    const run_result together = shell(dir,
                                      "for i in 1 2 3 4; do src/tools/lmstamp-hook --check A.C >out$i 2>err$i & done;"
                                      " wait; for i in 1 2 3 4; do cat out$i err$i; done");
    ASSERT_EQ(together.status, 0) << together.err;
    int builds = 0;
    for (size_t at = together.out.find(building); at != std::string::npos; at = together.out.find(building, at + 1))
        ++builds;
    EXPECT_EQ(builds, 1) << together.out;
    const std::string line = "A.C: not up to date (05-Mar-1998)\n";
    int checked = 0;
    for (size_t at = together.out.find(line); at != std::string::npos; at = together.out.find(line, at + 1))
        ++checked;
    EXPECT_EQ(checked, runs) << together.out;
    // Only the tool is left of the build, in place; no half-made directory beside it.
    const std::vector<std::string> entries = build_entries(dir);
    EXPECT_TRUE(has(entries, "hook")) << testing::PrintToString(entries);
    EXPECT_EQ(entries_of(dir, "src/build/hook"), std::vector<std::string>{"lmstamp"});
    for (const std::string& name : entries)
        EXPECT_TRUE(name == "hook" || name == "hook.lock") << name;

    // Later runs use it as it is, with the hook's arguments and their status.
    struct stat before;
    ASSERT_EQ(stat(dir.at("src/build/hook/lmstamp").c_str(), &before), 0);
    const run_result later = shell(dir, "src/tools/lmstamp-hook --all A.C");
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(later.out, "A.C: stamped 05-Mar-1998\n");
    EXPECT_EQ(later.err.find(building), std::string::npos) << later.err;
    struct stat after;
    ASSERT_EQ(stat(dir.at("src/build/hook/lmstamp").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(shell(dir, "src/tools/lmstamp-hook --check A.C").status, 0);
}

TEST(Hook, WithoutCMakeACompilerOrMakeItNamesWhatIsMissingAndBuildsNothing)
{
    test_dir dir;
    copy_sources(dir);
    // A PATH of the tools the script itself uses, and then of cmake too.
    dir.mkdir("bin");
    ASSERT_EQ(shell(dir, "for t in sh dirname mkdir rm mktemp nproc flock cat mv; do"
                         " ln -s \"$(command -v $t)\" bin/$t || exit 1; done")
                  .status,
              0);
    const struct {
        std::string also, missing;  // a tool put on the PATH before the run, and what it lacks then
    } cases[] = {{"", "cmake g++ make"}, {"cmake", "g++ make"}, {"make", "g++"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        if (!c.also.empty()) {
            ASSERT_EQ(shell(dir, "ln -s \"$(command -v " + c.also + ")\" bin/" + c.also).status, 0);
        }
        const run_result run = shell(dir, "PATH=\"$PWD/bin\" src/tools/lmstamp-hook --check .");
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("lmstamp hook: building lmstamp needs cmake (3.25 or later), g++ (or another C++20 "
                               "compiler, named by CXX) and make; not found: " +
                               c.missing + "\n"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("sudo apt-get install cmake g++ make"), std::string::npos) << run.err;
        EXPECT_FALSE(has(build_entries(dir), "hook"));
    }
}

TEST(Hook, AFailedBuildShowsWhyInstallsNothingAndTheNextRunBuildsAgain)
{
    test_dir dir;
    copy_sources(dir);
    const run_result failed = shell(dir, "CXX=/bin/false src/tools/lmstamp-hook --version");
    EXPECT_EQ(failed.status, 2);
    EXPECT_EQ(failed.out, "");
    EXPECT_NE(failed.err.find("CMake Error"), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find("lmstamp hook: the build failed (its output is above); nothing was installed"),
              std::string::npos)
        << failed.err;
    EXPECT_FALSE(has(build_entries(dir), "hook"));

    const run_result built = shell(dir, "src/tools/lmstamp-hook --version");
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.out.rfind("lmstamp " LMSTAMP_VERSION "\n", 0), 0u) << built.out;
    EXPECT_NE(built.err.find(building), std::string::npos) << built.err;
    for (const std::string& name : build_entries(dir))
        EXPECT_TRUE(name == "hook" || name == "hook.lock") << name << ": what the failed build left is gone";
}

TEST(Hook, RunsThatWaitedForABuildThatFailedSaySoAndDoNotBuildAgain)
{
    test_dir dir;
    copy_sources(dir);
    // A compiler that fails once it is told to, so that the first run holds the lock
    // while the others start.
    dir.write("slowcc", "#!/bin/sh\nwhile [ ! -e \"$(dirname \"$0\")/go\" ]; do sleep 0.05; done\nexit 1\n");
    ASSERT_EQ(chmod(dir.at("slowcc").c_str(), 0755), 0);
    const run_result runs = shell(dir,
                                  "CXX=\"$PWD/slowcc\" src/tools/lmstamp-hook --version >first 2>&1 & first=$!;"
                                  " while [ ! -e src/build/hook.lock ] || flock -n src/build/hook.lock true; do sleep 0.05; done;"
                                  " for i in 1 2; do CXX=\"$PWD/slowcc\" src/tools/lmstamp-hook --version >w$i 2>&1 & done;"
                                  " sleep 0.5; touch go; wait $first; echo first=$?; wait; cat first w1 w2");
    ASSERT_EQ(runs.out.rfind("first=2\n", 0), 0u) << runs.out;
    int builds = 0;
    for (size_t at = runs.out.find(building); at != std::string::npos; at = runs.out.find(building, at + 1))
        ++builds;
    EXPECT_EQ(builds, 1) << runs.out;
    const std::string waited = "lmstamp hook: the build that another run of this hook made meanwhile failed";
    int said = 0;
    for (size_t at = runs.out.find(waited); at != std::string::npos; at = runs.out.find(waited, at + 1))
        ++said;
    EXPECT_EQ(said, 2) << runs.out;
    // Only its output is left of the failed build, beside the lock.
    for (const std::string& name : build_entries(dir))
        EXPECT_TRUE(name == "hook.failed" || name == "hook.lock") << name;
}

}  // namespace
