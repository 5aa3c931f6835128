// What git says of a repository made in the test: the top and the shallow flag,
// the state of each kind of file, the dates of last changes, and the errors of
// a directory outside a work tree, of a missing git and of a refused repository.
#include "fsport/git_dates.h"
#include "harness.h"

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// git in the tests reads no configuration of the machine's or the user's.
class quiet_git : public ::testing::Environment {
public:
    // GoogleTest calls this once before the first test runs, so each test and each git() call can
    // count on these variables being set.
    void SetUp() override
    {
        home_ = std::make_unique<test_dir>();
        setenv("HOME", home_->path().c_str(), 1);
        setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
        // Inherited values, as when the tests run from a git hook, would override git's search
        // from the current directory and point every command at one outside repository.
        for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"})
            unsetenv(name);
    }

private:
    // Held by pointer because the environment object is built during static initialisation, while
    // the directory is made only in SetUp.
    std::unique_ptr<test_dir> home_;
};
// The variable exists so that its initialiser registers the environment before main runs.
// GoogleTest takes ownership of the object, so nothing here may delete it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new quiet_git);

// Runs one git command in `dir` and fails the test if its status is not 0. `when` becomes both the
// author and the committer date, so a commit's date is known exactly whichever of the two is read.
void git(const std::string& dir, std::vector<std::string> args, const std::string& when = "2001-02-03T04:05:06Z")
{
    args.insert(args.begin(), "git");
    run_options options;
    // getenv returns null for an unset name, which must not be appended to a string;
    // quiet_git::SetUp has set all three before any test gets here.
    for (const char* name : {"HOME", "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_GLOBAL"})
        options.env.push_back(std::string(name) + "=" + std::getenv(name));
    options.env.push_back("GIT_AUTHOR_DATE=" + when);
    options.env.push_back("GIT_COMMITTER_DATE=" + when);
    // With the global configuration empty, git has no configured identity to commit under, so the
    // name and address come from the environment.
    options.env.push_back("GIT_AUTHOR_NAME=a");
    options.env.push_back("GIT_AUTHOR_EMAIL=a@example.org");
    options.env.push_back("GIT_COMMITTER_NAME=a");
    options.env.push_back("GIT_COMMITTER_EMAIL=a@example.org");
    const run_result run = run_command(args, dir, options);
    // ASSERT_EQ needs a function returning void and leaves only this one: after a failed command
    // the calling test still goes on to its next line.
    ASSERT_EQ(run.status, 0) << args[1] << ": " << run.err;
}

// Stages everything, deletions included, and commits it with `when` as both date and message.
// --allow-empty keeps the commit from failing when nothing has changed.
void commit_all(const std::string& dir, const std::string& when)
{
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "--allow-empty", "-m", when}, when);
}

git_place place_of(const std::string& directory)
{
    git_place place{};
    git_error error{};
    // EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT. A
    // failure is recorded and the caller still receives `place`.
    EXPECT_EQ(git_find_place(directory.c_str(), &place, &error), 0) << error.message;
    return place;
}

TEST(Git, APlaceKnowsItsTopItsPrefixAndItsWorkTree)
{
    test_dir dir;
    dir.mkdir("repo");
    git(dir.at("repo"), {"init", "-q"});
    std::filesystem::create_directories(dir.at("repo/src/sub dir"));
    dir.write("repo/src/sub dir/A.C", "a\n");
    commit_all(dir.at("repo"), "2001-02-03T04:05:06Z");

    const git_place top = place_of(dir.at("repo"));
    EXPECT_STREQ(top.prefix, "");
    EXPECT_FALSE(top.shallow);
    const git_place sub = place_of(dir.at("repo/src/sub dir"));
    EXPECT_STREQ(sub.prefix, "src/sub dir/");
    // Compares the directories themselves and not their spelling, so a symbolic link in the
    // temporary path does not matter.
    EXPECT_TRUE(std::filesystem::equivalent(sub.top, dir.at("repo"))) << sub.top;
    EXPECT_TRUE(git_same_work_tree(top, sub));

    dir.mkdir("other");
    git(dir.at("other"), {"init", "-q"});
    EXPECT_FALSE(git_same_work_tree(top, place_of(dir.at("other"))));

    char path[64];
    // The leading "./" is dropped and the prefix put in front: 12 characters of "src/sub dir/" and
    // 3 of "A.C" make 15, the terminating null not counted.
    EXPECT_EQ(git_path_from_top(sub, "./A.C", path, sizeof path), 15);
    EXPECT_STREQ(path, "src/sub dir/A.C");
}

