#include "fsport/git_place.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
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

bool within(const char* path, const char* ancestor)
{
    const std::size_t length = std::strlen(ancestor);
    return (length == 1 && ancestor[0] == '/') ||
           (std::strncmp(path, ancestor, length) == 0 && (path[length] == '/' || path[length] == '\0'));
}

// Whether GIT_CEILING_DIRECTORIES keeps git's search from a directory (a real path)
// from reaching the top: a ceiling above the directory at or below the top, which
// git does not enter on its way up.
bool ceiling_between(const char* directory, const char* top)
{
    const char* list = std::getenv("GIT_CEILING_DIRECTORIES");
    bool resolve = true;
    for (const char* at = list; at != nullptr && *at != '\0';) {
        const char* end = std::strchr(at, ':');
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - at) : std::strlen(at);
        char entry[path_size], real[path_size];
        if (length == 0)
            resolve = false;  // the entries after an empty one are taken as they are
        if (length > 0 && length < sizeof entry && at[0] == '/') {
            std::memcpy(entry, at, length);
            entry[length] = '\0';
            const char* ceiling = resolve && realpath(entry, real) != nullptr ? real : entry;
            std::snprintf(entry, sizeof entry, "%s", ceiling);
            for (std::size_t l = std::strlen(entry); l > 1 && entry[l - 1] == '/';)
                entry[--l] = '\0';
            const bool above = within(directory, entry) && std::strcmp(directory, entry) != 0;
            if (above && within(entry, top))
                return true;
        }
        at = end != nullptr ? end + 1 : nullptr;
    }
    return false;
}

bool across_file_systems()
{
    const char* value = std::getenv("GIT_DISCOVERY_ACROSS_FILESYSTEM");
    if (value == nullptr)
        return false;
    for (const char* no : {"", "0", "false", "no", "off"})
        if (strcasecmp(value, no) == 0)
            return false;
    return true;
}

// The nearest directory at or above a directory that holds a .git, by its real path.
struct nearest_git {
    char top[path_size];
    struct stat git;  // of its .git, not followed
    bool certain;     // git's own search from the directory ends there too
};

bool find_nearest(const char* directory, nearest_git* n)
{
    char* here = n->top;
    struct stat status;
    if (realpath(directory[0] != '\0' ? directory : ".", here) == nullptr || std::strstr(here, "/.git/") != nullptr ||
        (std::strlen(here) >= 5 && std::strcmp(here + std::strlen(here) - 5, "/.git") == 0) ||
        stat(here, &status) != 0)
        return false;  // within a repository's own directory, which is no work tree
    const dev_t device = status.st_dev;
    bool one_device = true;
    char start[path_size];
    std::snprintf(start, sizeof start, "%s", here);
    std::size_t top = std::strlen(here);
    for (;;) {
        char git[path_size + 16];
        std::snprintf(git, sizeof git, "%.*s/.git", static_cast<int>(top), here);
        if (lstat(git, &n->git) == 0)
            break;
        if (errno != ENOENT || top <= 1)
            return false;
        while (top > 1 && here[top - 1] != '/')
            --top;
        if (top > 1)
            --top;  // the slash before the last name
        char parent[path_size];
        std::snprintf(parent, sizeof parent, "%.*s", static_cast<int>(top), here);
        if (stat(parent, &status) != 0)
            return false;
        one_device = one_device && status.st_dev == device;
    }
    here[top > 0 ? top : 1] = '\0';
    n->certain = (one_device || across_file_systems()) && !ceiling_between(start, here);
    return true;
}

