// --git against git itself, on histories built here as projects grow them: merges
// that keep either side, change both or bring a change of their own, an octopus
// merge, a revert, a rename, a cherry-pick, dates out of order, a shallow clone of
// a merged unrelated history and a repository with a submodule. For every file
// the check names the date `git log -1 -- PATH` names (run with the settings the
// tool pins), --all writes it, and the diff applied with patch -p1 gives the very
// bytes --all writes, of those files alone. Then a batch of dates larger than one
// run of git is asked, so that both sides of its flush are seen.
#include "fsport/git_run.h"
#include "tree_fixtures.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::string date_of(long long seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    std::tm fields{};
    gmtime_r(&t, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%d-%b-%Y", &fields);
    return text;
}

// What git says of a path: the author time and the commit of `git log -1`.
std::pair<long long, std::string> git_log_1(const test_dir& dir, const std::string& repo, const std::string& path)
{
    std::vector<std::string> args;
    for (int i = 1; git_fixed_arguments[i] != nullptr; ++i)
        args.push_back(git_fixed_arguments[i]);
    args.insert(args.end(), {"log", "-1", "--format=%at %H", "--", path});
    const run_result log = git(dir, repo, args);
    EXPECT_EQ(log.status, 0) << log.err;
    const std::size_t space = log.out.find(' ');
    if (space == std::string::npos)
        return {0, ""};
    return {std::stoll(log.out.substr(0, space)), log.out.substr(space + 1, log.out.size() - space - 2)};
}

std::vector<std::string> tracked_sources(const test_dir& dir, const std::string& repo)
{
    const run_result listed = git(dir, repo, {"ls-files", "-z"});
    std::vector<std::string> paths;
    for (std::size_t at = 0; at < listed.out.size();) {
        const std::size_t nul = listed.out.find('\0', at);
        const std::string path = listed.out.substr(at, nul - at);
        if (path.size() > 2 && path.compare(path.size() - 2, 2, ".C") == 0)
            paths.push_back(path);
        at = nul + 1;
    }
    return paths;
}

std::string tag_of(const std::string& date)
{
    return "/* +++Date last modified: " + date + " */\r\n\r\n";
}

std::vector<std::string> sorted(std::vector<std::string> lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

// What git says of the repository's files: the check's lines, and the failures
// of those whose commit is a shallow clone's boundary.
struct git_says {
    std::vector<std::string> needs, cannot;
    std::vector<std::pair<std::string, long long>> dated;
};

git_says what_git_says(const test_dir& dir, const std::string& repo)
{
    std::set<std::string> shallow;
    if (dir.exists(repo + "/.git/shallow"))
        for (const std::string& line : lines_of(dir.read(repo + "/.git/shallow")))
            shallow.insert(line);
    git_says says;
    for (const std::string& path : tracked_sources(dir, repo)) {
        const auto [time, commit] = git_log_1(dir, repo, path);
        if (shallow.count(commit) > 0) {
            says.cannot.push_back("lmstamp: cannot date './" + path +
                                  "': its last change lies beyond the history of this shallow clone");
        } else {
            says.needs.push_back("./" + path + ": not up to date (" + date_of(time) + ")");
            says.dated.emplace_back(path, time);
        }
    }
    return says;
}

// --all writes those dates, and the diff, applied with patch -p1, gives the very
// bytes it writes, and shows no file it leaves alone.
void stamped_as_git_says(const test_dir& dir, const std::string& repo, const git_says& says, const run_result& check)
{
    copy_tree(dir.at(repo), dir.at(repo + ".stamped"));
    copy_tree(dir.at(repo), dir.at(repo + ".patched"));
    const run_result all = lmstamp_in(dir, repo + ".stamped", {"--all", "--git", "-r", "."});
    EXPECT_EQ(all.status, says.cannot.empty() ? 0 : 1) << all.err;
    for (const auto& [path, time] : says.dated) {
        SCOPED_TRACE(path);
        const std::string stamped = dir.read(repo + ".stamped/" + path);
        EXPECT_EQ(stamped.substr(0, tag_of("").size() + 11), tag_of(date_of(time)));
        EXPECT_EQ(dir.mtime(repo + ".stamped/" + path).tv_sec, time - time % 2);
    }
    const run_result diff = lmstamp_in(dir, repo, {"--diff", "--git", "-r", "."});
    EXPECT_EQ(diff.status, check.status);
    EXPECT_EQ(diff.err, check.err);
    dir.write(repo + ".diff", diff.out);
    const run_result patch = run_command({"patch", "-p1", "--quiet", "--no-backup-if-mismatch", "-i",
                                          dir.at(repo + ".diff")},
                                         dir.at(repo + ".patched"));
    EXPECT_EQ(patch.status, 0) << patch.out << patch.err;
    const auto before = tree_bytes(dir.at(repo));
    const auto after = tree_bytes(dir.at(repo + ".stamped"));
    EXPECT_EQ(tree_bytes(dir.at(repo + ".patched")), after);
    std::vector<std::string> changed, shown;
    for (const auto& [path, bytes] : after)
        if (before.at(path) != bytes)
            changed.push_back("a/" + path);
    for (const diff_file& file : read_diff(diff.out).files)
        shown.push_back(file.old_label);
    EXPECT_EQ(sorted(shown), sorted(changed)) << "the diff shows what --all changes, and nothing else";
}

// The whole comparison for the repository `repo` of the test's directory, whose
// tracked files carry no tag.
void agrees_with_git(const test_dir& dir, const std::string& repo)
{
    const git_says says = what_git_says(dir, repo);
    ASSERT_FALSE(says.needs.empty());
    const run_result check = lmstamp_in(dir, repo, {"--check", "--git", "-r", "."});
    EXPECT_EQ(check.status, says.cannot.empty() ? 1 : 2) << check.err;
    EXPECT_EQ(sorted(lines_of(check.out)), sorted(says.needs));
    std::vector<std::string> said = lines_of(check.err);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(), "lmstamp: " + std::to_string(says.needs.size()) + " not up to date, 0 up to date, " +
                               std::to_string(says.cannot.size()) + " failed");
    said.pop_back();
    EXPECT_EQ(sorted(said), sorted(says.cannot));
    stamped_as_git_says(dir, repo, says, check);
}