TEST(Git, ErrorsCarryWhatGitSaidOrWhyItDidNotRun)
{
    test_dir dir;
    git_place place{};
    git_error error{};
    // git searches upwards through the parents, so this holds only while the test directory itself
    // lies outside any repository.
    EXPECT_EQ(git_find_place(dir.path().c_str(), &place, &error), -1);
    EXPECT_EQ(std::string(error.message).rfind("fatal: not a git repository", 0), 0u) << error.message;

    dir.mkdir("repo");
    git(dir.at("repo"), {"init", "-q"});
    // Inside .git a repository is found but no work tree, so this is a different failure from the
    // one above, with a message that lacks git's "fatal: ".
    EXPECT_EQ(git_find_place(dir.at("repo/.git").c_str(), &place, &error), -1);
    EXPECT_STREQ(error.message, "not in a git work tree");
}

TEST(Git, ARepositoryOfAnotherUsersIsRefusedByGitItself)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a repository of another user's needs root to make";
    test_dir dir;
    dir.mkdir("repo");
    git(dir.at("repo"), {"init", "-q"});
    // Only the top directory changes hands, which is enough for git's ownership check. A
    // safe.directory entry in the user's configuration could lift the refusal, but quiet_git keeps
    // that from being read.
    ASSERT_EQ(chown(dir.at("repo").c_str(), 65534, 65534), 0);
    git_place place{};
    git_error error{};
    EXPECT_EQ(git_find_place(dir.at("repo").c_str(), &place, &error), -1);
    EXPECT_EQ(std::string(error.message).rfind("fatal: detected dubious ownership in repository", 0), 0u)
        << error.message;
}

TEST(Git, WithoutGitTheErrorSaysSo)
{
    test_dir dir;
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    const std::string saved = std::getenv("PATH");
    setenv("PATH", dir.path().c_str(), 1);
    git_place place{};
    git_error error{};
    const int result = git_find_place(dir.path().c_str(), &place, &error);
    // Put back before the checks, since later tests in the same process need to find git again.
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(result, -1);
    EXPECT_STREQ(error.message, "cannot run git: No such file or directory");
}

