// --git from outside, on repositories made in the test: the state git gives each
// file decides its date; a fresh clone of a stamped repository passes; a shallow
// clone says what it cannot date; operands in two repositories; outside a work
// tree the run stops; a check changes nothing, not even the index, and git runs a
// few times per repository, never once per file.
#include "tree_fixtures.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string c_tag_1998 = "/* +++Date last modified: 05-Mar-1998 */\r\n\r\n";

std::string c_tag(const std::string& date)
{
    return "/* +++Date last modified: " + date + " */\r\n\r\n";
}

std::vector<std::string> sorted_lines(const std::string& text)
{
    std::vector<std::string> lines = lines_of(text);
    std::sort(lines.begin(), lines.end());
    return lines;
}

void init(const test_dir& dir, const std::string& where)
{
    dir.mkdir(where);
    const run_result run = git(dir, where, {"init", "-q"});
    ASSERT_EQ(run.status, 0) << run.err;
}

// A repository with a file in every state git knows: committed twice (the first
// time by an author of 2001 whose commit was made in 2011), then changed in the
// work tree and the index, with files git does not track and files it ignores.
// A tracked file's time is changed last, so that a git status that may write
// would bring the index up to date.
void every_state(const test_dir& dir)
{
    init(dir, "repo");
    dir.mkdir("repo/sub");
    dir.write("repo/.gitignore", "SKIP.C\nBUILD/\n");
    dir.write("repo/TAGGED.C", c_tag_1998 + "int tagged;\r\n");
    dir.write("repo/UNTAGGED.C", "int untagged;\r\n");
    dir.write("repo/ALONE.TXT", "alone\r\n");
    dir.write("repo/LATER.H", "int later;\r\n");
    dir.write("repo/WORKTREE.C", "int worktree;\r\n");
    dir.write("repo/STAGED.C", "int staged;\r\n");
    dir.write("repo/CHANGED.C", c_tag_1998 + "int changed;\r\n");
    dir.write("repo/sub/DEEP.C", "int deep;\r\n");
    commit_all(dir, "repo", "2001-02-03T04:05:06Z", "2011-11-11T11:11:11Z");
    dir.write("repo/LATER.H", "int later;\r\nint more;\r\n");
    commit_all(dir, "repo", "2003-03-03T03:03:03Z");

    dir.write("repo/WORKTREE.C", "int worktree;\r\nint more;\r\n", utc(2010, 10, 10));
    dir.write("repo/STAGED.C", "int staged;\r\nint more;\r\n", utc(2011, 1, 1));
    ASSERT_EQ(git(dir, "repo", {"add", "STAGED.C"}).status, 0);
    dir.write("repo/CHANGED.C", c_tag_1998 + "int changed;\r\nint more;\r\n", utc(2012, 2, 2));
    dir.write("repo/NEW.C", "int fresh;\r\n", utc(2013, 3, 3));
    dir.write("repo/NEWTAG.C", c_tag_1998 + "int fresh;\r\n", utc(2013, 3, 3));
    dir.write("repo/SKIP.C", "int skip;\r\n", utc(2014, 4, 4));
    dir.mkdir("repo/BUILD");
    dir.write("repo/BUILD/GEN.C", "int gen;\r\n", utc(2014, 4, 4));
    const timespec times[2] = {{0, UTIME_OMIT}, {utc(2015, 6, 6), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.at("repo/TAGGED.C").c_str(), times, 0), 0);
}

// What --check --git says of that repository: each file by the date its state gives it.
const std::vector<std::string> every_state_needs = {
    "./ALONE.TXT: not up to date (03-Feb-2001)",      // clean: its commit's author time, not the committer's
    "./CHANGED.C: not up to date (02-Feb-2012)",      // changed: its tag stands no more, its own time
    "./LATER.H: not up to date (03-Mar-2003)",        // clean: the last commit that changed it
    "./NEW.C: not up to date (03-Mar-2013)",          // untracked: its own time
    "./NEWTAG.C: not up to date (03-Mar-2013)",       // untracked: its tag is judged by its time
    "./STAGED.C: not up to date (01-Jan-2011)",       // changed in the index: its own time
    "./UNTAGGED.C: not up to date (03-Feb-2001)",     // clean
    "./WORKTREE.C: not up to date (10-Oct-2010)",     // changed in the work tree: its own time
    "./sub/DEEP.C: not up to date (03-Feb-2001)",     // clean, below the top
};