// Merges that keep the side's text, the main line's, a new one, one of the merge's
// own; a change made alike on both sides; a side merged and thrown away.
void merges(const test_dir& dir)
{
    const repo_builder b{dir, "repo"};
    b.init();
    for (const char* name : {"KEPT_SIDE.C", "KEPT_MAIN.C", "BOTH.C", "EVIL.C", "ALIKE.C", "ALONE.C", "deep/DIR.C"})
        b.write(name, std::string(name) + " at first\n");
    b.commit("2010-01-01T10:00:00Z");
    b.run({"checkout", "-q", "-b", "side"});
    for (const char* name : {"KEPT_SIDE.C", "BOTH.C", "deep/DIR.C"})
        b.write(name, std::string(name) + " on the side\n");
    b.write("ALIKE.C", "alike\n");
    b.commit("2011-01-01T10:00:00Z");
    b.run({"checkout", "-q", "main"});
    for (const char* name : {"KEPT_SIDE.C", "KEPT_MAIN.C", "BOTH.C"})
        b.write(name, std::string(name) + " on the main line\n");
    b.write("ALIKE.C", "alike\n");
    b.commit("2012-01-01T10:00:00Z");
    b.merge({"side"}, {{"KEPT_SIDE.C", "KEPT_SIDE.C on the side\n"}, {"KEPT_MAIN.C", "KEPT_MAIN.C on the main line\n"},
                       {"BOTH.C", "both\n"}, {"EVIL.C", "made in the merge\n"}},
            "2014-01-01T10:00:00Z");
    b.run({"checkout", "-q", "-b", "dropped"});
    b.write("ALONE.C", "a change the merge drops\n");
    b.commit("2015-01-01T10:00:00Z");
    b.run({"checkout", "-q", "main"});
    b.merge({"dropped"}, {}, "2016-01-01T10:00:00Z", "", {"-s", "ours"});
}

// Three branches merged at once, two of them with the same change.
void octopus(const test_dir& dir)
{
    const repo_builder b{dir, "repo"};
    b.init();
    for (const char* name : {"A.C", "B.C", "C.C", "D.C", "E.C"})
        b.write(name, std::string(name) + "\n");
    b.commit("2010-01-01T10:00:00Z");
    const char* const branches[][3] = {{"one", "A.C", "2011-01-01T10:00:00Z"},
                                       {"two", "B.C", "2012-01-01T10:00:00Z"},
                                       {"three", "C.C", "2013-01-01T10:00:00Z"}};
    for (const auto& branch : branches) {
        b.run({"checkout", "-q", "-b", branch[0], "main"});
        b.write(branch[1], "changed on " + std::string(branch[0]) + "\n");
        if (std::string(branch[0]) != "one")
            b.write("D.C", "alike on two branches\n");
        b.commit(branch[2]);
    }
    b.run({"checkout", "-q", "main"});
    b.write("E.C", "on the main line\n");
    b.commit("2009-06-01T10:00:00Z", "2014-01-01T10:00:00Z");
    b.merge({"one", "two", "three"}, {}, "2015-01-01T10:00:00Z");
}

