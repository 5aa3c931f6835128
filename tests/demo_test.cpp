// The demo tells the story in order, each step on a line of its own, followed by
// what the tool really prints for it; a status that is not part of the story ends it.
#include "flowed.h"
#include "harness.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

run_result demo(const test_dir& dir, const std::string& tool)
{
    return run_command({"sh", "-c",
                        "exec '" CMAKE_COMMAND "' -DLMSTAMP='" + tool + "' -DEXAMPLES='" SOURCE_DIR
                        "/examples' -DDEMO_DIR=demo -P '" SOURCE_DIR "/docs/demo.cmake' 2>&1"},
                       dir.path());
}

struct step {
    std::vector<std::string> args;
    std::string intro, shown;
};

// The steps of a demo's output: each begins with "$ lmstamp ARGS  # INTRO" after an
// empty line, and holds every line up to the next one.
std::vector<step> steps_of(const std::string& out)
{
    std::vector<step> steps;
    const std::string mark = "\n\n$ lmstamp";
    for (size_t at = out.find(mark); at != std::string::npos;) {
        const size_t line_end = out.find('\n', at + 2);
        const std::string line = out.substr(at + 4, line_end - at - 4);
        const size_t hash = line.find("  # ");
        step s;
        s.intro = hash == std::string::npos ? "" : line.substr(hash + 4);
        for (size_t w = line.find(' '); w < hash && w != std::string::npos; w = line.find(' ', w + 1)) {
            const size_t end = line.find(' ', w + 1);
            if (end > w + 1)
                s.args.push_back(line.substr(w + 1, end - w - 1));
        }
        at = out.find(mark, line_end);
        s.shown = out.substr(line_end + 1, (at == std::string::npos ? out.size() : at + 1) - line_end - 1);
        steps.push_back(s);
    }
    return steps;
}

// The names and bytes of the files under a directory, its subdirectories' too.
std::map<std::string, std::string> files_under(const std::string& root)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file()) {
            std::ifstream file(entry.path(), std::ios::binary);
            files[std::filesystem::relative(entry.path(), root)] =
                std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
    return files;
}

TEST(Demo, TellsTheStoryStepByStepWithWhatTheToolPrints)
{
    // The demo runs the tool through a wrapper that keeps a copy of the directory as
    // each step finds it; the step, run again on that copy, prints what it showed.
    test_dir dir;
    dir.mkdir("before");
    dir.write("tool", "#!/bin/sh\n"
                      "n=$(($(cat '" + dir.at("count") + "' 2>/dev/null || echo 0) + 1)); echo $n > '" +
                          dir.at("count") + "'\n"
                      "cp -a . '" + dir.at("before") + "'/$n || exit 125\n"
                      "exec '" LMSTAMP_BINARY "' \"$@\"\n");
    ASSERT_EQ(run_command({"chmod", "755", dir.at("tool")}, dir.path()).status, 0);
    const run_result run = demo(dir, dir.at("tool"));
    ASSERT_EQ(run.status, 0) << run.out;
    const std::vector<step> steps = steps_of(run.out);
    const std::vector<std::vector<std::string>> story = {
        {"--restore-times"}, {"--check"}, {"--diff"}, {}, {"--all"}, {"--check"},
        {"--all", "-r", "tree"}, {"--check", "-r", "repo"}, {"--check", "--git", "-r", "repo"}};
    ASSERT_EQ(steps.size(), story.size()) << run.out;
    EXPECT_EQ(files_under(dir.at("before/1")), files_under(SOURCE_DIR "/examples"))
        << "the demo begins with a copy of the sample collection";

    std::vector<int> statuses;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(run.out);
        EXPECT_EQ(steps[i].args, story[i]) << "step " << i + 1;
        EXPECT_GT(steps[i].intro.size(), 20u) << "step " << i + 1 << " says nothing of what it shows";
        run_options options;
        options.args = steps[i].args;
        const run_result same = run_lmstamp(dir.at("before/" + std::to_string(i + 1)), options);
        EXPECT_EQ(steps[i].shown, same.out + same.err) << "step " << i + 1;
        statuses.push_back(same.status);
    }
    // Some need a stamp at first, the classic run stamps one, and none is left at the
    // end; by their times a checkout's files need stamps, by git's dates they do not.
    EXPECT_EQ(statuses, (std::vector<int>{0, 1, 1, 0, 0, 0, 0, 1, 0}));
    EXPECT_NE(steps[2].shown.find("\n+++ b/"), std::string::npos) << "the diff shows what a stamp would change";
    EXPECT_NE(steps[3].shown.find("> Saving date tag\n"), std::string::npos);
    for (const char* deeper : {"tree/SRC/MAKEFILE: stamped ", "tree/DOCS/README.TXT: stamped "})
        EXPECT_NE(steps[6].shown.find(deeper), std::string::npos) << deeper << " in\n" << steps[6].shown;
    EXPECT_NE(steps[7].shown.find("repo/HELLO.C: not up to date ("), std::string::npos) << steps[7].shown;
    EXPECT_EQ(steps[8].shown, "lmstamp: 0 not up to date, 3 up to date, 0 failed\n");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--check", "--quiet"},
                                                 std::vector<std::string>{"--check", "--quiet", "-r", "tree"}}) {
        run_options check;
        check.args = args;
        const run_result left = run_lmstamp(dir.at("demo"), check);
        EXPECT_EQ(left.status, 0);
        EXPECT_EQ(left.out, "") << "still to stamp after the demo";
    }
}