TEST(Git, EachFileIsToldByItsState)
{
    test_dir dir;
    dir.mkdir("repo");
    const std::string repo = dir.at("repo");
    git(repo, {"init", "-q"});
    for (const char* sub : {"src", "build", "new", "src/OBJ"})
        dir.mkdir("repo/" + std::string(sub));
    // A pattern whose only slash is at its end matches directories at any depth, so "OBJ/" also
    // covers src/OBJ.
    dir.write("repo/.gitignore", "*.O\nbuild/\nOBJ/\n");
    for (const char* name : {"CLEAN.C", "src/CLEAN.H", "WORK.C", "INDEX.C", "BOTH.C", "TOUCHED.C", "src/KEPT.O"})
        dir.write("repo/" + std::string(name), std::string(name) + "\n");
    git(repo, {"add", "-A"});
    git(repo, {"add", "-f", "src/KEPT.O"});  // tracked, though the pattern would ignore it
    git(repo, {"commit", "-q", "-m", "one"});
    dir.write("repo/WORK.C", "changed in the work tree\n");
    dir.write("repo/INDEX.C", "changed in the index\n");
    git(repo, {"add", "INDEX.C"});
    // Staged once and then written again, BOTH.C differs between commit and index and again
    // between index and work tree; the two changes must still give one state.
    dir.write("repo/BOTH.C", "staged\n");
    git(repo, {"add", "BOTH.C"});
    dir.write("repo/BOTH.C", "and changed again\n");
    dir.write("repo/STAGED.C", "new, in the index\n");
    git(repo, {"add", "STAGED.C"});
    dir.write("repo/UNTRACKED.C", "u\n");
    // By default git status names an untracked directory alone, as "new/", without the files in
    // it; the file beneath must come out untracked all the same.
    dir.write("repo/new/DEEP.C", "beneath an untracked directory\n");
    dir.write("repo/src/X.O", "ignored by a pattern\n");
    dir.write("repo/build/OUT.C", "beneath an ignored directory\n");
    dir.write("repo/src/OBJ/A.C", "beneath an ignored directory further down\n");
    // Same text, new time: a status that may write would refresh the index here.
    const timespec later[2] = {{0, UTIME_OMIT}, {utc(2030, 1, 1), 0}};
    // UTIME_OMIT leaves the access time alone and only the modification time moves. The time
    // recorded in the index no longer matches, so git has to compare contents to find the file
    // clean.
    ASSERT_EQ(utimensat(AT_FDCWD, dir.at("repo/TOUCHED.C").c_str(), later, 0), 0);
    struct stat index_before;
    ASSERT_EQ(stat(dir.at("repo/.git/index").c_str(), &index_before), 0);
    // Taken after the last git command of the setup, because a later "add" or "commit" would
    // itself rewrite the index.
    const std::string index_bytes = dir.read("repo/.git/index");

    git_repo loaded;
    git_error error{};
    // Loaded from src, yet the paths in the rows below are all counted from the top of the
    // repository.
    ASSERT_EQ(git_load(&loaded, place_of(dir.at("repo/src")), &error), 0) << error.message;
    struct row {
        const char* path;
        git_state state;
    } rows[] = {
        {"CLEAN.C", git_state::clean},           {"src/CLEAN.H", git_state::clean},
        {"TOUCHED.C", git_state::clean},         {"src/KEPT.O", git_state::clean},
        {"WORK.C", git_state::changed},          {"INDEX.C", git_state::changed},
        {"BOTH.C", git_state::changed},          {"STAGED.C", git_state::changed},
        {"UNTRACKED.C", git_state::untracked},   {"new/DEEP.C", git_state::untracked},
        {".gitignore", git_state::clean},        {"src/X.O", git_state::ignored},
        {"build/OUT.C", git_state::ignored},     {"src/OBJ/A.C", git_state::ignored},
    };
    for (const row& r : rows)
        EXPECT_EQ(git_state_of(loaded, r.path), r.state) << r.path;

    struct stat index_after;
    ASSERT_EQ(stat(dir.at("repo/.git/index").c_str(), &index_after), 0);
    // The time shows a rewrite that left the same bytes, and the comparison of bytes shows a
    // change too quick for the clock to tell apart.
    EXPECT_EQ(index_after.st_mtim.tv_sec, index_before.st_mtim.tv_sec);
    EXPECT_EQ(index_after.st_mtim.tv_nsec, index_before.st_mtim.tv_nsec);
    EXPECT_EQ(dir.read("repo/.git/index"), index_bytes) << "the index is as it was";
    EXPECT_FALSE(dir.exists("repo/.git/index.lock"));
}

TEST(Git, FilesBeneathASubmoduleAreAnotherRepositorys)
{
    test_dir dir;
    for (const char* name : {"inner", "outer"}) {
        dir.mkdir(name);
        git(dir.at(name), {"init", "-q"});
    }
    dir.write("inner/IN.C", "inner\n");
    commit_all(dir.at("inner"), "2001-02-03T04:05:06Z");
    dir.write("outer/OUT.C", "outer\n");
    // git by default refuses the file protocol when it clones a submodule. The -c setting stands
    // before the subcommand and holds for this one command.
    git(dir.at("outer"), {"-c", "protocol.file.allow=always", "submodule", "add", "-q", dir.at("inner"), "lib/inner"});
    commit_all(dir.at("outer"), "2002-02-03T04:05:06Z");

    git_repo loaded;
    git_error error{};
    ASSERT_EQ(git_load(&loaded, place_of(dir.at("outer")), &error), 0) << error.message;
    EXPECT_EQ(git_state_of(loaded, "OUT.C"), git_state::clean);
    EXPECT_EQ(git_state_of(loaded, "lib/inner/IN.C"), git_state::elsewhere);
    // The path shares the 9 characters "lib/inner" with the submodule, but an "X" follows where a
    // slash would have to be. No such file exists, and a path that nothing names comes out clean.
    EXPECT_EQ(git_state_of(loaded, "lib/innerX.C"), git_state::clean) << "a prefix of a name is no directory";

    // A submodule with a change of its own is named by the status too.
    dir.write("outer/lib/inner/IN.C", "changed\n");
    // Loads into the same object again, so the second result has to replace the first.
    ASSERT_EQ(git_load(&loaded, place_of(dir.at("outer")), &error), 0) << error.message;
    EXPECT_EQ(git_state_of(loaded, "lib/inner/IN.C"), git_state::elsewhere);
}

