/*
 * Turns one git status, and the submodule paths of .gitmodules, into a table of paths that answers
 * what state a file is in. git_load empties the table, appends an entry for each path through
 * add_entry and sorts at the end. The bytes of the paths lie end to end in names, and each entry
 * points there by offset. git_state_of then searches the table by halves through find_entry, so a
 * repository has to be loaded before it is asked.
 */
#include "fsport/git.h"

#include "fsport/sizes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An entry holds an offset and not a pointer because names may move as it grows. An empty path
// adds nothing.
void add_entry(git_repo* repo, const char* path, std::size_t length, git_state state)
{
    if (length == 0)
        return;
    // The size of names is the new path's offset just until the path is appended, so the entry
    // goes in first.
    repo->entries.push_back({repo->names.size(), static_cast<unsigned>(length), state});
    repo->names.insert(repo->names.end(), path, path + length);
}

// Byte order, with the shorter path first when one begins the other: "a", then "a/", then "a/b".
// The sort in git_load and the search in find_entry both rely on this one order.
int compare_paths(const char* a, std::size_t a_length, const char* b, std::size_t b_length)
{
    const int order = std::memcmp(a, b, std::min(a_length, b_length));
    return order != 0 ? order : a_length < b_length ? -1 : a_length > b_length ? 1 : 0;
}

// The state of the entry whose path is exactly these bytes, if there is one.
const git_repo::entry* find_entry(const git_repo& repo, const char* path, std::size_t length)
{
    const char* names = repo.names.data();
    // lower_bound insists on a value to compare with; the 0 passed for it is ignored, and the path
    // comes from the capture.
    auto before = [&](const git_repo::entry& e, int) { return compare_paths(names + e.offset, e.length, path, length) < 0; };
    auto it = std::lower_bound(repo.entries.begin(), repo.entries.end(), 0, before);
    if (it != repo.entries.end() && compare_paths(names + it->offset, it->length, path, length) == 0)
        return &*it;
    return nullptr;
}

// Where the submodules are, as .gitmodules says: entries of another repository.
int load_submodules(git_repo* repo, git_error* error)
{
    char path[git_path_size + 16];
    std::snprintf(path, sizeof path, "%s/.gitmodules", repo->place.top);
    struct stat status;
    // Without the file there is nothing to ask, which saves a run of git.
    if (lstat(path, &status) != 0)
        return 0;
    static const char* const args[] = {"config", "-z", "--file", ".gitmodules", "--get-regexp",
                                       "^submodule\\..*\\.path$", nullptr};
    std::vector<char> output;
    int exit_status;
    if (run_git(repo->place.top, args, &output, error, &exit_status) != 0)
        return exit_status == 1 ? 0 : -1;  // 1: no entry names a path
    // Each entry: the key, a newline, the value, a NUL.
    for (std::size_t at = 0; at < output.size();) {
        const char* entry = output.data() + at;
        // The length is bounded by what is left, as the last entry may lack its NUL.
        const std::size_t length = strnlen(entry, output.size() - at);
        // The first newline ends the key, so a newline within the value stays part of it. A key
        // without a value has none and is passed over.
        const char* value = static_cast<const char*>(std::memchr(entry, '\n', length));
        if (value != nullptr) {
            std::string_view directory(value + 1, static_cast<std::size_t>(entry + length - value - 1));
            // Slashes at the end are taken off so that exactly one can be put back: "libs/x//" and
            // "libs/x" both become "libs/x/".
            while (!directory.empty() && directory.back() == '/')
                directory.remove_suffix(1);
            char with_slash[git_path_size];
            if (!directory.empty() && directory.size() < sizeof with_slash - 1) {
                std::memcpy(with_slash, directory.data(), directory.size());
                with_slash[directory.size()] = '/';
                add_entry(repo, with_slash, directory.size() + 1, git_state::elsewhere);
            }
        }
        at += length + 1;
    }
    return 0;
}

}  // namespace

