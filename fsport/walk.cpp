#include "fsport/walk.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

struct tree_walk {
    FTS* fts;
    FTSENT* last;
};

namespace {

tree_walk the_walk;  // one tree is walked at a time

}  // namespace

operand_kind look_at_operand(const char* path)
{
    struct stat status;
    if (stat(path, &status) != 0)
        return operand_kind::missing;
    return S_ISDIR(status.st_mode) ? operand_kind::directory : operand_kind::file;
}

int open_directory(const char* path)
{
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void close_directory(int fd)
{
    if (fd >= 0)
        close(fd);
}

tree_walk* tree_open(const char* root, bool one_file_system)
{
    char* roots[2] = {const_cast<char*>(root), nullptr};
    // No change of the current directory: the paths stay valid for anyone who
    // opens them meanwhile. No status of the entries either: a name tells a file
    // from a directory, and the check takes the status of what it opens.
    int flags = FTS_PHYSICAL | FTS_NOCHDIR | FTS_NOSTAT | FTS_COMFOLLOW;
    if (one_file_system)
        flags |= FTS_XDEV;
    the_walk.fts = fts_open(roots, flags, nullptr);
    the_walk.last = nullptr;
    return the_walk.fts == nullptr ? nullptr : &the_walk;
}

tree_entry tree_next(tree_walk* walk)
{
    for (;;) {
        errno = 0;
        FTSENT* e = fts_read(walk->fts);
        walk->last = e;
        tree_entry entry{};
        if (e == nullptr) {
            entry.event = errno == 0 ? tree_event::end : tree_event::unreadable;
            entry.error = errno;
            entry.path = "";
            entry.name = "";
            return entry;
        }
        entry.path = e->fts_path;
        entry.name = e->fts_name;
        entry.level = static_cast<int>(e->fts_level);
        entry.directory_length = e->fts_level == 0 ? 0 : e->fts_pathlen - e->fts_namelen;
        switch (e->fts_info) {
        case FTS_D:
            entry.event = tree_event::enter;
            return entry;
        case FTS_DP:
            entry.event = tree_event::leave;
            return entry;
        case FTS_DNR:
        case FTS_ERR:
            entry.event = tree_event::unreadable;
            entry.error = e->fts_errno;
            return entry;
        case FTS_DC:  // a directory that leads back to one above it
            continue;
        default:
            entry.event = tree_event::file;
            return entry;
        }
    }
}

void tree_skip(tree_walk* walk)
{
    if (walk->last != nullptr)
        fts_set(walk->fts, walk->last, FTS_SKIP);
}

void tree_close(tree_walk* walk)
{
    fts_close(walk->fts);
    walk->fts = nullptr;
}