// A history: three commits on the main line, a side branch merged, and a merge
// that changes a file of its own.
void history(const test_dir& dir)
{
    dir.mkdir("repo");
    const std::string repo = dir.at("repo");
    // The branch is named outright because the checkout further down asks for "main", whatever
    // git's default is.
    git(repo, {"init", "-q", "-b", "main"});
    dir.write("repo/OLD.C", "old\n");
    dir.write("repo/MID.C", "mid\n");
    dir.write("repo/NEW.C", "new\n");
    // Taken as a pattern, this name would match the other .C files too, so a date of 1990 for it
    // shows that it was read literally.
    dir.write("repo/*.C", "a star in the name\n");
    dir.write("repo/N\nL.TXT", "a newline in the name\n");
    commit_all(repo, "1990-01-01T00:00:00Z");
    dir.write("repo/MID.C", "mid 2\n");
    dir.write("repo/NEW.C", "new 2\n");
    commit_all(repo, "1995-06-15T12:00:00Z");
    git(repo, {"checkout", "-q", "-b", "side"});
    dir.write("repo/SIDE.C", "side\n");
    commit_all(repo, "1996-01-01T00:00:00Z");
    git(repo, {"checkout", "-q", "main"});
    dir.write("repo/NEW.C", "new 3\n");
    commit_all(repo, "1997-01-01T00:00:00Z");
    // Both branches have commits of their own, so this is a true merge, and no file was changed on
    // both, so there is no conflict. --no-commit leaves it open for EVIL.C to be added.
    git(repo, {"merge", "-q", "--no-commit", "side"}, "1998-01-01T00:00:00Z");
    dir.write("repo/EVIL.C", "made in the merge\n");
    git(repo, {"add", "EVIL.C"});
    git(repo, {"commit", "-q", "-m", "merge"}, "1998-01-01T00:00:00Z");
}

TEST(Git, DatesAreThoseOfTheLastCommitThatChangedEachFile)
{
    test_dir dir;
    history(dir);
    git_repo loaded;
    git_error error{};
    ASSERT_EQ(git_load(&loaded, place_of(dir.at("repo")), &error), 0) << error.message;
    struct row {
        const char* path;
        git_dating how;
        time_t time;
    } rows[] = {
        {"OLD.C", git_dating::dated, utc(1990, 1, 1, 0)},
        {"MID.C", git_dating::dated, utc(1995, 6, 15, 12)},
        {"NEW.C", git_dating::dated, utc(1997, 1, 1, 0)},
        {"SIDE.C", git_dating::dated, utc(1996, 1, 1, 0)},
        {"EVIL.C", git_dating::dated, utc(1998, 1, 1, 0)},
        {"*.C", git_dating::dated, utc(1990, 1, 1, 0)},
        {"N\nL.TXT", git_dating::dated, utc(1990, 1, 1, 0)},
        {"NEVER.C", git_dating::not_found, 0},
        {"MID.C", git_dating::dated, utc(1995, 6, 15, 12)},  // asked twice
    };
    // The answers come back in the order of the paths, dates[i] for paths[i], so `dates` must have
    // at least as many elements.
    std::vector<const char*> paths;
    for (const row& r : rows)
        paths.push_back(r.path);
    std::vector<git_date> dates(paths.size());
    ASSERT_EQ(git_last_changes(loaded, paths.data(), static_cast<int>(paths.size()), dates.data(), &error), 0)
        << error.message;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(dates[i].how, rows[i].how) << rows[i].path;
        if (rows[i].how == git_dating::dated) {
            EXPECT_EQ(dates[i].time, rows[i].time) << rows[i].path;
        }
    }
    // An empty batch succeeds, and null pointers are accepted with it.
    EXPECT_EQ(git_last_changes(loaded, nullptr, 0, nullptr, &error), 0);
}

