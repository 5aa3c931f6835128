// What the tests of whole runs over trees and repositories share: the state of a
// tree to compare before and after a run, copies that keep every time, the bytes
// of a tree's files, a reader of unified diffs that accepts nothing else, and git
// run in an environment of the test's own.
#pragma once

#include "harness.h"

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Every entry under root, dot directories included, with its kind, mode, owner,
// links, inode, last-write and change times, and a file's bytes: equal before
// and after a run that changes nothing.
std::map<std::string, std::string> tree_state(const std::string& root);
std::string entry_state(const std::string& path);
// The entries that differ between two states, one a line (empty when none do).
std::string state_changes(const std::map<std::string, std::string>& before,
                          const std::map<std::string, std::string>& after);

// The bytes of every regular file under root by its path below root, .git left out.
std::map<std::string, std::string> tree_bytes(const std::string& root);

// A copy of a tree as cp -a makes it: bytes, modes and times.
void copy_tree(const std::string& from, const std::string& to);

// A unified diff split into its files, each checked line by line: the two header
// lines, then hunks holding exactly as many lines as their headers count, and
// "\ No newline at end of file" only after a line. Anything else is a fault.
struct diff_file {
    std::string old_label, new_label;  // the header lines without "--- " and "+++ "
    std::vector<std::string> hunk_headers;
    int no_newline_marks = 0;
};
struct diff_reading {
    std::vector<diff_file> files;
    std::string fault;  // empty when every line belongs
};
// With git_extras, the "diff --git" and "index" lines git writes before a file's
// headers are passed over.
diff_reading read_diff(const std::string& text, bool git_extras = false);

// The environment of git, and of the tool when it runs git: no configuration of
// the machine's or the user's, no repository above the test's directory, a
// fixed author.
std::vector<std::string> git_environment(const test_dir& dir);

// git in a directory; with `when`, as the author and committer dates.
run_result git(const test_dir& dir, const std::string& where, std::vector<std::string> args,
               const std::string& author_date = "", const std::string& committer_date = "");

// git add -A and a commit dated so (the author's date, and the committer's when given).
void commit_all(const test_dir& dir, const std::string& where, const std::string& author_date,
                const std::string& committer_date = "");

// A run of the tool in a directory with git's environment and the arguments.
run_result lmstamp_in(const test_dir& dir, const std::string& where, std::vector<std::string> args,
                      run_options options = {});

// The lines of a text, each without its line feed.
std::vector<std::string> lines_of(const std::string& text);

// A repository being built, one step of git at a time; a step that fails ends the test.
struct repo_builder {
    const test_dir& dir;
    std::string where;

    void write(const std::string& path, const std::string& text) const
    {
        std::filesystem::create_directories(std::filesystem::path(dir.at(where + "/" + path)).parent_path());
        dir.write(where + "/" + path, text);
    }
    void run(const std::vector<std::string>& args, const std::string& author = "", const std::string& committer = "",
             bool may_conflict = false) const
    {
        const run_result step = git(dir, where, args, author, committer);
        if (step.status != 0 && !(may_conflict && step.status == 1))
            throw std::runtime_error("git " + args[0] + ": " + step.out + step.err);
    }
    void init() const
    {
        std::filesystem::create_directories(dir.at(where));
        run({"init", "-q", "-b", "main"});
    }
    void commit(const std::string& author, const std::string& committer = "") const
    {
        commit_all(dir, where, author, committer);
    }
    // A merge of the branches (-m: the first parent is the branch in hand), with the
    // files given written over whatever the merge left, committed at the time given.
    void merge(const std::vector<std::string>& branches, const std::vector<std::pair<std::string, std::string>>& files,
               const std::string& author, const std::string& committer = "",
               const std::vector<std::string>& options = {}) const
    {
        std::vector<std::string> args = {"merge", "-q", "--no-ff", "--no-commit"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), branches.begin(), branches.end());
        run(args, author, committer, true);
        for (const auto& [path, text] : files)
            write(path, text);
        commit(author, committer);
    }
};