TEST(GitRun, TheStateOfEachFileDecidesItsDateAndACheckChangesNothingNotEvenTheIndex)
{
    test_dir dir;
    every_state(dir);
    const std::vector<std::string>& needs = every_state_needs;

    const auto before = tree_state(dir.at("repo"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--check", "--git", "-r", "."}, {"--git", "-r", "--check", "."}}) {
        const run_result check = lmstamp_in(dir, "repo", args);
        EXPECT_EQ(check.status, 1) << check.err;
        EXPECT_EQ(sorted_lines(check.out), needs);
        EXPECT_EQ(check.err, "lmstamp: 9 not up to date, 1 up to date, 0 failed\n");
    }
    const run_result diff = lmstamp_in(dir, "repo", {"--diff", "--git", "-r", "."});
    EXPECT_EQ(diff.status, 1) << diff.err;
    EXPECT_EQ(read_diff(diff.out).files.size(), needs.size()) << diff.out;
    EXPECT_EQ(state_changes(before, tree_state(dir.at("repo"))), "") << "a check changed the repository";

    // Without --git the tagged clean file, the ignored ones and every time are the file's.
    const run_result plain = lmstamp_in(dir, "repo", {"--check", "-r", "."});
    for (const char* shown : {"./TAGGED.C: not up to date (06-Jun-2015)", "./SKIP.C: not up to date (04-Apr-2014)",
                              "./BUILD/GEN.C: not up to date (04-Apr-2014)", "./UNTAGGED.C: not up to date ("})
        EXPECT_NE(plain.out.find(shown), std::string::npos) << shown << " in\n" << plain.out;
    EXPECT_EQ(plain.out.find("(03-Feb-2001)"), std::string::npos) << plain.out;

    // The fixture is one whose index a git status that may write would change.
    struct stat index;
    ASSERT_EQ(stat(dir.at("repo/.git/index").c_str(), &index), 0);
    ASSERT_EQ(git(dir, "repo", {"status", "--porcelain"}).status, 0);
    struct stat refreshed;
    ASSERT_EQ(stat(dir.at("repo/.git/index").c_str(), &refreshed), 0);
    EXPECT_TRUE(index.st_mtim.tv_sec != refreshed.st_mtim.tv_sec || index.st_mtim.tv_nsec != refreshed.st_mtim.tv_nsec ||
                index.st_ino != refreshed.st_ino)
        << "git status did not refresh the index: the check above proves nothing of it";
}

TEST(GitRun, AStampGivesACleanFileItsCommitsTimeAndALaterCheckAgrees)
{
    test_dir dir;
    every_state(dir);
    copy_tree(dir.at("repo"), dir.at("patched"));
    const run_result diff = lmstamp_in(dir, "repo", {"--diff", "--git", "-r", "."});
    ASSERT_EQ(diff.status, 1) << diff.err;

    const std::string tagged = entry_state(dir.at("repo/TAGGED.C"));
    const run_result all = lmstamp_in(dir, "repo", {"--all", "--git", "-r", "."});
    EXPECT_EQ(all.status, 0) << all.err;
    std::vector<std::string> stamped;
    for (std::string line : every_state_needs) {
        line.replace(line.find("not up to date ("), 16, "stamped ");
        stamped.push_back(line.substr(0, line.size() - 1));
    }
    EXPECT_EQ(sorted_lines(all.out), stamped);
    EXPECT_EQ(all.err, "lmstamp: 9 stamped, 1 up to date, 0 failed\n");

    // The clean files have the time of the commit that last changed them, the
    // others their own, each rounded down to an even second as every stamp has it;
    // what git ignores and the tagged clean file are as they were.
    const auto even = [](time_t t) { return t - t % 2; };
    struct row {
        const char* name;
        std::string bytes;
        time_t mtime;
    } rows[] = {
        {"UNTAGGED.C", c_tag("03-Feb-2001") + "int untagged;\r\n", utc(2001, 2, 3, 4, 5, 6)},
        {"ALONE.TXT", "+++Date last modified: 03-Feb-2001\r\n\r\nalone\r\n", utc(2001, 2, 3, 4, 5, 6)},
        {"LATER.H", c_tag("03-Mar-2003") + "int later;\r\nint more;\r\n", even(utc(2003, 3, 3, 3, 3, 3))},
        {"sub/DEEP.C", c_tag("03-Feb-2001") + "int deep;\r\n", utc(2001, 2, 3, 4, 5, 6)},
        {"WORKTREE.C", c_tag("10-Oct-2010") + "int worktree;\r\nint more;\r\n", utc(2010, 10, 10)},
        {"CHANGED.C", c_tag("02-Feb-2012") + "int changed;\r\nint more;\r\n", utc(2012, 2, 2)},
        {"SKIP.C", "int skip;\r\n", utc(2014, 4, 4)},
        {"BUILD/GEN.C", "int gen;\r\n", utc(2014, 4, 4)},
        {"TAGGED.C", c_tag_1998 + "int tagged;\r\n", utc(2015, 6, 6)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(dir.read(std::string("repo/") + r.name), r.bytes);
        EXPECT_EQ(dir.mtime(std::string("repo/") + r.name).tv_sec, r.mtime);
        EXPECT_EQ(dir.mtime(std::string("repo/") + r.name).tv_nsec, 0);
    }
    EXPECT_EQ(entry_state(dir.at("repo/TAGGED.C")), tagged) << "the tagged clean file was replaced";

    // The diff shown before gives the same bytes.
    dir.write("the.diff", diff.out);
    const run_result patch =
        run_command({"patch", "-p1", "--quiet", "--no-backup-if-mismatch", "-i", dir.at("the.diff")}, dir.at("patched"));
    EXPECT_EQ(patch.status, 0) << patch.out << patch.err;
    EXPECT_EQ(tree_bytes(dir.at("patched")), tree_bytes(dir.at("repo")));

    // Next time, with git or by the files' own times, the stamped files are up to date.
    const run_result again = lmstamp_in(dir, "repo", {"--check", "--git", "-r", "."});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(again.err, "lmstamp: 0 not up to date, 10 up to date, 0 failed\n");
    const run_result own_times = lmstamp_in(dir, "repo", {"--check", "UNTAGGED.C", "ALONE.TXT", "LATER.H", "sub/DEEP.C",
                                                          "WORKTREE.C", "CHANGED.C", "NEW.C", "STAGED.C"});
    EXPECT_EQ(own_times.status, 0) << own_times.out;
    EXPECT_EQ(own_times.out, "");
}

TEST(GitRun, WhatGitIgnoresIsPassedOverEvenAsAnOperand)
{
    test_dir dir;
    every_state(dir);
    const auto before = tree_state(dir.at("repo"));
    const run_result run = lmstamp_in(dir, "repo", {"--all", "--git", "SKIP.C", "BUILD/GEN.C", "BUILD"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "lmstamp: 0 stamped, 0 up to date, 0 failed\n");
    EXPECT_EQ(state_changes(before, tree_state(dir.at("repo"))), "");
}

// A repository whose files all carry their tags, each written on its tag's day.
void stamped_origin(const test_dir& dir)
{
    init(dir, "origin");
    dir.mkdir("origin/src");
    dir.write("origin/HELLO.C", c_tag_1998 + "int main(void) { return 0; }\r\n", utc(1998, 3, 5, 13, 47, 59));
    dir.write("origin/src/RUN.BAT", "@REM +++Date last modified: 14-Jun-1994\r\n\r\n@ECHO OFF\r\n", utc(1994, 6, 14));
    dir.write("origin/src/FILES.NDX", "| +++Date last modified: 01-Jan-1996\r\nA.C\r\n", utc(1996, 1, 1));
    dir.write("origin/notes", "no kind\n");
    commit_all(dir, "origin", "2020-05-05T05:05:05Z");
}

TEST(GitRun, AFreshCloneOfAStampedRepositoryPassesAndAStampChangesNothing)
{
    test_dir dir;
    stamped_origin(dir);
    ASSERT_EQ(git(dir, "", {"clone", "-q", "origin", "clone"}).status, 0);

    // What a clone is: every file has the time of the checkout.
    const run_result plain = lmstamp_in(dir, "clone", {"--check", "-r", "."});
    EXPECT_EQ(plain.status, 1) << plain.err;
    EXPECT_EQ(lines_of(plain.out).size(), 3u) << plain.out;

    const auto before = tree_state(dir.at("clone"));
    const run_result check = lmstamp_in(dir, "clone", {"--check", "--git", "-r", "."});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out, "");
    EXPECT_EQ(check.err, "lmstamp: 0 not up to date, 3 up to date, 0 failed\n");
    const run_result diff = lmstamp_in(dir, "clone", {"--diff", "--git", "-r", "."});
    EXPECT_EQ(diff.status, 0);
    EXPECT_EQ(diff.out, "");
    const run_result all = lmstamp_in(dir, "clone", {"--all", "--git", "-r", "."});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, "");
    EXPECT_EQ(all.err, "lmstamp: 0 stamped, 3 up to date, 0 failed\n");
    EXPECT_EQ(state_changes(before, tree_state(dir.at("clone"))), "") << "the clone, its .git included, changed";
}

// A submodule is another repository: a walk of the one that holds it passes it
// over, and named itself it is judged by its own repository.
TEST(GitRun, ASubmoduleIsJudgedByItsOwnRepositoryWhenNamedAndPassedOverOtherwise)
{
    test_dir dir;
    stamped_origin(dir);
    init(dir, "lib");
    dir.write("lib/LIB.C", c_tag("01-Jan-1990") + "int lib;\r\n");
    commit_all(dir, "lib", "2021-01-01T00:00:00Z");
    ASSERT_EQ(git(dir, "origin", {"-c", "protocol.file.allow=always", "submodule", "add", "-q", "../lib", "lib"}).status, 0);
    commit_all(dir, "origin", "2021-02-02T00:00:00Z");
    ASSERT_EQ(git(dir, "", {"-c", "protocol.file.allow=always", "clone", "-q", "--recurse-submodules", "origin", "clone"})
                  .status,
              0);
    ASSERT_TRUE(dir.exists("clone/lib/LIB.C"));
    const auto before = tree_state(dir.at("clone"));
    const run_result tree = lmstamp_in(dir, "clone", {"--check", "--git", "-r", "."});
    EXPECT_EQ(tree.status, 0) << tree.out << tree.err;
    EXPECT_EQ(tree.err, "lmstamp: 0 not up to date, 3 up to date, 0 failed\n");
    const run_result named = lmstamp_in(dir, "clone", {"--check", "--git", "-r", "lib"});
    EXPECT_EQ(named.status, 0) << named.out << named.err;
    EXPECT_EQ(named.err, "lmstamp: 0 not up to date, 1 up to date, 0 failed\n");
    const run_result stamp = lmstamp_in(dir, "clone", {"--all", "--git", "-r", "."});
    EXPECT_EQ(stamp.status, 0) << stamp.err;
    EXPECT_EQ(state_changes(before, tree_state(dir.at("clone"))), "") << "nothing in the submodule is restamped";
}

TEST(GitRun, AShallowCloneSaysWhatLiesBeyondItsBoundaryAndCountsItFailed)
{
    test_dir dir;
    init(dir, "origin");
    dir.write("origin/OLD.C", "int old;\r\n");
    dir.write("origin/TAG.C", c_tag_1998 + "int tag;\r\n");
    commit_all(dir, "origin", "2001-01-01T10:00:00Z");
    dir.write("origin/NEW.C", "int fresh;\r\n");
    commit_all(dir, "origin", "2002-02-02T10:00:00Z");
    dir.write("origin/NEW.C", "int fresh;\r\nint more;\r\n");
    commit_all(dir, "origin", "2003-03-03T10:00:00Z");
    // Two commits: NEW.C changed in the newer, OLD.C and TAG.C known only from the boundary.
    ASSERT_EQ(git(dir, "", {"clone", "-q", "--depth", "2", "file://" + dir.at("origin"), "shallow"}).status, 0);
    ASSERT_EQ(git(dir, "shallow", {"rev-parse", "--is-shallow-repository"}).out, "true\n");

    const std::string beyond = "lmstamp: cannot date './OLD.C': its last change lies beyond the history of this "
                               "shallow clone\n";
    const auto before = tree_state(dir.at("shallow"));
    const run_result check = lmstamp_in(dir, "shallow", {"--check", "--git", "."});
    EXPECT_EQ(check.status, 2);
    EXPECT_EQ(check.out, "./NEW.C: not up to date (03-Mar-2003)\n");
    EXPECT_EQ(check.err, beyond + "lmstamp: 1 not up to date, 1 up to date, 1 failed\n");
    EXPECT_EQ(state_changes(before, tree_state(dir.at("shallow"))), "");

    const run_result all = lmstamp_in(dir, "shallow", {"--all", "--git", "."});
    EXPECT_EQ(all.status, 1);
    EXPECT_EQ(all.out, "./NEW.C: stamped 03-Mar-2003\n");
    EXPECT_EQ(all.err, beyond + "lmstamp: 1 stamped, 1 up to date, 1 failed\n");
    EXPECT_EQ(dir.read("shallow/OLD.C"), "int old;\r\n");
    EXPECT_EQ(dir.read("shallow/NEW.C"), c_tag("03-Mar-2003") + "int fresh;\r\nint more;\r\n");
}

TEST(GitRun, OperandsInTwoRepositoriesAreEachDatedByTheirOwn)
{
    test_dir dir;
    init(dir, "one");
    dir.mkdir("one/sub");
    dir.write("one/A.C", "int a;\r\n");
    dir.write("one/sub/B.C", "int b;\r\n");
    commit_all(dir, "one", "2001-01-01T10:00:00Z");
    init(dir, "two");
    dir.write("two/C.C", "int c;\r\n");
    dir.write("two/D.C", "int d;\r\n");
    commit_all(dir, "two", "2002-02-02T10:00:00Z");
    // The same path in each: each repository is asked of its own.
    dir.write("two/A.C", "int a2;\r\n");
    commit_all(dir, "two", "2003-03-03T10:00:00Z");

    const run_result check = lmstamp_in(dir, "", {"--check", "--git", "one/A.C", "two", "one/sub"});
    EXPECT_EQ(check.status, 1) << check.err;
    EXPECT_EQ(sorted_lines(check.out), (std::vector<std::string>{
                                           "one/A.C: not up to date (01-Jan-2001)",
                                           "one/sub/B.C: not up to date (01-Jan-2001)",
                                           "two/A.C: not up to date (03-Mar-2003)",
                                           "two/C.C: not up to date (02-Feb-2002)",
                                           "two/D.C: not up to date (02-Feb-2002)",
                                       }));
    EXPECT_EQ(check.err, "lmstamp: 5 not up to date, 0 up to date, 0 failed\n");
}

TEST(GitRun, NamesOfEveryByteAreAskedOfGitAsTheyAre)
{
    // Names git quotes, or reads as patterns, in a directory of such a name too.
    const std::vector<std::string> names = {
        "N\nL.C", "T\tAB.C", "Q\"U.C", "B\\S.C", "SP ACE.C", "*.C", ":(top)X.C", "-DASH.C", "\xE9T\xE9.C",
        "\x7F.C", "S P\n/IN.C", "S P\n/Q\"U.C"};
    const std::vector<std::string> changed = {"Q\"U.C", "\xE9T\xE9.C", "S P\n/Q\"U.C"};
    test_dir dir;
    init(dir, "repo");
    dir.mkdir("repo/S P\n");
    dir.write("repo/.gitignore", "IGN*\n");
    for (const std::string& name : names)
        dir.write("repo/" + name, "int x;\r\n");
    commit_all(dir, "repo", "2002-02-02T10:00:00Z");
    for (const std::string& name : changed)
        dir.write("repo/" + name, "int x;\r\nint y;\r\n", utc(2005, 5, 5));
    dir.write("repo/IGN\nX.C", "int i;\r\n", utc(2005, 5, 5));

    const run_result all = lmstamp_in(dir, "repo", {"--all", "--git", "-r", "."});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.err, "lmstamp: " + std::to_string(names.size()) + " stamped, 0 up to date, 0 failed\n");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const bool is_changed = std::find(changed.begin(), changed.end(), name) != changed.end();
        EXPECT_EQ(dir.read("repo/" + name),
                  is_changed ? c_tag("05-May-2005") + "int x;\r\nint y;\r\n" : c_tag("02-Feb-2002") + "int x;\r\n");
        EXPECT_EQ(dir.mtime("repo/" + name).tv_sec, is_changed ? utc(2005, 5, 5) : utc(2002, 2, 2, 10));
    }
    EXPECT_EQ(dir.read("repo/IGN\nX.C"), "int i;\r\n");
}

