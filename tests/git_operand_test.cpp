// --git from outside: each file is judged by the repository it belongs to, whatever
// the order of the operands (a submodule, a nested repository, a file in either,
// beside a file of the outer one); and what git is given of the user's own on
// purpose stays: core.excludesFile, GIT_DIR and GIT_WORK_TREE, GIT_INDEX_FILE.
#include "tree_fixtures.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const std::string tag_1998 = "/* +++Date last modified: 05-Mar-1998 */\r\n\r\n";

void must(const run_result& run, const std::string& what)
{
    if (run.status != 0)
        throw std::runtime_error(what + ": " + run.err);
}

// The lines of an output in order: dated files come after the others.
std::vector<std::string> sorted_lines(const std::string& text)
{
    std::vector<std::string> lines = lines_of(text);
    std::sort(lines.begin(), lines.end());
    return lines;
}

void new_repo(const test_dir& dir, const std::string& where)
{
    std::filesystem::create_directories(dir.at(where));
    must(git(dir, where, {"init", "-q", "-b", "main"}), "git init");
}

// An outer repository with a file that needs its commit's date, a submodule and a
// nested repository (not a submodule), each with a rightly tagged clean file whose
// own time is another day, as a checkout leaves it.
void outer_with_inner(const test_dir& dir)
{
    new_repo(dir, "lib");
    dir.write("lib/IN.C", tag_1998 + "int in;\r\n");
    commit_all(dir, "lib", "2001-01-01T10:00:00Z");
    new_repo(dir, "outer");
    dir.write("outer/OUT.C", "int out;\r\n");
    commit_all(dir, "outer", "2010-01-01T10:00:00Z");
    must(git(dir, "outer", {"-c", "protocol.file.allow=always", "submodule", "add", "-q", dir.at("lib"), "lib/sub"}),
         "git submodule add");
    commit_all(dir, "outer", "2010-01-01T10:00:00Z");
    new_repo(dir, "outer/nested");
    dir.write("outer/nested/NIN.C", tag_1998 + "int nested;\r\n");
    commit_all(dir, "outer/nested", "2002-01-01T10:00:00Z");
    dir.write("outer/lib/sub/IN.C", tag_1998 + "int in;\r\n", utc(2020, 1, 1));
    dir.write("outer/nested/NIN.C", tag_1998 + "int nested;\r\n", utc(2020, 1, 1));
}

