/*
 * Records the state of directory trees, reads unified diffs strictly, and runs git and the tool in
 * a test's own directory. entry_state makes one record for a path, tree_state gathers them, and
 * state_changes compares two such maps. Both git and lmstamp_in start from git_environment and
 * find their directory through place; with LMSTAMP_HOSTILE_GIT, the tool's runs alone get further
 * settings. Helpers that prepare a test throw on failure, while read_diff reports a fault in its
 * result, and git and lmstamp_in hand back the run for the caller to judge.
 */
#include "tree_fixtures.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>

namespace {

std::string file_bytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string place(const test_dir& dir, const std::string& where)
{
    // An empty where means the test directory itself.
    return where.empty() ? dir.path() : dir.at(where);
}

// The counts of a hunk header "@@ -A[,B] +C[,D] @@[ TEXT]"; false when it is none.
bool hunk_counts(const std::string& line, long* old_lines, long* new_lines)
{
    // Shared by the lambda and the checks after it, each of which moves it on. For "@@ -3,2 +3 @@
    // f" the counts become 2 and 1, and at stops in front of " @@ f".
    const char* at = line.c_str();
    const auto range = [&at](char sign, long* count) {
        // At the end of the line this steps past the NUL, but the mismatch returns at once and
        // nothing more is read.
        if (*at++ != sign)
            return false;
        char* end;
        // The starting line number is only passed over; end tells whether there was a number at
        // all.
        std::strtol(at, &end, 10);
        if (end == at)
            return false;
        *count = 1;
        at = end;
        // Without a comma the range has one line, so the count of 1 stands; "-0,0" sets it to 0.
        if (*at == ',') {
            *count = std::strtol(at + 1, &end, 10);
            if (end == at + 1)
                return false;
            at = end;
        }
        return true;
    };
    if (line.rfind("@@ ", 0) != 0)
        return false;
    at += 3;
    if (!range('-', old_lines) || *at++ != ' ' || !range('+', new_lines))
        return false;
    // at[3] is looked at only after " @@" has matched, so it is at most the ending NUL. Text right
    // behind the signs, without a space, makes it no header.
    return std::string(at).rfind(" @@", 0) == 0 && (at[3] == '\0' || at[3] == ' ');
}

}  // namespace

std::string entry_state(const std::string& path)
{
    // lstat describes a symbolic link itself and not its target, so a link that leads nowhere has
    // a state too.
    struct stat s;
    if (lstat(path.c_str(), &s) != 0)
        throw std::runtime_error("lstat " + path);
    // The inode shows a file replaced by another of the same content, and the change time shows a
    // rewrite whose last-write time was set back. The access time is not recorded, because reading
    // the bytes for a state can move it.
    std::string record = std::to_string(s.st_mode) + " " + std::to_string(s.st_uid) + ":" + std::to_string(s.st_gid) +
                         " " + std::to_string(s.st_nlink) + " " + std::to_string(s.st_ino) + " " +
                         std::to_string(s.st_mtim.tv_sec) + "." + std::to_string(s.st_mtim.tv_nsec) + " " +
                         std::to_string(s.st_ctim.tv_sec) + "." + std::to_string(s.st_ctim.tv_nsec);
    // Other kinds have no bytes to compare, and opening a FIFO here would wait for a writer.
    if (S_ISREG(s.st_mode))
        record += " " + file_bytes(path);
    return record;
}

std::map<std::string, std::string> tree_state(const std::string& root)
{
    std::map<std::string, std::string> state;
    // The iterator does not descend through links to directories, and root itself gets no record.
    // Its order is unspecified; the map sorts the paths.
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
         ++it)
        state[it->path().string()] = entry_state(it->path().string());
    return state;
}