// The git processes of a run, from strace's record of every exec that succeeded.
struct git_runs {
    int count = 0;
    int without_optional_locks = 0;
};

git_runs traced_git_runs(const test_dir& dir, const std::string& where, const std::vector<std::string>& args)
{
    const std::string log = dir.at("trace.log");
    run_options options;
    options.wrapper = {"strace", "-f", "-qq", "-v", "-s", "256", "-e", "trace=execve", "-e", "status=successful", "-o", log};
    const run_result run = lmstamp_in(dir, where, args, options);
    EXPECT_NE(run.status, 2) << run.err;
    git_runs runs;
    std::ifstream trace(log);
    const std::regex exec_of_git(R"(execve\("(?:[^"]*/)?git")");
    for (std::string line; std::getline(trace, line);)
        if (std::regex_search(line, exec_of_git)) {
            ++runs.count;
            runs.without_optional_locks += line.find("\"--no-optional-locks\"") == std::string::npos;
        }
    return runs;
}

// Enough files for the read-ahead's workers, and for its ring to be used again:
// a clean file without a tag, dated by git, is judged by its own first bytes, not
// by those a file judged earlier left where it was held. Slow status calls make the
// taking thread judge some entries itself, whose bytes stay behind.
TEST(GitRun, FilesDatedInALargeCheckAreJudgedByTheirOwnBytes)
{
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one core: no worker is ever started";
    test_dir dir;
    init(dir, "big");
    dir.mkdir("big/A");
    dir.mkdir("big/B");
    for (int i = 0; i < 1100; ++i)
        dir.write("big/A/T" + std::to_string(i) + ".C", c_tag_1998 + "int t;\r\n");
    for (int i = 0; i < 1000; ++i)
        dir.write("big/B/U" + std::to_string(i) + ".C", "int u;\r\n");
    commit_all(dir, "big", "1998-03-05T12:00:00Z");
    std::vector<std::string> needs;
    for (int i = 0; i < 1000; ++i)
        needs.push_back("B/U" + std::to_string(i) + ".C: not up to date (05-Mar-1998)");
    std::sort(needs.begin(), needs.end());
    run_options slow;
    slow.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fstat,newfstatat",
                    "-e", "inject=fstat,newfstatat:delay_enter=300"};
    struct row {
        std::vector<std::string> args;
        run_options options;
    } rows[] = {{{"--check", "--git", "-r", "A", "B"}, {}},
                {{"--diff", "--git", "-r", "A", "B"}, {}},
                {{"--check", "--git", "-r", "A", "B"}, slow},
                {{"--check", "--git", "-r", "A", "B"}, slow},
                {{"--check", "--git", "-r", "A", "B"}, slow}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0] + (r.options.wrapper.empty() ? "" : " under strace"));
        const run_result run = lmstamp_in(dir, "big", r.args, r.options);
        EXPECT_EQ(run.status, 1) << run.err;
        if (r.args[0] == "--check") {
            EXPECT_EQ(sorted_lines(run.out), needs);
            EXPECT_EQ(run.err, "lmstamp: 1000 not up to date, 1100 up to date, 0 failed\n");
        } else {
            std::vector<std::string> shown;
            for (const std::string& line : lines_of(run.out))
                if (line.rfind("+/* +++Date last modified: 05-Mar-1998 */", 0) == 0)
                    shown.push_back(line);
            EXPECT_EQ(shown.size(), 1000u) << "each file without a tag, and no other, gets one";
        }
    }
}