TEST(GitOperands, EachFileIsJudgedByItsOwnRepositoryWhateverTheOrder)
{
    test_dir dir;
    outer_with_inner(dir);
    const std::string out = "OUT.C: not up to date (01-Jan-2010)\n";
    const struct {
        std::vector<std::string> operands;
        int up_to_date;
    } rows[] = {
        {{"OUT.C", "lib/sub"}, 1},        {{"lib/sub", "OUT.C"}, 1},        {{"OUT.C", "lib/sub/IN.C"}, 1},
        {{"lib/sub/IN.C", "OUT.C"}, 1},   {{"OUT.C", "nested"}, 1},         {{"nested", "OUT.C"}, 1},
        {{"OUT.C", "nested/NIN.C"}, 1},   {{"nested/NIN.C", "OUT.C"}, 1},   {{"OUT.C", "lib/sub", "nested"}, 2},
        {{"OUT.C", "lib/sub", "nested/NIN.C", "lib/sub/IN.C"}, 2},
    };
    const auto before = tree_state(dir.at("outer"));
    for (const auto& row : rows) {
        std::string operands;
        for (const std::string& operand : row.operands)
            operands += " " + operand;
        SCOPED_TRACE(operands);
        std::vector<std::string> args = {"--check", "--git"};
        args.insert(args.end(), row.operands.begin(), row.operands.end());
        const run_result check = lmstamp_in(dir, "outer", args);
        EXPECT_EQ(check.status, 1) << check.err;
        EXPECT_EQ(check.out, out);
        EXPECT_EQ(check.err, "lmstamp: 1 not up to date, " + std::to_string(row.up_to_date) + " up to date, 0 failed\n");
    }
    // A stamp changes OUT.C alone, and a walk of the outer tree passes the submodule over.
    const run_result walk = lmstamp_in(dir, "outer", {"--check", "--git", "-r", "OUT.C", "lib"});
    EXPECT_EQ(walk.out, out);
    EXPECT_EQ(walk.err, "lmstamp: 1 not up to date, 0 up to date, 0 failed\n");
    const run_result all = lmstamp_in(dir, "outer", {"--all", "--git", "OUT.C", "lib/sub", "nested"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, "OUT.C: stamped 01-Jan-2010\n");
    std::string changes = state_changes(before, tree_state(dir.at("outer")));
    EXPECT_NE(changes.find("outer/OUT.C"), std::string::npos) << changes;
    EXPECT_EQ(changes.find("IN.C"), std::string::npos) << changes;
}

TEST(GitOperands, WhatIsHonouredOnPurposeStays)
{
    test_dir dir;
    new_repo(dir, "repo");
    dir.write("repo/A.C", "int a;\r\n");
    dir.write("repo/B.C", "int b;\r\n");
    commit_all(dir, "repo", "2003-03-03T10:00:00Z");
    dir.write("repo/LOCAL.C", "int local;\r\n", utc(2004, 4, 4));

    // core.excludesFile of the user's ~/.gitconfig: LOCAL.C is ignored.
    dir.mkdir("home");
    dir.write("home/.gitconfig", "[core]\n\texcludesFile = " + dir.at("home/ignore") + "\n");
    dir.write("home/ignore", "LOCAL.C\n");
    run_options home;
    home.env = {"HOME=" + dir.at("home"), "GIT_CONFIG_GLOBAL=" + dir.at("home/.gitconfig")};
    const run_result ignored = lmstamp_in(dir, "repo", {"--check", "--git", "."}, home);
    EXPECT_EQ(sorted_lines(ignored.out), (std::vector<std::string>{"./A.C: not up to date (03-Mar-2003)",
                                                                    "./B.C: not up to date (03-Mar-2003)"}));
    const run_result not_ignored = lmstamp_in(dir, "repo", {"--check", "--git", "LOCAL.C"});
    EXPECT_EQ(not_ignored.out, "LOCAL.C: not up to date (04-Apr-2004)\n");

    // GIT_DIR and GIT_WORK_TREE name the repository from outside it.
    run_options named;
    named.env = {"GIT_DIR=" + dir.at("repo/.git"), "GIT_WORK_TREE=" + dir.at("repo")};
    const run_result outside = lmstamp_in(dir, "", {"--check", "--git", "repo/A.C"}, named);
    EXPECT_EQ(outside.out, "repo/A.C: not up to date (03-Mar-2003)\n") << outside.err;

    // GIT_INDEX_FILE, as git sets it for a hook: B.C is staged with a change there.
    must(git(dir, "repo", {"read-tree", "HEAD"}, "", ""), "git read-tree");
    std::filesystem::copy_file(dir.at("repo/.git/index"), dir.at("repo/.git/other-index"));
    dir.write("repo/B.C", "int b, staged;\r\n", utc(2005, 5, 5));
    run_options index;
    index.env = {"GIT_INDEX_FILE=" + dir.at("repo/.git/other-index")};
    must(run_command({"git", "add", "B.C"}, dir.at("repo"), [&] {
             run_options o;
             o.env = git_environment(dir);
             o.env.push_back(index.env[0]);
             return o;
         }()),
         "git add");
    dir.write("repo/B.C", "int b;\r\n", utc(2005, 5, 5));  // the work tree as HEAD has it
    const run_result hook = lmstamp_in(dir, "repo", {"--check", "--git", "A.C", "B.C"}, index);
    EXPECT_EQ(sorted_lines(hook.out), (std::vector<std::string>{"A.C: not up to date (03-Mar-2003)",
                                                                 "B.C: not up to date (05-May-2005)"}))
        << hook.err;
    const run_result plain = lmstamp_in(dir, "repo", {"--check", "--git", "A.C", "B.C"});
    EXPECT_EQ(plain.out, "A.C: not up to date (03-Mar-2003)\nB.C: not up to date (03-Mar-2003)\n") << plain.err;
}

}  // namespace
