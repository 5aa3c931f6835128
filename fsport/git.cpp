#include "fsport/git.h"

#include "fsport/sizes.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The next line of text from at on (without its newline), moving at past it.
const char* next_line(std::vector<char>* text, std::size_t* at)
{
    if (*at >= text->size())
        return nullptr;
    char* start = text->data() + *at;
    char* end = static_cast<char*>(std::memchr(start, '\n', text->size() - *at));
    if (end == nullptr)
        return nullptr;
    *end = '\0';
    *at = static_cast<std::size_t>(end - text->data()) + 1;
    return start;
}

void add_entry(git_repo* repo, const char* path, std::size_t length, git_state state)
{
    if (length == 0)
        return;
    repo->entries.push_back({repo->names.size(), static_cast<unsigned>(length), state});
    repo->names.insert(repo->names.end(), path, path + length);
}

int compare_paths(const char* a, std::size_t a_length, const char* b, std::size_t b_length)
{
    const int order = std::memcmp(a, b, std::min(a_length, b_length));
    return order != 0 ? order : a_length < b_length ? -1 : a_length > b_length ? 1 : 0;
}

// The state of the entry whose path is exactly these bytes, if there is one.
const git_repo::entry* find_entry(const git_repo& repo, const char* path, std::size_t length)
{
    const char* names = repo.names.data();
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
        const std::size_t length = strnlen(entry, output.size() - at);
        const char* value = static_cast<const char*>(std::memchr(entry, '\n', length));
        if (value != nullptr) {
            std::string_view directory(value + 1, static_cast<std::size_t>(entry + length - value - 1));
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

namespace {

// The place of a directory found without running git, where the usual layout
// makes that certain: a .git directory in it or above it, and no variable that
// moves the repository. False to ask git (a .git file of a linked work tree or a
// submodule, GIT_DIR and the like, or no .git at all, which git reports).
bool place_by_layout(const char* directory, git_place* place)
{
    for (const char* variable : {"GIT_DIR", "GIT_WORK_TREE", "GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM"})
        if (std::getenv(variable) != nullptr)
            return false;
    char here[path_size];
    if (realpath(directory, here) == nullptr || std::strstr(here, "/.git/") != nullptr ||
        (std::strlen(here) >= 5 && std::strcmp(here + std::strlen(here) - 5, "/.git") == 0))
        return false;  // within a repository's own directory, which is no work tree
    std::size_t top = std::strlen(here);
    for (;;) {
        char git[path_size + 16];
        std::snprintf(git, sizeof git, "%.*s/.git", static_cast<int>(top), here);
        struct stat status;
        if (lstat(git, &status) == 0) {
            // Only a repository of the user's own: git decides of another's.
            if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid())
                return false;
            char shallow[path_size + 32];
            std::snprintf(shallow, sizeof shallow, "%s/shallow", git);
            place->shallow = lstat(shallow, &status) == 0;
            break;
        }
        if (errno != ENOENT || top <= 1)
            return false;
        while (top > 1 && here[top - 1] != '/')
            --top;
        if (top > 1)
            --top;  // the slash before the last name
    }
    const char* rest = here + top + (here[top] == '/' ? 1 : 0);
    if (std::snprintf(place->prefix, sizeof place->prefix, "%s%s", rest, rest[0] != '\0' ? "/" : "") >=
        static_cast<int>(sizeof place->prefix))
        return false;
    std::snprintf(place->top, sizeof place->top, "%.*s", static_cast<int>(top > 0 ? top : 1), here);
    struct stat status;
    if (stat(place->top, &status) != 0 || status.st_uid != geteuid())
        return false;
    place->device = status.st_dev;
    place->inode = status.st_ino;
    return true;
}

}  // namespace

int git_find_place(const char* directory, git_place* place, git_error* error)
{
    if (directory[0] == '\0')
        directory = ".";
    if (place_by_layout(directory, place))
        return 0;
    static const char* const args[] = {"rev-parse", "--is-inside-work-tree", "--is-shallow-repository", "--show-cdup",
                                       "--show-prefix", nullptr};
    std::vector<char> output;
    if (run_git(directory, args, &output, error) != 0)
        return -1;
    std::size_t at = 0;
    const char* inside = next_line(&output, &at);
    const char* shallow = next_line(&output, &at);
    const char* up = next_line(&output, &at);
    if (inside == nullptr || std::strcmp(inside, "true") != 0) {
        set_error(error, "%s", "not in a git work tree");
        return -1;
    }
    if (shallow == nullptr || up == nullptr || output.empty() || output.back() != '\n') {
        set_error(error, "%s", "git rev-parse says what is not understood");
        return -1;
    }
    // The prefix is the rest, whatever bytes its names hold, less its newline.
    const std::size_t prefix_length = output.size() - at - 1;
    const int top_length = std::snprintf(place->top, sizeof place->top, "%s%s%s", directory,
                                         up[0] != '\0' && directory[std::strlen(directory) - 1] != '/' ? "/" : "", up);
    if (top_length >= static_cast<int>(sizeof place->top) || prefix_length >= sizeof place->prefix) {
        set_error(error, "%s", std::strerror(ENAMETOOLONG));
        return -1;
    }
    std::memcpy(place->prefix, output.data() + at, prefix_length);
    place->prefix[prefix_length] = '\0';
    place->shallow = std::strcmp(shallow, "true") == 0;
    struct stat status;
    if (stat(place->top, &status) != 0) {
        set_error(error, "cannot look at the top of the work tree: %s", std::strerror(errno));
        return -1;
    }
    place->device = status.st_dev;
    place->inode = status.st_ino;
    return 0;
}

bool git_same_work_tree(const git_place& a, const git_place& b)
{
    return a.device == b.device && a.inode == b.inode;
}

bool git_place_within(const git_place& known, const char* directory, git_place* place)
{
    char top[path_size], here[path_size];
    if (realpath(known.top, top) == nullptr || realpath(directory[0] != '\0' ? directory : ".", here) == nullptr)
        return false;
    const std::size_t top_length = std::strlen(top);
    const bool root = top_length == 1;  // a work tree at / holds every directory
    if (std::strncmp(top, here, top_length) != 0 || (!root && here[top_length] != '/' && here[top_length] != '\0'))
        return false;
    const char* rest = here + top_length + (here[top_length] == '/' ? 1 : 0);
    if (std::snprintf(place->prefix, sizeof place->prefix, "%s%s", rest, rest[0] != '\0' ? "/" : "") >=
        static_cast<int>(sizeof place->prefix))
        return false;
    std::snprintf(place->top, sizeof place->top, "%s", known.top);
    place->device = known.device;
    place->inode = known.inode;
    place->shallow = known.shallow;
    return true;
}

int git_load(git_repo* repo, const git_place& place, git_error* error)
{
    repo->place = place;
    repo->names.clear();
    repo->entries.clear();
    static const char* const args[] = {"status", "--porcelain=v2", "-z", "--untracked-files=normal",
                                       "--ignored=traditional", "--no-renames", nullptr};
    std::vector<char> output;
    if (run_git(place.top, args, &output, error) != 0)
        return -1;
    // Entries end in a NUL; the path is the last field of an ordinary or unmerged
    // one ("1 XY sub mH mI mW hH hI PATH", "u XY sub m1 m2 m3 mW h1 h2 h3 PATH").
    for (std::size_t at = 0; at < output.size();) {
        const char* entry = output.data() + at;
        const std::size_t length = strnlen(entry, output.size() - at);
        at += length + 1;
        if (length < 3 || entry[1] != ' ')
            continue;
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
        add_entry(repo, path, path_length, state == git_state::elsewhere ? git_state::changed : state);
    }
    if (load_submodules(repo, error) != 0)
        return -1;
    const char* names = repo->names.data();
    std::stable_sort(repo->entries.begin(), repo->entries.end(), [&](const git_repo::entry& a, const git_repo::entry& b) {
        return compare_paths(names + a.offset, a.length, names + b.offset, b.length) < 0;
    });
    return 0;
}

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
    return git_state::clean;
}