// The place of a directory found without running git, where the usual layout
// makes that certain: a .git directory of the user's own in it or above it, and no
// variable that moves the repository. False to ask git (a .git file of a linked
// work tree or a submodule, GIT_DIR and the like, or no .git at all, which git
// reports).
bool place_by_layout(const char* directory, git_place* place)
{
    nearest_git n;
    if (git_repository_named() || !find_nearest(directory, &n) || !n.certain)
        return false;
    // Only a repository of the user's own: git decides of another's.
    struct stat status;
    if (!S_ISDIR(n.git.st_mode) || n.git.st_uid != geteuid() || stat(n.top, &status) != 0 || status.st_uid != geteuid())
        return false;
    char here[path_size];
    if (realpath(directory[0] != '\0' ? directory : ".", here) == nullptr)
        return false;
    const std::size_t top_length = std::strlen(n.top);
    const char* rest = top_length == 1 ? here + 1 : here + top_length + (here[top_length] == '/' ? 1 : 0);
    if (std::snprintf(place->prefix, sizeof place->prefix, "%s%s", rest, rest[0] != '\0' ? "/" : "") >=
            static_cast<int>(sizeof place->prefix) ||
        std::snprintf(place->shallow_file, sizeof place->shallow_file, "%s%s.git/shallow", n.top,
                      top_length == 1 ? "" : "/") >= static_cast<int>(sizeof place->shallow_file))
        return false;
    std::snprintf(place->top, sizeof place->top, "%s", n.top);
    struct stat shallow;
    place->shallow = lstat(place->shallow_file, &shallow) == 0;
    place->device = status.st_dev;
    place->inode = status.st_ino;
    return true;
}

// The directory's path from the top: the last `levels` names of its real path.
bool prefix_by_levels(const char* directory, int levels, git_place* place)
{
    char here[path_size];
    if (realpath(directory, here) == nullptr)
        return false;
    const char* start = here + std::strlen(here);
    for (int level = 0; level < levels; ++level) {
        while (start > here && start[-1] != '/')
            --start;
        if (start == here)
            return false;
        if (level + 1 < levels)
            --start;
    }
    return std::snprintf(place->prefix, sizeof place->prefix, "%s%s", levels > 0 ? start : "", levels > 0 ? "/" : "") <
           static_cast<int>(sizeof place->prefix);
}

}  // namespace

bool git_repository_named()
{
    return std::getenv("GIT_DIR") != nullptr || std::getenv("GIT_WORK_TREE") != nullptr;
}

bool git_nearest_top(const char* directory, unsigned long long* device, unsigned long long* inode)
{
    nearest_git n;
    struct stat status;
    if (git_repository_named() || !find_nearest(directory, &n) || !n.certain || stat(n.top, &status) != 0)
        return false;
    *device = status.st_dev;
    *inode = status.st_ino;
    return true;
}

int git_find_place(const char* directory, git_place* place, git_error* error)
{
    if (directory[0] == '\0')
        directory = ".";
    if (place_by_layout(directory, place))
        return 0;
    static const char* const args[] = {"rev-parse", "--is-inside-work-tree", "--is-shallow-repository", "--show-cdup",
                                       "--git-path", "shallow", nullptr};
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
    // The shallow file's path is the rest, whatever bytes its names hold, less its
    // newline; the way up to the top is "../" as often as the directory is deep.
    output.back() = '\0';
    const char* shallow_path = output.data() + at;
    int levels = 0;
    for (const char* p = up; std::strncmp(p, "../", 3) == 0; p += 3)
        ++levels;
    const int top_length = std::snprintf(place->top, sizeof place->top, "%s%s%s", directory,
                                         up[0] != '\0' && directory[std::strlen(directory) - 1] != '/' ? "/" : "", up);
    const int shallow_length = std::snprintf(place->shallow_file, sizeof place->shallow_file, "%s%s%s",
                                             shallow_path[0] == '/' ? "" : directory, shallow_path[0] == '/' ? "" : "/",
                                             shallow_path);
    if (top_length >= static_cast<int>(sizeof place->top) ||
        shallow_length >= static_cast<int>(sizeof place->shallow_file) || !prefix_by_levels(directory, levels, place)) {
        set_error(error, "%s", std::strerror(ENAMETOOLONG));
        return -1;
    }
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
    std::snprintf(place->shallow_file, sizeof place->shallow_file, "%s", known.shallow_file);
    place->device = known.device;
    place->inode = known.inode;
    place->shallow = known.shallow;
    return true;
}

int git_path_from_top(const git_place& place, const char* below, char* path, int size)
{
    while (below[0] == '.' && below[1] == '/')
        for (below += 2; *below == '/';)
            ++below;
    return std::snprintf(path, static_cast<std::size_t>(size), "%s%s", place.prefix, below);
}