// The demo runs in build/ of a clone of lmstamp: whatever git does or fails to do in
// the demo's repository, the repository around it is left as it was, even by a git
// whose init answers success and makes nothing.
TEST(Demo, InsideAGitRepositoryItLeavesThatRepositoryAlone)
{
    test_dir dir;
    const auto git = [&](const std::string& command) {
        run_options options;
        options.env = {"HOME=" + dir.path(), "GIT_CONFIG_NOSYSTEM=1", "GIT_AUTHOR_NAME=Test",
                       "GIT_AUTHOR_EMAIL=test@example.invalid", "GIT_COMMITTER_NAME=Test",
                       "GIT_COMMITTER_EMAIL=test@example.invalid"};
        return run_command({"sh", "-c", command}, dir.path(), options);
    };
    ASSERT_EQ(git("mkdir outer && cd outer && git init -q && echo one > F && git add F && git commit -q -m one && "
                  "echo two > F && echo new > G")
                  .status,
              0);
    const std::string head = git("git -C outer rev-parse HEAD").out;
    const std::string status = git("git -C outer status --porcelain --untracked-files=no").out;
    ASSERT_EQ(status, " M F\n");
    std::string real_git = git("command -v git").out;
    real_git.pop_back();
    dir.mkdir("bin");
    dir.write("bin/git", "#!/bin/sh\nfor a; do [ \"$a\" = init ] && exit 0; done\nexec '" + real_git + "' \"$@\"\n");
    ASSERT_EQ(run_command({"chmod", "755", dir.at("bin/git")}, dir.path()).status, 0);
    for (const std::string& path : {std::string(), dir.at("bin") + ":"}) {
        SCOPED_TRACE(path.empty() ? "git" : "a git whose init does nothing");
        run_options options;
        options.env = {"PATH=" + path + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin")};
        const run_result run =
            run_command({CMAKE_COMMAND, "-DLMSTAMP=" LMSTAMP_BINARY, "-DEXAMPLES=" SOURCE_DIR "/examples",
                         "-DDEMO_DIR=outer/build/demo", "-P", SOURCE_DIR "/docs/demo.cmake"},
                        dir.path(), options);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(git("git -C outer rev-parse HEAD").out, head);
        EXPECT_EQ(git("git -C outer status --porcelain --untracked-files=no").out, status);
        EXPECT_EQ(git("git -C outer diff --cached --name-only").out, "") << "nothing staged";
    }
}

// The README's numbered list of the demo's steps: "N. `lmstamp ARGS`: what it shows".
TEST(Demo, TheReadmeListsTheStepsInTheOrderTheDemoRunsThem)
{
    std::vector<std::vector<std::string>> listed;
    std::ifstream readme(SOURCE_DIR "/README.md");
    const std::regex item("^([0-9]+)\\. `lmstamp((?: [^`]+)?)`: .{10,}");
    for (std::string line; std::getline(readme, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, item))
            continue;
        EXPECT_EQ(std::stoul(m[1]), listed.size() + 1) << line;
        std::vector<std::string> args;
        std::istringstream words(m[2].str());
        for (std::string word; words >> word;)
            args.push_back(word);
        listed.push_back(args);
    }
    test_dir dir;
    const run_result run = demo(dir, LMSTAMP_BINARY);
    ASSERT_EQ(run.status, 0) << run.out;
    std::vector<std::vector<std::string>> ran;
    for (const step& s : steps_of(run.out))
        ran.push_back(s.args);
    EXPECT_EQ(listed, ran) << run.out;
}

