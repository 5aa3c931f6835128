// The walk over the current directory and the classification of names, seen from
// outside: the built tool in a fresh directory, every output compared whole.
#include "harness.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const time_t march_5_1998 = utc(1998, 3, 5, 13, 47, 59);
const std::string tag = "+++Date last modified: 05-Mar-1998";

// The check's lines for a file whose first line is its own kind's tag.
std::string up_to_date(const std::string& name, const std::string& first_line)
{
    return check_head(name, first_line, 5, 3, 1998, "05-Mar-1998") + col(name) + " : Up to date\n";
}

TEST(Walk, ClassifiesEachNameByTheFirstMatchingKind)
{
    // Each file already carries the tag in the style of the kind it must get, so a
    // file taken for another kind would be found not up to date and rewritten.
    const std::map<std::string, std::string> files = {
        {"FOO.C", "/* " + tag + " */\n"},
        {"FOO.CPP", "// " + tag + "\n"},          // not *.C: the C must end the name
        {"A.B.C", "/* " + tag + " */\n"},         // the star spans dots
        {"READ.ME", tag + "\n"},
        {"MACROS.C", "/* " + tag + " */\n"},      // *.C comes before MACROS.*
        {"MACROS.DEF", ";  " + tag + "\n"},
        {"MAKEFILE.MAK", "# " + tag + "\n"},      // *.MAK before MAKEFILE.*
        {"MAKEFILE", "# " + tag + "\n"},
        {"MAKEFILE.GNU", "# " + tag + "\n"},
        {"LICENSE.TXT", tag + "\n"},
        {"LICENSE.GPL", tag + "\n"},
        {"X.(C)", tag + "\n"},
        {"INDEX.NDX", "| " + tag + "\n"},
        {"GO.BAT", "@REM " + tag + "\n"},
        {"LONGER_NAME_.TXT", tag + "\n"},         // printed whole in the column
    };
    test_dir dir;
    for (const auto& [name, first_line] : files)
        dir.write(name, first_line + "\nbody\n", march_5_1998);
    for (const char* skipped : {"foo.c", "LICENSE", "FOO.c", "ANOTHER_LONG_NAME.XYZ", ".hidden", "MAKEFILES"})
        dir.write(skipped, "anything\n", march_5_1998);
    dir.add_scratch_dir();

    std::map<std::string, std::string> blocks;
    for (const auto& [name, first_line] : files)
        blocks[name] = up_to_date(name, first_line);

    const run_result run = run_lmstamp(dir.path());
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, expected_walk(dir, blocks));
    EXPECT_NE(run.out.find("LONGER_NAME_.TXT : Up to date\n"), std::string::npos);
    EXPECT_NE(run.out.find("ANOTHER_LONG_NAME.XYZ > Skipping\n"), std::string::npos);
    EXPECT_NE(run.out.find("foo.c        > Skipping\n"), std::string::npos);
    for (const auto& [name, first_line] : files)
        EXPECT_EQ(dir.read(name), first_line + "\nbody\n") << name << " must be left alone";
}

TEST(Walk, SkipsTheScratchDirectoryAndTheDotEntriesAndCreatesTheScratchDirectory)
{
    test_dir dir;
    dir.write("notes", "x", march_5_1998);
    const run_result run = run_lmstamp(dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    struct stat scratch;
    ASSERT_EQ(stat(dir.at("$$$").c_str(), &scratch), 0);
    EXPECT_TRUE(S_ISDIR(scratch.st_mode));
    // It was made before the walk began, so the walk meets it.
    EXPECT_EQ(run.out, expected_walk(dir, {}));
    EXPECT_NE(run.out.find("$$$          > Skipping\n"), std::string::npos);
    EXPECT_NE(run.out.find(".            > Skipping\n"), std::string::npos);
    EXPECT_NE(run.out.find("..           > Skipping\n"), std::string::npos);

    const run_result again = run_lmstamp(dir.path());  // it exists now: no message
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.out, run.out);
}

TEST(Walk, ADirectoryNamedLikeAKindIsAnOpenFailureAndTheWalkGoesOn)
{
    test_dir dir;
    dir.mkdir("DOCS.TXT");
    dir.write("READ.ME", tag + "\n", march_5_1998);
    dir.add_scratch_dir();
    const run_result run = run_lmstamp(dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "Unable to open TOLVANE file DOCS.TXT: Is a directory\n");
    EXPECT_EQ(run.out, expected_walk(dir, {{"DOCS.TXT", "Found DOCS.TXT\n"}, {"READ.ME", up_to_date("READ.ME", tag + "\n")}}));
}

TEST(Walk, ADirectoryThatCannotBeListedIsReportedWithStatusOne)
{
    test_dir dir;
    dir.write("FOO.C", "x\n", march_5_1998);
    const shared_copy tool;
    run_options options = unprivileged(tool, dir.path());
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);  // nobody's own, yet unlistable
    }
    ASSERT_EQ(chmod(dir.path().c_str(), 0300), 0);  // may enter and write, not list
    const run_result run = run_lmstamp(dir.path(), options);
    ASSERT_NE(run.status, 125) << "could not become an unprivileged user";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Unable to search the current directory: Permission denied\n");
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    EXPECT_EQ(dir.read("FOO.C"), "x\n");
}

}  // namespace