int git_path_from_top(const git_place& place, const char* below, char* path, int size)
{
    while (below[0] == '.' && below[1] == '/')
        for (below += 2; *below == '/';)
            ++below;
    return std::snprintf(path, static_cast<std::size_t>(size), "%s%s", place.prefix, below);
}

namespace {

// The log's output, taken as it comes: NUL-separated fields, each commit a
// header "/TIME PARENTS" (no path begins with '/'), then the paths it changed;
// git puts a newline before the first path of a commit that is not a merge.
struct log_reader {
    const char* const* paths;
    const std::vector<int>* order;  // the paths' indices, sorted by path
    git_date* dates;
    int count;
    int settled = 0;  // paths dated, or known to be past dating
    bool shallow;
    bool boundary = false;  // the commit is where the shallow clone's history ends:
                            // it lists every file, changed in it or not
    long long time = 0;
    bool first_path = false;
    bool merge = false;

    bool done() const { return settled == count; }

    void header(const char* field)
    {
        char* rest;
        time = std::strtoll(field + 1, &rest, 10);
        int parents = 0;
        for (const char* p = rest; *p != '\0';) {
            while (*p == ' ')
                ++p;
            if (*p == '\0')
                break;
            ++parents;
            while (*p != ' ' && *p != '\0')
                ++p;
        }
        merge = parents > 1;
        first_path = true;
        boundary = shallow && parents == 0;
    }