TEST(GitRun, GitRunsAFewTimesPerRepositoryNeverOncePerFile)
{
    test_dir dir;
    init(dir, "few");
    for (const char* name : {"A.C", "B.H", "C.TXT"})
        dir.write(std::string("few/") + name, "text\r\n");
    commit_all(dir, "few", "2001-01-01T10:00:00Z");
    init(dir, "many");
    for (int d = 0; d < 30; ++d) {
        const std::string sub = "many/D" + std::to_string(d);
        dir.mkdir(sub);
        for (int f = 0; f < 10; ++f)
            dir.write(sub + "/F" + std::to_string(f) + ".C", "int f;\r\n");
        dir.write(sub + "/T.C", c_tag_1998 + "int t;\r\n");
    }
    commit_all(dir, "many", "2001-01-01T10:00:00Z");
    for (int d = 0; d < 30; ++d)  // and some changed since, dated by their own time
        dir.write("many/D" + std::to_string(d) + "/F0.C", "int changed;\r\n");

    for (const char* mode : {"--check", "--all"}) {
        SCOPED_TRACE(mode);
        test_dir copies;
        copy_tree(dir.at("few"), copies.at("few"));
        copy_tree(dir.at("many"), copies.at("many"));
        const git_runs few = traced_git_runs(dir, "", {mode, "--git", "-r", copies.at("few")});
        const git_runs many = traced_git_runs(dir, "", {mode, "--git", "-r", copies.at("many")});
        EXPECT_GE(few.count, 1);
        EXPECT_LE(few.count, 4) << "a few runs of git: the place, the status, the dates";
        EXPECT_EQ(many.count, few.count) << "the runs of git grow with the files";
        EXPECT_EQ(few.without_optional_locks + many.without_optional_locks, 0);
    }
    // Two repositories in one run: as many runs as for each alone.
    const git_runs alone = traced_git_runs(dir, "", {"--check", "--git", "-r", "few"});
    const git_runs both = traced_git_runs(dir, "", {"--check", "--git", "-r", "few", "many", "few/A.C"});
    EXPECT_EQ(both.count, 2 * alone.count);
}