TEST(Demo, WithoutGitItSaysTheGitStepsAreLeftOut)
{
    // A PATH without git, or with a git that cannot make a repository.
    test_dir dir;
    dir.mkdir("bin");
    dir.write("fake-git", "#!/bin/sh\necho 'fatal: cannot make it' >&2\nexit 128\n");
    ASSERT_EQ(run_command({"chmod", "755", dir.at("fake-git")}, dir.path()).status, 0);
    const struct {
        std::string git, says;
    } cases[] = {
        {"", "\n\n(git is not installed: the steps with --git are left out)\n"},
        {"fake-git", "\n\n(git could not make the repository, so the steps with --git are left out: fatal: cannot "
                     "make it)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        std::filesystem::remove(dir.at("bin/git"));
        if (!c.git.empty())
            std::filesystem::create_symlink(dir.at(c.git), dir.at("bin/git"));
        run_options options;
        options.env = {"PATH=" + dir.at("bin")};
        const run_result run =
            run_command({CMAKE_COMMAND, "-DLMSTAMP=" LMSTAMP_BINARY, "-DEXAMPLES=" SOURCE_DIR "/examples",
                         "-DDEMO_DIR=demo", "-P", SOURCE_DIR "/docs/demo.cmake"},
                        dir.path(), options);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(run.out.ends_with(c.says)) << run.out;
        EXPECT_EQ(steps_of(run.out).size(), 7u) << run.out;
    }
}

TEST(Demo, AStatusOutsideTheStoryEndsIt)
{
    test_dir dir;
    const struct {
        std::string script, stops_at;
    } cases[] = {
        {"exit 2", "'lmstamp --restore-times' ended with status 2"},
        {"exit 1", "'lmstamp --restore-times' ended with status 1"},
        // 1 from the first check is the story; from the last, a failure.
        {"case \"$1\" in --check) exit 1;; esac", "'lmstamp --check' ended with status 1"},
    };
    for (const auto& c : cases) {
        dir.write("tool", "#!/bin/sh\n" + c.script + "\n");
        ASSERT_EQ(run_command({"chmod", "755", dir.at("tool")}, dir.path()).status, 0);
        const run_result run = demo(dir, dir.at("tool"));
        EXPECT_NE(run.status, 0) << c.script;
        EXPECT_NE(flowed(run.out).find("The demo stops: " + c.stops_at), std::string::npos) << c.script << ":\n" << run.out;
        if (c.script.rfind("case", 0) == 0) {
            EXPECT_EQ(steps_of(run.out).size(), 6u) << run.out;
        }
    }
}

}  // namespace
