// The README's snippets as written: its pre-commit configurations run with
// pre-commit in a repository made here, its CI lines on a fresh clone, and the
// hooks the repository defines on a fresh clone of a stamped repository.
#include "harness.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The README's fenced blocks of a language that hold `mark`.
std::vector<std::string> readme_blocks(const std::string& language, const std::string& mark)
{
    std::ifstream file(SOURCE_DIR "/README.md");
    std::vector<std::string> blocks;
    std::string line, block;
    bool inside = false;
    while (std::getline(file, line)) {
        if (!inside && line == "```" + language) {
            inside = true;
            block.clear();
        } else if (inside && line == "```") {
            inside = false;
            if (block.find(mark) != std::string::npos)
                blocks.push_back(block);
        } else if (inside) {
            block += line + "\n";
        }
    }
    return blocks;
}

std::string readme_block(const std::string& language, const std::string& mark)
{
    const std::vector<std::string> blocks = readme_blocks(language, mark);
    EXPECT_EQ(blocks.size(), 1u) << "README: one ```" << language << " block with " << mark;
    return blocks.empty() ? "" : blocks.front();
}

// The PATH of the tests without any directory that holds an lmstamp.
std::string path_without_lmstamp()
{
    std::string kept;
    std::istringstream dirs(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/lmstamp").c_str(), X_OK) != 0)
            kept += (kept.empty() ? "" : ":") + dir;
    return kept;
}

// Commands in a git repository of the test's own, the built lmstamp first on PATH,
// or with no lmstamp on PATH at all.
run_result in_repository(const test_dir& dir, const std::string& command, bool tool_on_path = true)
{
    std::string tool_dir = LMSTAMP_BINARY;
    tool_dir.erase(tool_dir.rfind('/'));
    const std::string path = tool_on_path ? "PATH='" + tool_dir + "':$PATH" : "PATH='" + path_without_lmstamp() + "'";
    run_options options;
    options.timeout_seconds = 280;  // a hook that builds lmstamp first
    options.env = {"HOME=" + dir.path(),
                   "PRE_COMMIT_HOME=" + dir.at("pre-commit-cache"),
                   "GIT_CONFIG_NOSYSTEM=1",
                   "GIT_AUTHOR_NAME=Test",
                   "GIT_AUTHOR_EMAIL=test@example.invalid",
                   "GIT_COMMITTER_NAME=Test",
                   "GIT_COMMITTER_EMAIL=test@example.invalid",
                   "LC_ALL=C.UTF-8"};
    // On a line of its own, the command may end in a comment.
    return run_command({"sh", "-c", path + "; { " + command + "\n} 2>&1"}, dir.path(), options);
}

// Whether pre-commit's output has the hook's line, "NAME....Passed".
bool hook_passed(const std::string& out, const std::string& name)
{
    for (size_t at = out.find(name + "."); at != std::string::npos; at = out.find(name + ".", at + 1))
        if (at == 0 || out[at - 1] == '\n')
            return out.substr(at, out.find('\n', at) - at).ends_with(".Passed");
    return false;
}

const time_t written = utc(1998, 3, 5, 13, 47, 59);
const std::string hello = "int main(void) { return 0; }\r\n";

// A repository with the configuration and a C source that lacks its tag, staged.
void repository(const test_dir& dir, const std::string& config)
{
    dir.mkdir("repo");
    dir.write("repo/.pre-commit-config.yaml", config);
    dir.write("repo/HELLO.C", hello, written);
    ASSERT_EQ(in_repository(dir, "cd repo && git init -q && git add -A").status, 0);
}

TEST(Readme, TheLocalPreCommitHooksStampThenPassAsWritten)
{
    test_dir dir;
    repository(dir, readme_block("yaml", "repo: local"));
    // The check alone changes nothing and fails on the file that needs a stamp.
    const run_result check = in_repository(dir, "cd repo && pre-commit run lmstamp-check --all-files");
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_NE(check.out.find("HELLO.C: not up to date (05-Mar-1998)"), std::string::npos) << check.out;
    EXPECT_EQ(dir.read("repo/HELLO.C"), hello);

    // A commit: the stamping hook stamps and fails it, the check then passes.
    ASSERT_EQ(in_repository(dir, "cd repo && pre-commit install").status, 0);
    const run_result refused = in_repository(dir, "cd repo && git commit -q -m first");
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_NE(refused.out.find("stamp the files that need a date tag"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("files were modified by this hook"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("HELLO.C: stamped 05-Mar-1998"), std::string::npos) << refused.out;
    EXPECT_EQ(dir.read("repo/HELLO.C"), "/* +++Date last modified: 05-Mar-1998 */\r\n\r\n" + hello);
    EXPECT_NE(in_repository(dir, "cd repo && git rev-parse -q --verify HEAD").status, 0) << "a commit was made";

    const run_result taken = in_repository(dir, "cd repo && git add HELLO.C && git commit -q -m first");
    EXPECT_EQ(taken.status, 0) << taken.out;
    for (const char* hook : {"stamp the files that need a date tag", "check that every file carries its date tag"}) {
        const size_t at = taken.out.find(hook);
        ASSERT_NE(at, std::string::npos) << hook << " did not run:\n" << taken.out;
        EXPECT_TRUE(taken.out.substr(at, taken.out.find('\n', at) - at).ends_with("Passed")) << taken.out;
    }
    EXPECT_EQ(in_repository(dir, "cd repo && git rev-parse -q --verify HEAD").status, 0);
}

// A repository of stamped files, their tags naming days long gone, in dir/origin,
// with `more` text files of its own beside them; two of the names begin with '-'.
void stamped_origin(const test_dir& dir, int more = 0)
{
    dir.mkdir("origin");
    dir.mkdir("origin/src");
    dir.write("origin/HELLO.C", "/* +++Date last modified: 05-Mar-1998 */\r\n\r\n" + hello, written);
    dir.write("origin/src/RUN.BAT", "@REM +++Date last modified: 14-Jun-1994\r\n\r\n@ECHO OFF\r\n", utc(1994, 6, 14));
    dir.write("origin/notes", "no kind\n");
    // Names a hook's command line could take for options.
    dir.write("origin/-x.C", "/* +++Date last modified: 05-Mar-2001 */\r\n\r\nint b;\r\n", utc(2001, 3, 5));
    dir.write("origin/--all.C", "/* +++Date last modified: 05-Mar-2001 */\r\n\r\nint c;\r\n", utc(2001, 3, 5));
    for (int i = 0; i < more; ++i)
        dir.write("origin/src/T" + std::to_string(i) + ".TXT", "+++Date last modified: 14-Jun-1994\r\n\r\nline\r\n",
                  utc(1994, 6, 14));
    ASSERT_EQ(in_repository(dir, "cd origin && git init -q && git add -A && git commit -q -m files").status, 0);
}

// The remote snippet as written, its rev read from it, with a fresh clone of this
// project as the hook repository, on a fresh clone of a stamped repository, and no
// lmstamp anywhere on PATH: the hooks build the tool in pre-commit's copy, once,
// with many files in parallel runs, and pass; a new file fails them and is stamped.
TEST(Readme, TheRemotePreCommitHooksBuildTheToolThemselvesAndPassOnAStampedRepository)
{
    test_dir dir;
    std::string config = readme_block("yaml", "rev: ");
    const size_t rev_at = config.find("rev: ") + 5;
    const std::string rev = config.substr(rev_at, config.find_first_of(" \n", rev_at) - rev_at);
    if (in_repository(dir, "git -C '" SOURCE_DIR "' rev-parse --git-dir").status != 0)
        GTEST_SKIP() << "the sources are not a git repository";
    if (in_repository(dir, "git -C '" SOURCE_DIR "' rev-parse --is-shallow-repository").out == "true\n")
        GTEST_SKIP() << "a shallow clone has only part of the history";
    const run_result known = in_repository(dir, "git -C '" SOURCE_DIR "' cat-file -e '" + rev + "^{commit}'");
    ASSERT_EQ(known.status, 0) << "rev " << rev << " is no commit of this repository: " << known.out;
    // A clone of a work tree has every branch of its repository, and so the rev.
    const run_result cloned = in_repository(dir, "git clone -q '" SOURCE_DIR "' lmstamp");
    ASSERT_EQ(cloned.status, 0) << cloned.out;
    ASSERT_EQ(in_repository(dir, "git -C lmstamp cat-file -e '" + rev + "^{commit}'").status, 0);

    const std::string address = "<the address you cloned lmstamp from>";
    ASSERT_NE(config.find(address), std::string::npos) << config;
    config.replace(config.find(address), address.size(), dir.at("lmstamp"));
    stamped_origin(dir, 12);
    ASSERT_EQ(in_repository(dir, "git clone -q origin work").status, 0);
    dir.write("work/.pre-commit-config.yaml", config);
    ASSERT_EQ(in_repository(dir, "cd work && git add .pre-commit-config.yaml && git commit -q -m hooks").status, 0);
    ASSERT_NE(in_repository(dir, "command -v lmstamp", false).status, 0) << "an lmstamp on PATH";

    const std::string hooks = "cd work && pre-commit run --all-files";
    const run_result passed = in_repository(dir, hooks, false);
    EXPECT_EQ(passed.status, 0) << passed.out;
    for (const char* hook : {"stamp the files that need a date tag", "check that every file carries its date tag"})
        EXPECT_TRUE(hook_passed(passed.out, hook)) << hook << ":\n" << passed.out;
    EXPECT_EQ(in_repository(dir, "ls pre-commit-cache/*/build/hook").out, "lmstamp\n") << "built once, in place";
    EXPECT_EQ(in_repository(dir, "cd work && git status --porcelain").out, "");

    // A new file without its tag fails them, and the stamping hook stamps it by its own time.
    dir.write("work/src/NEW.H", "int fresh;\r\n", utc(2001, 2, 3));
    ASSERT_EQ(in_repository(dir, "cd work && git add src/NEW.H").status, 0);
    const run_result failed = in_repository(dir, hooks, false);
    EXPECT_EQ(failed.status, 1) << failed.out;
    EXPECT_NE(failed.out.find("src/NEW.H: stamped 03-Feb-2001"), std::string::npos) << failed.out;
    EXPECT_EQ(dir.read("work/src/NEW.H"), "/* +++Date last modified: 03-Feb-2001 */\r\n\r\nint fresh;\r\n");
    const run_result taken = in_repository(dir, "cd work && git add src/NEW.H && pre-commit run --all-files", false);
    EXPECT_EQ(taken.status, 0) << taken.out;
}

TEST(Readme, TheCiLinesPassOnAFreshCloneAndFailOnAFileWithoutItsTag)
{
    std::vector<std::string> lines;
    std::istringstream block(readme_block("sh", "lmstamp --check"));
    for (std::string line; std::getline(block, line);)
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
    ASSERT_FALSE(lines.empty());

    test_dir dir;
    stamped_origin(dir);

    int clone_number = 0;
    const auto fresh_clone = [&] {
        const std::string name = "clone" + std::to_string(++clone_number);
        EXPECT_EQ(in_repository(dir, "git clone -q origin " + name).status, 0);
        return name;
    };
    // What a clone is: the plain check fails there, as the lines' reason says.
    const run_result plain = in_repository(dir, "cd " + fresh_clone() + " && lmstamp --check -r .");
    EXPECT_EQ(plain.status, 1) << plain.out;

    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        const run_result passed = in_repository(dir, "cd " + fresh_clone() + " && " + line);
        EXPECT_EQ(passed.status, 0) << passed.out;
        const std::string clone = fresh_clone();
        dir.write(clone + "/src/NEW.H", "int fresh;\r\n");
        const run_result failed = in_repository(dir, "cd " + clone + " && " + line);
        EXPECT_EQ(failed.status, 1) << failed.out;
        EXPECT_NE(failed.out.find("src/NEW.H: not up to date"), std::string::npos) << failed.out;
    }
}

// Files that need a stamp at two depths, with names a pipe could break (a space, a
// newline, a leading dash), one up to date and one of no kind, committed to git.
void hostile_names(const test_dir& dir, const std::string& at)
{
    dir.mkdir(at);
    dir.mkdir(at + "/SUB");
    dir.write(at + "/A B.C", "int a;\r\n", utc(2001, 2, 3, 10));
    dir.write(at + "/SUB/N\nL.TXT", "line\r\n", utc(1999, 9, 9, 23));
    dir.write(at + "/-N.H", "int n;\r\n", utc(1994, 6, 14, 1));
    dir.write(at + "/UP.C", "/* +++Date last modified: 05-Mar-1998 */\r\n\r\n" + hello, written);
    dir.write(at + "/notes", "no kind\n", written);
    ASSERT_EQ(in_repository(dir, "cd '" + at + "' && git init -q && git add -A && git commit -q -m files").status, 0);
}

// The names of the files under a directory, but for .git, with their bytes.
std::map<std::string, std::string> contents(const test_dir& dir, const std::string& at)
{
    std::map<std::string, std::string> files;
    for (auto it = std::filesystem::recursive_directory_iterator(dir.at(at));
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file())
            files[std::filesystem::relative(it->path(), dir.at(at))] =
                dir.read(std::filesystem::relative(it->path(), dir.path()));
    }
    return files;
}

TEST(Readme, TheDiffAndNullLinesRunAsWrittenOnNamesAPipeCouldBreak)
{
    std::vector<std::string> lines;
    std::istringstream block(readme_block("sh", "patch -p1"));
    for (std::string line; std::getline(block, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);

    // What a stamp of every file makes of them, and the diff that says so.
    test_dir dir;
    hostile_names(dir, "stamped");
    const run_result diff = in_repository(dir, "cd stamped && { lmstamp --diff -r . 2>/dev/null; }");
    ASSERT_EQ(in_repository(dir, "cd stamped && lmstamp --all -r .").status, 0);
    const std::map<std::string, std::string> stamped = contents(dir, "stamped");
    ASSERT_EQ(stamped.at("A B.C"), "/* +++Date last modified: 03-Feb-2001 */\r\n\r\nint a;\r\n");

    int known = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        SCOPED_TRACE(line);
        const std::string at = "work" + std::to_string(i);
        hostile_names(dir, at);
        const run_result run = in_repository(dir, "cd '" + at + "' && " + line);
        EXPECT_EQ(run.status, 0) << run.out;
        if (line.find("| less") != std::string::npos) {
            ++known;
            EXPECT_NE(run.out.find(diff.out), std::string::npos) << "the diff, whole, beside the summary";
            EXPECT_NE(run.out.find("+++ \"b/SUB/N\\nL.TXT\"\n"), std::string::npos) << run.out;
            EXPECT_EQ(in_repository(dir, "cd '" + at + "' && git status --porcelain").out, "") << "nothing changed";
        } else if (line.find("| patch -p1") != std::string::npos) {
            ++known;
            EXPECT_EQ(contents(dir, at), stamped) << run.out;
            const run_result check = in_repository(dir, "cd '" + at + "' && lmstamp --check -r .");
            EXPECT_EQ(check.status, 0) << "each file has the day of its tag: " << check.out;
        } else if (line.find("| xargs -0") != std::string::npos) {
            ++known;
            EXPECT_EQ(contents(dir, at), stamped) << run.out;
            // The three stamped files are staged, whatever their names, and nothing else.
            EXPECT_EQ(in_repository(dir, "cd '" + at + "' && git diff --cached --name-only -z | tr '\\0' '|'").out,
                      "-N.H|A B.C|SUB/N\nL.TXT|");
            EXPECT_EQ(in_repository(dir, "cd '" + at + "' && git diff --name-only").out, "");
        } else {
            ADD_FAILURE() << "a line this test does not know";
        }
    }
    EXPECT_EQ(known, 3);
}

// The Quick start's and Installing's lines, in a copy of the sources, but for those
// that need root (sudo): the demo, the release build, and an install into ~/.local
// from which man and bash-completion find the manual and the completion.
TEST(Readme, TheBuildDemoAndInstallLinesRunAsWrittenWithoutRoot)
{
    std::vector<std::string> lines;
    for (const char* mark : {"cmake --workflow --preset demo", "cmake --install build/release"}) {
        std::istringstream block(readme_block("sh", mark));
        for (std::string line; std::getline(block, line);)
            if (line.rfind("sudo ", 0) != 0)
                lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 4u);
    test_dir dir;  // also the HOME of the lines
    dir.mkdir("src");
    ASSERT_EQ(in_repository(dir, "tar -C '" SOURCE_DIR "' --exclude=./build --exclude=./.git -cf - . | tar -xf - -C src")
                  .status,
              0);
    std::string said;
    for (const std::string& line : lines) {
        const run_result run = in_repository(dir, "cd src && " + line);
        EXPECT_EQ(run.status, 0) << line << ":\n" << run.out;
        said += run.out;
    }
    EXPECT_NE(said.find("\n$ lmstamp --check --git -r repo"), std::string::npos) << "the demo ran to its end:\n" << said;

    const run_result version = in_repository(dir, "~/.local/bin/lmstamp --version");
    EXPECT_EQ(version.out.rfind("lmstamp " LMSTAMP_VERSION "\n", 0), 0u) << version.out;
    const std::string manual = dir.at(".local/share/man/man1/lmstamp.1.gz");
    EXPECT_TRUE(dir.exists(".local/share/man/man1/lmstamp.1.gz"));
    if (in_repository(dir, "command -v man").status == 0) {
        const run_result found = in_repository(dir, "PATH=~/.local/bin:$PATH man -w lmstamp");
        EXPECT_EQ(found.out, manual + "\n") << "man finds the manual through PATH";
    }
    const std::string completion = dir.at(".local/share/bash-completion/completions/lmstamp");
    ASSERT_TRUE(dir.exists(".local/share/bash-completion/completions/lmstamp"));
    const char loader[] = "/usr/share/bash-completion/bash_completion";
    if (access(loader, R_OK) != 0)
        GTEST_SKIP() << "bash-completion is not installed: whether it loads the completion is not seen";
    const run_result loaded = in_repository(
        dir, std::string("bash -c 'source ") + loader +
                 "; __load_completion lmstamp; complete -p lmstamp; shopt -s extdebug; declare -F _lmstamp'");
    // The function comes from the file installed under ~/.local, not from another.
    EXPECT_EQ(loaded.out.rfind("complete -F _lmstamp lmstamp\n_lmstamp ", 0), 0u) << loaded.out;
    EXPECT_TRUE(loaded.out.ends_with(" " + completion + "\n")) << loaded.out;
}

TEST(Readme, TheRepositorysOwnHooksPassOnAFreshCloneOfAStampedRepository)
{
    test_dir dir;
    if (in_repository(dir, "git -C '" SOURCE_DIR "' rev-parse --git-dir").status != 0)
        GTEST_SKIP() << "the sources are not a git repository, which pre-commit try-repo needs";
    // Its clone has every file at the time of the checkout.
    stamped_origin(dir);
    ASSERT_EQ(in_repository(dir, "git clone -q origin clone").status, 0);

    // Every hook of .pre-commit-hooks.yaml, as they stand in the sources, on every
    // file: those that build the tool in pre-commit's copy, and those that run the
    // one installed (here the built one, first on PATH).
    const std::string hooks = "cd clone && pre-commit try-repo '" SOURCE_DIR "' --all-files";
    const run_result passed = in_repository(dir, hooks);
    EXPECT_EQ(passed.status, 0) << passed.out;
    for (const char* hook : {"stamp the files that need a date tag", "check that every file carries its date tag",
                             "stamp the files that need a date tag (installed lmstamp)",
                             "check that every file carries its date tag (installed lmstamp)"})
        EXPECT_TRUE(hook_passed(passed.out, hook)) << hook << ":\n" << passed.out;
    EXPECT_EQ(in_repository(dir, "cd clone && git status --porcelain").out, "");
    EXPECT_EQ(dir.read("clone/HELLO.C"), dir.read("origin/HELLO.C"));

    // A new file without its tag fails them, and the stamping hook stamps it by its own time.
    dir.write("clone/src/NEW.H", "int fresh;\r\n", utc(2001, 2, 3));
    ASSERT_EQ(in_repository(dir, "cd clone && git add src/NEW.H").status, 0);
    const run_result failed = in_repository(dir, hooks);
    EXPECT_EQ(failed.status, 1) << failed.out;
    EXPECT_NE(failed.out.find("src/NEW.H: stamped 03-Feb-2001"), std::string::npos) << failed.out;
    EXPECT_EQ(dir.read("clone/src/NEW.H"), "/* +++Date last modified: 03-Feb-2001 */\r\n\r\nint fresh;\r\n");
    EXPECT_EQ(dir.read("clone/HELLO.C"), dir.read("origin/HELLO.C"));
}

}  // namespace