TEST(GitRun, OutsideAWorkTreeWithoutGitOrRefusedTheRunStopsBeforeAnything)
{
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char* said;  // in the one line on standard error
    } rows[] = {
        {"outside a work tree", {"--all", "--git", "plain"}, {}, "not a git repository"},
        {"a file operand outside", {"--all", "--git", "plain/A.C"}, {}, "not a git repository"},
        {"one operand of two outside", {"--all", "--git", "repo", "plain"}, {}, "not a git repository"},
        {"without git", {"--all", "--git", "repo"}, {"PATH=/nowhere"}, "git"},
    };
    test_dir dir;
    init(dir, "repo");
    dir.write("repo/A.C", "int a;\r\n");
    commit_all(dir, "repo", "2001-01-01T10:00:00Z");
    dir.write("repo/NEW.C", "int fresh;\r\n");
    dir.mkdir("plain");
    dir.write("plain/A.C", "int a;\r\n");
    const auto before = tree_state(dir.path());
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        run_options options;
        options.env = r.env;
        const run_result run = lmstamp_in(dir, "", r.args, options);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        const std::vector<std::string> lines = lines_of(run.err);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_EQ(lines[0].rfind("lmstamp: ", 0), 0u) << run.err;
        EXPECT_NE(lines[0].find(r.said), std::string::npos) << run.err;
        EXPECT_EQ(state_changes(before, tree_state(dir.path())), "");
    }

    // --git does not go with --restore-times.
    const run_result usage = lmstamp_in(dir, "repo", {"--git", "--restore-times", "."});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_NE(usage.err.find("Try 'lmstamp --help' for more information.\n"), std::string::npos) << usage.err;
    EXPECT_EQ(state_changes(before, tree_state(dir.path())), "");
}

TEST(GitRun, ARepositoryGitRefusesStopsTheRunWithGitsMessage)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's repository needs root to be made";
    // A repository of root's, checked by another user: git refuses it as of dubious ownership.
    shared_copy copy;
    test_dir dir;
    init(dir, "repo");
    dir.write("repo/A.C", "int a;\r\n");
    commit_all(dir, "repo", "2001-01-01T10:00:00Z");
    const auto before = tree_state(dir.path());
    const run_result run = lmstamp_in(dir, "repo", {"--check", "--git", "."}, unprivileged(copy, dir.path()));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    const std::vector<std::string> lines = lines_of(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].rfind("lmstamp: ", 0), 0u) << run.err;
    EXPECT_NE(lines[0].find("dubious ownership"), std::string::npos) << run.err;
    EXPECT_EQ(state_changes(before, tree_state(dir.path())), "");
}

}  // namespace