// A change reverted, a file renamed (a change of the new path), a change picked
// from a branch with a date of its own and the branch merged after it.
void revert_rename_pick(const test_dir& dir)
{
    const repo_builder b{dir, "repo"};
    b.init();
    b.write("BACK.C", "first\n");
    b.write("OLD.C", "renamed later\n");
    b.write("PICK.C", "picked later\n");
    b.commit("2010-01-01T10:00:00Z");
    b.write("BACK.C", "second\n");
    b.commit("2011-01-01T10:00:00Z");
    b.run({"revert", "--no-edit", "HEAD"}, "2012-01-01T10:00:00Z");
    b.run({"mv", "OLD.C", "NEW.C"});
    b.commit("2013-01-01T10:00:00Z");
    b.run({"checkout", "-q", "-b", "topic"});
    b.write("PICK.C", "picked\n");
    b.commit("2014-01-01T10:00:00Z");
    b.run({"checkout", "-q", "main"});
    b.run({"cherry-pick", "topic"}, "2015-01-01T10:00:00Z");
    b.run({"commit", "-q", "--amend", "--no-edit", "--date=2015-06-01T10:00:00Z"}, "2015-06-01T10:00:00Z");
    b.merge({"topic"}, {}, "2016-01-01T10:00:00Z");
}

// Author and committer dates that run backwards and cross, around a merge.
void dates_out_of_order(const test_dir& dir)
{
    const repo_builder b{dir, "repo"};
    b.init();
    for (const char* name : {"X.C", "Y.C", "Z.C", "W.C"})
        b.write(name, std::string(name) + "\n");
    b.commit("2020-01-01T10:00:00Z", "2001-01-01T10:00:00Z");
    b.run({"checkout", "-q", "-b", "side"});
    b.write("X.C", "side\n");
    b.commit("1995-01-01T10:00:00Z", "2040-01-01T10:00:00Z");
    b.write("W.C", "side, later\n");
    b.commit("1994-01-01T10:00:00Z", "2041-01-01T10:00:00Z");
    b.run({"checkout", "-q", "main"});
    b.write("Y.C", "main\n");
    b.write("W.C", "main\n");
    b.commit("2025-01-01T10:00:00Z", "2000-01-01T10:00:00Z");
    b.merge({"side"}, {{"W.C", "main\n"}}, "1990-01-01T10:00:00Z", "1991-01-01T10:00:00Z");
    b.write("Z.C", "after the merge\n");
    b.commit("2010-01-01T10:00:00Z", "2035-01-01T10:00:00Z");
}

// A history merged in from another root, cloned three commits deep: that root is
// within the clone, no boundary of it, and dates its file; what lies behind the
// main line's boundary cannot be dated.
void shallow_unrelated(const test_dir& dir)
{
    const repo_builder b{dir, "origin"};
    b.init();
    b.write("OLD.C", "old\n");
    b.write("MAIN.C", "main 1\n");
    b.commit("2001-01-01T10:00:00Z");
    for (const char* when : {"2002-01-01T10:00:00Z", "2003-01-01T10:00:00Z"}) {
        b.write("MAIN.C", std::string("main ") + when + "\n");
        b.write("MID.C", std::string("mid ") + when + "\n");
        b.commit(when);
    }
    b.run({"checkout", "-q", "--orphan", "lib"});
    b.run({"rm", "-q", "-r", "-f", "."});
    b.write("LIB.C", "lib\n");
    b.commit("2016-06-06T10:00:00Z");
    b.run({"checkout", "-q", "main"});
    b.merge({"lib"}, {{"MAIN.C", "main, changed in the merge\n"}}, "2018-01-01T10:00:00Z", "",
            {"--allow-unrelated-histories"});
    const run_result clone = git(dir, "", {"clone", "-q", "--depth", "3", "file://" + dir.at("origin"), "repo"});
    ASSERT_EQ(clone.status, 0) << clone.err;
    ASSERT_TRUE(dir.exists("repo/.git/shallow"));
    const std::string lib_root = git(dir, "origin", {"rev-parse", "lib"}).out;
    ASSERT_EQ(dir.read("repo/.git/shallow").find(lib_root), std::string::npos) << "the root is no boundary";
}

// A repository whose walk passes over its submodule.
void with_submodule(const test_dir& dir)
{
    const repo_builder lib{dir, "lib"};
    lib.init();
    lib.write("IN.C", "inner\n");
    lib.commit("2005-01-01T10:00:00Z");
    const repo_builder b{dir, "repo"};
    b.init();
    b.write("OUT.C", "outer\n");
    b.write("sub/MORE.C", "more\n");
    b.commit("2006-01-01T10:00:00Z");
    b.run({"-c", "protocol.file.allow=always", "submodule", "add", "-q", dir.at("lib"), "sub/lib"});
    b.write("OUT.C", "outer, with its submodule\n");
    b.commit("2007-01-01T10:00:00Z");
}