    void path(const char* field)
    {
        if (first_path && !merge && field[0] == '\n')
            ++field;
        first_path = false;
        auto before = [&](int index, const char* p) { return std::strcmp(paths[index], p) < 0; };
        auto it = std::lower_bound(order->begin(), order->end(), field, before);
        for (; it != order->end() && std::strcmp(paths[*it], field) == 0; ++it) {
            if (dates[*it].how != git_dating::not_found)
                continue;
            dates[*it] = {boundary ? git_dating::beyond_boundary : git_dating::dated, boundary ? 0 : time};
            ++settled;
        }
    }

    void field(const char* text, std::size_t length)
    {
        if (length == 0 || done())
            return;
        if (text[0] == '/')
            header(text);
        else
            path(text);
    }
};

}  // namespace

int git_last_changes(const git_repo& repo, const char* const paths[], int count, git_date dates[], git_error* error)
{
    error->message[0] = '\0';
    for (int i = 0; i < count; ++i)
        dates[i] = {git_dating::not_found, 0};
    if (count == 0)
        return 0;
    std::vector<int> order(static_cast<std::size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return std::strcmp(paths[a], paths[b]) < 0; });

    // No path limits the log: with many of them git would spend more time matching
    // them than the whole history takes to list, and an early end bounds the rest.
    static const char* const args[] = {"log", "--no-color", "--no-show-signature", "--format=%x00/%at %P", "-z",
                                       "--name-only", "--no-renames", "--diff-merges=dense-combined", nullptr};
    git_run run;
    if (!start_git(repo.place.top, args, -1, &run, error))
        return -1;
    log_reader reader{paths, &order, dates, count, 0, repo.place.shallow};
    std::vector<char> field;  // a field that a read cut in two
    char block[65536];
    long got = 0;
    while (!reader.done() && (got = read_output(run, block, sizeof block)) > 0) {
        const char* at = block;
        const char* end = block + got;
        while (at < end && !reader.done()) {
            const char* nul = static_cast<const char*>(std::memchr(at, '\0', static_cast<std::size_t>(end - at)));
            if (nul == nullptr) {
                field.insert(field.end(), at, end);
                break;
            }
            if (field.empty()) {
                reader.field(at, static_cast<std::size_t>(nul - at));
            } else {
                field.insert(field.end(), at, nul + 1);
                reader.field(field.data(), field.size() - 1);
                field.clear();
            }
            at = nul + 1;
        }
    }
    const bool stopped = reader.done();
    if (stopped)
        kill(run.pid, SIGTERM);  // all that was asked is known: the rest of the history is not needed
    if (got < 0)
        set_error(error, "cannot read what git says: %s", std::strerror(errno));
    return finish_git(&run, got >= 0, error, nullptr, stopped);
}