std::string state_changes(const std::map<std::string, std::string>& before,
                          const std::map<std::string, std::string>& after)
{
    std::string changes;
    // This pass finds what is gone or changed; entries that are new can only be found by walking
    // the other map.
    for (const auto& [path, record] : before) {
        // A changed record is cut at its first space from position 80 on, so a large file does not
        // flood the message. With no such space it is shown whole.
        const auto now = after.find(path);
        if (now == after.end())
            changes += "gone: " + path + "\n";
        else if (now->second != record)
            changes += "changed: " + path + " (" + record.substr(0, record.find(' ', 80)) + " -> " +
                       now->second.substr(0, now->second.find(' ', 80)) + ")\n";
    }
    for (const auto& [path, record] : after)
        if (before.find(path) == before.end())
            changes += "new: " + path + "\n";
    return changes;
}

std::map<std::string, std::string> tree_bytes(const std::string& root)
{
    // Keys are relative to root and modes and times are left out, so trees in two different places
    // can be compared.
    std::map<std::string, std::string> bytes;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        if (it->path().filename() == ".git") {
            // Leaving the entry out is not enough: without this the iterator would still descend
            // into the directory on its next step.
            it.disable_recursion_pending();
            continue;
        }
        // is_regular_file follows links, so a link to a file would pass if links were not ruled
        // out separately.
        if (it->is_regular_file() && !it->is_symlink())
            bytes[std::filesystem::relative(it->path(), root).string()] = file_bytes(it->path());
    }
    return bytes;
}

void copy_tree(const std::string& from, const std::string& to)
{
    // The command runs in "/", so both paths should be absolute. If to is already a directory, cp
    // puts the copy inside it instead of making it the copy.
    const run_result copy = run_command({"cp", "-a", "--", from, to}, "/");
    if (copy.status != 0)
        throw std::runtime_error("cp -a " + from + " " + to + ": " + copy.err);
}

diff_reading read_diff(const std::string& text, bool git_extras)
{
    diff_reading reading;
    // No text means no differences: no files and no fault.
    if (text.empty())
        return reading;
    // Checked here because lines_of gives the same lines with or without the last line feed.
    if (text.back() != '\n') {
        reading.fault = "the last line has no line feed";
        return reading;
    }
    const std::vector<std::string> lines = lines_of(text);
    // Ends the reading with a message that counts lines from 1. The files completed before the
    // fault stay in the result.
    const auto fault = [&](std::size_t i, const std::string& what) {
        reading.fault = "line " + std::to_string(i + 1) + ": " + what + ": " + lines[i];
        return reading;
    };
    std::size_t i = 0;
    while (i < lines.size()) {
        // Only these two kinds of line are passed over. Others that git can write, such as "new
        // file mode", still count as a fault.
        while (git_extras && i < lines.size() && (lines[i].rfind("diff --git ", 0) == 0 || lines[i].rfind("index ", 0) == 0))
            ++i;
        if (i + 1 >= lines.size() || lines[i].rfind("--- ", 0) != 0 || lines[i + 1].rfind("+++ ", 0) != 0)
            return fault(i, "not the two header lines of a file");
        diff_file file;
        file.old_label = lines[i].substr(4);
        file.new_label = lines[i + 1].substr(4);
        i += 2;
        long old_lines, new_lines;
        // Each file needs at least one hunk. If the text ends after the header lines, i is past
        // the last line, so the fault names the "+++ " line.
        if (i == lines.size() || !hunk_counts(lines[i], &old_lines, &new_lines))
            return fault(i < lines.size() ? i : i - 1, "a file without a hunk");
        // Sets both counts anew for each hunk. A line that is no hunk header ends the file and has
        // to begin the next one.
        while (i < lines.size() && hunk_counts(lines[i], &old_lines, &new_lines)) {
            file.hunk_headers.push_back(lines[i++]);
            bool after_line = false;
            // The counts decide what belongs to the hunk, not the look of a line: while old lines
            // are due, "--- x" is a removed line "-- x". A backslash line is taken even at zero,
            // since it follows the last counted line.
            while (i < lines.size() && (old_lines > 0 || new_lines > 0 || lines[i].rfind("\\", 0) == 0)) {
                const std::string& line = lines[i];
                // An empty line gets a mark that fits no case, so an empty context line must still
                // have its leading space.
                const char mark = line.empty() ? '\0' : line[0];
                if (mark == '\\') {
                    if (line != "\\ No newline at end of file" || !after_line)
                        return fault(i, "a stray backslash line");
                    ++file.no_newline_marks;
                    // A second mark directly after the first has no line to belong to and is
                    // refused.
                    after_line = false;
                } else if ((mark == ' ' && old_lines > 0 && new_lines > 0) || (mark == '-' && old_lines > 0) ||
                           (mark == '+' && new_lines > 0)) {
                    // A context line counts on both sides, a removed one only as old and an added
                    // one only as new. With counts 2 and 1, " a" leaves 1 and 0, then "-b" leaves
                    // 0 and 0.
                    old_lines -= mark != '+';
                    new_lines -= mark != '-';
                    after_line = true;
                } else {
                    return fault(i, "a line the hunk does not count");
                }
                ++i;
            }
            // Lines that do not fit have been refused above, so counts are left over only when the
            // text has run out; i - 1 is its last line.
            if (old_lines > 0 || new_lines > 0)
                return fault(i - 1, "a hunk that ends early");
        }
        reading.files.push_back(file);
    }
    return reading;
}