TEST(Git, AShallowCloneCannotDateWhatLiesBeyondItsBoundary)
{
    test_dir dir;
    history(dir);
    git(dir.path(), {"clone", "-q", "--depth", "2", "file://" + dir.at("repo"), "shallow"});
    const git_place place = place_of(dir.at("shallow"));
    EXPECT_TRUE(place.shallow);
    git_repo loaded;
    git_error error{};
    ASSERT_EQ(git_load(&loaded, place, &error), 0) << error.message;
    // The state needs only the commit, the index and the work tree, so the missing history does
    // not affect it.
    EXPECT_EQ(git_state_of(loaded, "OLD.C"), git_state::clean);
    // Depth 2 holds the merge and its two parents; the parents are the boundary.
    const char* paths[] = {"EVIL.C", "OLD.C", "SIDE.C"};
    git_date dates[3];
    ASSERT_EQ(git_last_changes(loaded, paths, 3, dates, &error), 0) << error.message;
    EXPECT_EQ(dates[0].how, git_dating::dated);
    EXPECT_EQ(dates[0].time, utc(1998, 1, 1, 0));
    EXPECT_EQ(dates[1].how, git_dating::beyond_boundary);
    // SIDE.C did change in the boundary commit of 1996, but without its parent that commit appears
    // to add every file it holds, OLD.C included.
    EXPECT_EQ(dates[2].how, git_dating::beyond_boundary) << "the boundary's own list says nothing of its changes";
}

// What diff-tree says past the bound kept for the next batch: each batch asks git
// again from where what is kept ends, and a batch whose paths are named early
// stops it there.
TEST(Git, DatesPastWhatIsKeptAreAskedOfGitAgain)
{
    test_dir dir;
    dir.mkdir("repo");
    const std::string repo = dir.at("repo");
    git(repo, {"init", "-q"});
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("F" + std::to_string(i) + ".C");
        dir.write("repo/" + names.back(), "first\n");
    }
    dir.write("repo/ROOT.C", "never changed\n");
    commit_all(repo, "1990-01-01T00:00:00Z");
    for (int i = 0; i < 40; ++i) {
        dir.write("repo/" + names[static_cast<std::size_t>(i)], "changed\n");
        // Commit i changes only F<i>.C, so each file has a year of its own: F0.C 1991, F39.C 2030.
        // ROOT.C keeps 1990.
        commit_all(repo, std::to_string(1991 + i) + "-01-01T00:00:00Z");
    }
    // ROOT.C comes first, so F<i>.C is at all[i + 1]. The pointers lead into `names`, which must
    // not change from here on.
    std::vector<const char*> all = {"ROOT.C"}, recent = {"F39.C"};
    for (const std::string& name : names)
        all.push_back(name.c_str());
    git_error error{};
    git_repo whole, cut;
    ASSERT_EQ(git_load(&whole, place_of(repo), &error), 0) << error.message;
    ASSERT_EQ(git_load(&cut, place_of(repo), &error), 0) << error.message;
    git_expect_dates(cut, 300);  // a few lines of diff-tree's output
    std::vector<git_date> expected(all.size()), dates(all.size());
    ASSERT_EQ(git_last_changes(whole, all.data(), static_cast<int>(all.size()), expected.data(), &error), 0)
        << error.message;
    // Two answers are held against known dates, so that `whole` and `cut` cannot pass merely by
    // agreeing on a wrong one.
    EXPECT_EQ(expected[0].time, utc(1990, 1, 1, 0));
    EXPECT_EQ(expected[1].time, utc(1991, 1, 1, 0));
    // Later rounds start from whatever the round before left kept in `cut`, and the answers must
    // not depend on it.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        git_date first{};
        // The newest commit already names F39.C, so this batch can end early. The next one
        // includes ROOT.C and has to reach back to the oldest commit.
        ASSERT_EQ(git_last_changes(cut, recent.data(), 1, &first, &error), 0) << error.message;
        EXPECT_EQ(first.how, git_dating::dated);
        EXPECT_EQ(first.time, utc(2030, 1, 1, 0));
        ASSERT_EQ(git_last_changes(cut, all.data(), static_cast<int>(all.size()), dates.data(), &error), 0)
            << error.message;
        for (std::size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(dates[i].how, git_dating::dated) << all[i];
            EXPECT_EQ(dates[i].time, expected[i].time) << all[i];
        }
    }
}

}  // namespace