int git_load(git_repo* repo, const git_place& place, git_error* error)
{
    // The history kept belongs to the place held until now, so it goes before the place is
    // replaced.
    git_drop_history(*repo);
    repo->place = place;
    repo->names.clear();
    repo->entries.clear();
    // With -z paths come unquoted, and --no-renames keeps out the rename entries, which carry a
    // second path and which the loop below does not read.
    static const char* const args[] = {"status", "--porcelain=v2", "-z", "--untracked-files=normal",
                                       "--ignored=traditional", "--no-renames", "--ignore-submodules=none", nullptr};
    std::vector<char> output;
    if (run_git(place.top, args, &output, error) != 0)
        return -1;
    // Entries end in a NUL; the path is the last field of an ordinary or unmerged
    // one ("1 XY sub mH mI mW hH hI PATH", "u XY sub m1 m2 m3 mW h1 h2 h3 PATH").
    for (std::size_t at = 0; at < output.size();) {
        const char* entry = output.data() + at;
        const std::size_t length = strnlen(entry, output.size() - at);
        // Moved on here, before the checks, so that each continue below goes to the next entry.
        at += length + 1;
        if (length < 3 || entry[1] != ' ')
            continue;
        // The number of spaces before the path. Counting from the front leaves spaces in the path
        // itself alone: "? my file" passes one and yields "my file".
        const int fields = entry[0] == '1' ? 8 : entry[0] == 'u' ? 10 : 1;
        if (entry[0] != '1' && entry[0] != 'u' && entry[0] != '?' && entry[0] != '!')
            continue;  // a header, or a kind of entry this does not know
        const char* path = entry;
        for (int field = 0; field < fields && path != nullptr; ++field) {
            path = static_cast<const char*>(std::memchr(path, ' ', static_cast<std::size_t>(entry + length - path)));
            if (path != nullptr)
                ++path;
        }
        if (path == nullptr)
            continue;
        // Byte 5 begins the "sub" field, after "1 XY ": S there marks a submodule. One in conflict
        // has a "u" entry and counts as changed.
        const git_state state = entry[0] == '?' ? git_state::untracked : entry[0] == '!' ? git_state::ignored
                                : entry[0] == '1' && entry[5] == 'S'         ? git_state::elsewhere
                                                                             : git_state::changed;
        const std::size_t path_length = static_cast<std::size_t>(entry + length - path);
        if (state == git_state::elsewhere && path_length + 1 < git_path_size) {
            char with_slash[git_path_size];
            std::memcpy(with_slash, path, path_length);
            with_slash[path_length] = '/';
            add_entry(repo, with_slash, path_length + 1, state);
        }
        // A submodule gets two entries: with "lib/" elsewhere and "lib" changed, a question about
        // lib/a.c finds the first and one about lib itself the second.
        add_entry(repo, path, path_length, state == git_state::elsewhere ? git_state::changed : state);
    }
    // Status leaves out a submodule without changes, so .gitmodules supplies those. This has to
    // come before the sort, as it appends entries too.
    if (load_submodules(repo, error) != 0)
        return -1;
    // Taken after the last append, which may have moved the bytes.
    const char* names = repo->names.data();
    std::stable_sort(repo->entries.begin(), repo->entries.end(), [&](const git_repo::entry& a, const git_repo::entry& b) {
        return compare_paths(names + a.offset, a.length, names + b.offset, b.length) < 0;
    });
    return 0;
}

// The exact path is tried first, then each directory above it, the longest first. For
// "build/x/a.o" with "build/" ignored, "build/x/" (end 8) finds nothing and "build/" (end 6) gives
// ignored.
git_state git_state_of(const git_repo& repo, const char* path)
{
    const std::size_t length = std::strlen(path);
    if (const git_repo::entry* e = find_entry(repo, path, length))
        return e->state;
    // The nearest directory that git names as a whole, the path's own first.
    for (std::size_t end = length; end > 0; --end) {
        if (path[end - 1] != '/' || end == length)
            continue;
        if (const git_repo::entry* e = find_entry(repo, path, end))
            if (e->state != git_state::changed)
                return e->state;
    }
    // Status names what is not clean, so a path found nowhere is taken as clean, even one that
    // does not exist.
    return git_state::clean;
}