std::vector<std::string> git_environment(const test_dir& dir)
{
    // LC_ALL=C keeps git's messages untranslated. The ceiling is the parent directory, at which
    // git stops when it searches upwards for a repository.
    return {"HOME=" + dir.path(),
            "GIT_CONFIG_NOSYSTEM=1",
            "GIT_CONFIG_GLOBAL=/dev/null",
            "GIT_CEILING_DIRECTORIES=" + std::filesystem::path(dir.path()).parent_path().string(),
            "GIT_AUTHOR_NAME=Test",
            "GIT_AUTHOR_EMAIL=test@example.invalid",
            "GIT_COMMITTER_NAME=Test",
            "GIT_COMMITTER_EMAIL=test@example.invalid",
            "LC_ALL=C"};
}

run_result git(const test_dir& dir, const std::string& where, std::vector<std::string> args,
               const std::string& author_date, const std::string& committer_date)
{
    args.insert(args.begin(), "git");
    run_options options;
    options.env = git_environment(dir);
    // A committer date given without an author date has no effect. With the author date alone,
    // both dates are the same, so the commit does not depend on the clock.
    if (!author_date.empty()) {
        options.env.push_back("GIT_AUTHOR_DATE=" + author_date);
        options.env.push_back("GIT_COMMITTER_DATE=" + (committer_date.empty() ? author_date : committer_date));
    }
    options.timeout_seconds = 60;
    return run_command(args, place(dir, where), options);
}

void commit_all(const test_dir& dir, const std::string& where, const std::string& author_date,
                const std::string& committer_date)
{
    // Adding comes first so that the commit holds new, changed and deleted files alike.
    // --allow-empty makes a commit even when nothing differs, so a history can have dates without
    // changes.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"add", "-A"}, {"commit", "-q", "--allow-empty", "-m", "at " + author_date}}) {
        const run_result run = git(dir, where, args, author_date, committer_date);
        if (run.status != 0)
            throw std::runtime_error("git " + args[0] + ": " + run.err);
    }
}