TEST(GitHistory, EveryFileIsDatedAsGitLogSaysAndStampedSoAndItsDiffIsTheStamp)
{
    const struct {
        const char* what;
        std::function<void(const test_dir&)> build;
    } histories[] = {
        {"merges", merges},
        {"an octopus merge", octopus},
        {"a revert, a rename, a cherry-pick", revert_rename_pick},
        {"dates out of order", dates_out_of_order},
        {"a shallow clone of a merged unrelated history", shallow_unrelated},
        {"a submodule", with_submodule},
    };
    for (const auto& history : histories) {
        SCOPED_TRACE(history.what);
        test_dir dir;
        history.build(dir);
        agrees_with_git(dir, "repo");
    }
}

TEST(GitHistory, TheHistoryMakesTheDatesNotTheNewestCommitThatListsAFile)
{
    // The case of a merge that keeps the side's text: the newest commit that changed
    // the file (on the main line) is not the one git names.
    test_dir dir;
    merges(dir);
    const run_result check = lmstamp_in(dir, "repo", {"--check", "--git", "KEPT_SIDE.C", "ALONE.C", "ALIKE.C"});
    EXPECT_EQ(check.out, "KEPT_SIDE.C: not up to date (01-Jan-2011)\nALONE.C: not up to date (01-Jan-2010)\n"
                         "ALIKE.C: not up to date (01-Jan-2012)\n");
}

// More files to date than one batch holds: the first batch is told of its files
// before git has said the whole history (they all changed since the root), and
// the second reads again what git said, with no more runs of git.
TEST(GitHistory, MoreFilesThanOneBatchAreEachDatedByTheirOwnCommit)
{
    const int batch = 16384, more = 700;
    test_dir dir;
    const repo_builder b{dir, "repo"};
    b.init();
    dir.mkdir("repo/A");
    dir.mkdir("repo/B");
    const auto name = [](const char* where, int i) { return std::string(where) + "/F" + std::to_string(i) + ".C"; };
    for (int i = 0; i < batch; ++i)
        dir.write("repo/" + name("A", i), "int f;\n");
    for (int i = 0; i < more; ++i)
        dir.write("repo/" + name("B", i), "int f;\n");
    b.commit("2001-01-01T10:00:00Z");
    for (int i = 0; i < batch; i += 3)
        dir.write("repo/" + name("A", i), "int f, 2002;\n");
    for (int i = 0; i < more; i += 2)
        dir.write("repo/" + name("B", i), "int f, 2002;\n");
    b.commit("2002-02-02T10:00:00Z");
    for (int i = 0; i < batch; ++i)
        if (i % 3 != 0)
            dir.write("repo/" + name("A", i), "int f, 2003;\n");
    b.commit("2003-03-03T10:00:00Z");
    std::vector<std::string> first, second;
    for (int i = 0; i < batch; ++i)
        first.push_back(name("A", i) + ": not up to date (" + (i % 3 == 0 ? "02-Feb-2002" : "03-Mar-2003") + ")");
    for (int i = 0; i < more; ++i)
        second.push_back(name("B", i) + ": not up to date (" + (i % 2 == 0 ? "02-Feb-2002" : "01-Jan-2001") + ")");

    const std::string log = dir.at("trace.log");
    run_options traced;
    traced.wrapper = {"strace", "-f", "-qq", "-s", "64", "-e", "trace=execve", "-e", "status=successful", "-o", log};
    const run_result check = lmstamp_in(dir, "repo", {"--check", "--git", "-r", "A", "B"}, traced);
    EXPECT_EQ(check.status, 1) << check.err;
    EXPECT_EQ(check.err, "lmstamp: " + std::to_string(batch + more) + " not up to date, 0 up to date, 0 failed\n");
    const std::vector<std::string> said = lines_of(check.out);
    ASSERT_EQ(said.size(), first.size() + second.size());
    EXPECT_EQ(sorted(std::vector<std::string>(said.begin(), said.begin() + batch)), sorted(first));
    EXPECT_EQ(sorted(std::vector<std::string>(said.begin() + batch, said.end())), sorted(second));
    int rev_lists = 0, diff_trees = 0;
    for (const std::string& line : lines_of(dir.read("trace.log"))) {
        rev_lists += line.find("\"rev-list\"") != std::string::npos;
        diff_trees += line.find("\"diff-tree\"") != std::string::npos;
    }
    EXPECT_EQ(rev_lists, 1);
    EXPECT_EQ(diff_trees, 1);
}

}  // namespace