#ifdef LMSTAMP_HOSTILE_GIT
namespace {

// Every setting that would change what git prints, or which history it shows, set
// as a user might: in ~/.gitconfig, and again in the variables a caller passes
// settings in. None of them may change what the tool says.
const char* const hostile_settings[][2] = {
    {"log.showRoot", "false"},          {"log.showSignature", "true"},   {"log.decorate", "full"},
    {"log.follow", "true"},             {"log.date", "format:%d.%m.%Y"}, {"log.abbrevCommit", "true"},
    {"log.mailmap", "true"},            {"color.ui", "always"},          {"color.diff", "always"},
    {"color.status", "always"},         {"diff.noprefix", "true"},       {"diff.mnemonicPrefix", "true"},
    {"diff.renames", "copies"},         {"diff.relative", "true"},       {"diff.ignoreSubmodules", "all"},
    {"diff.external", "false"},         {"core.quotePath", "false"},     {"core.abbrev", "7"},
    {"core.pager", "false"},            {"core.useReplaceRefs", "false"}, {"i18n.logOutputEncoding", "UTF-16"},
    {"status.showUntrackedFiles", "no"}, {"status.renames", "copies"},   {"status.branch", "true"},
    {"status.showStash", "true"},       {"status.submoduleSummary", "true"}, {"status.relativePaths", "true"},
    {"submodule.recurse", "true"},      {"format.pretty", "fuller"},     {"pager.status", "true"},
    {"pager.log", "true"},              {"pager.diff-tree", "true"},     {"pager.rev-list", "true"},
};

// A home whose ~/.gitconfig holds them.
const std::string& hostile_home()
{
    // Made at the first call and shared by all later ones. It is declared before written, whose
    // initializer stores the file in it once.
    static test_dir home;
    static const bool written = [] {
        std::string config;
        for (const auto& setting : hostile_settings) {
            const std::string key = setting[0];
            // Splits a key into section and name: "log.showRoot" with "false" becomes "[log]" and,
            // below it, "showRoot = false".
            const std::size_t dot = key.rfind('.');
            config += "[" + key.substr(0, dot) + "]\n\t" + key.substr(dot + 1) + " = " + setting[1] + "\n";
        }
        home.write(".gitconfig", config);
        return true;
    }();
    (void)written;
    return home.path();
}

// The tool's environment with them, and with the variables that would move its
// view of the history if git were given them.
void make_hostile(std::vector<std::string>* environment)
{
    // While GIT_CONFIG_GLOBAL names another file, git does not read ~/.gitconfig, so that entry
    // has to go along with the old HOME.
    std::vector<std::string> kept;
    for (const std::string& entry : *environment)
        if (entry.rfind("HOME=", 0) != 0 && entry.rfind("GIT_CONFIG_GLOBAL=", 0) != 0)
            kept.push_back(entry);
    kept.push_back("HOME=" + hostile_home());
    std::string parameters;
    int count = 0;
    for (const auto& setting : hostile_settings) {
        // Builds quoted pairs with a space between them, such as 'log.showRoot'='false'. Nothing
        // is escaped, so no key or value in the table may contain a single quote.
        parameters += std::string(parameters.empty() ? "" : " ") + "'" + setting[0] + "'='" + setting[1] + "'";
        kept.push_back("GIT_CONFIG_KEY_" + std::to_string(count) + "=" + setting[0]);
        // The key above and this value must carry the same number, so the count moves on only
        // here. It ends one past the last number, which is what GIT_CONFIG_COUNT needs.
        kept.push_back("GIT_CONFIG_VALUE_" + std::to_string(count++) + "=" + setting[1]);
    }
    kept.push_back("GIT_CONFIG_COUNT=" + std::to_string(count));
    kept.push_back("GIT_CONFIG_PARAMETERS=" + parameters);
    for (const char* variable : {"GIT_GLOB_PATHSPECS=1", "GIT_ICASE_PATHSPECS=1", "GIT_NO_REPLACE_OBJECTS=1",
                                 "GIT_SHALLOW_FILE=/nonexistent", "GIT_PAGER=false"})
        kept.push_back(variable);
    *environment = kept;
}

}  // namespace
#endif

run_result lmstamp_in(const test_dir& dir, const std::string& where, std::vector<std::string> args, run_options options)
{
    std::vector<std::string> environment = git_environment(dir);
#ifdef LMSTAMP_HOSTILE_GIT
    // Applied here and not in git(), so the repositories are still built with the plain settings.
    make_hostile(&environment);
#endif
    // Entries that the caller put into options.env are kept and come first. Arguments in options,
    // however, are replaced by args below.
    options.env.insert(options.env.end(), environment.begin(), environment.end());
    options.args = std::move(args);
    return run_lmstamp(place(dir, where), options);
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t lf = text.find('\n', at);
        // A last line without a line feed is still delivered. "a\nb" gives "a" and "b", while
        // "a\n" gives only "a", with no empty line after it.
        if (lf == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, lf - at));
        at = lf + 1;
    }
    return lines;
}
