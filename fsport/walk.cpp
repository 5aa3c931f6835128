#include "fsport/walk.h"

#include "fsport/identity_set.h"
#include "fsport/list_ahead.h"
#include "fsport/sizes.h"
#include "fsport/walk_records.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

const int this_directory = AT_FDCWD;

namespace {

enum { level_buffer_size = 8192 };
int operand_in_hand = 0;  // the operand whose walk makes the next top record

// One directory being listed: its record and what getdents gave of it.
struct level {
    int directory;
    unsigned char* buffer;  // level_buffer_size bytes, kept for the next directory this deep
    const unsigned char* bytes;  // what is read: the buffer, or a block listed ahead
    long position, end;
    bool tree;              // its subdirectories are walked too
    bool done;              // listed to the end, or its listing failed
    int job;                // listed ahead, or -1
};

level* levels = nullptr;
int depth = 0, level_room = 0;

struct walk_state {
    walk_rules rules;
    const char* const* operands;
    int count;
    int next_operand;
    bool started;
    unsigned long long root_device;  // of the operand being walked
    int last_file_parent = -1;       // the record of the last file operand's directory
    // A subdirectory met in a tree, walked once its entry has been yielded.
    int descend_parent = -1;
    const char* descend_name;
    identity_set walked;        // directories
    identity_set operand_files; // 1: not yet dealt with, 2: dealt with
    identity_set linked_files;  // files of more than one name dealt with
} w;

entry_type type_of_dirent(unsigned char d_type)
{
    switch (d_type) {
    case DT_REG: return entry_type::regular;
    case DT_DIR: return entry_type::directory;
    case DT_LNK: return entry_type::symbolic_link;
    case DT_FIFO: return entry_type::fifo;
    case DT_SOCK: return entry_type::socket;
    case DT_CHR:
    case DT_BLK: return entry_type::device;
    default: return entry_type::unknown;
    }
}

entry_type type_of_mode(mode_t mode)
{
    if (S_ISREG(mode))
        return entry_type::regular;
    if (S_ISDIR(mode))
        return entry_type::directory;
    if (S_ISLNK(mode))
        return entry_type::symbolic_link;
    if (S_ISFIFO(mode))
        return entry_type::fifo;
    if (S_ISSOCK(mode))
        return entry_type::socket;
    return entry_type::device;
}

void push_level(int directory, bool tree)
{
    if (depth == level_room) {
        const int room = level_room == 0 ? 16 : level_room * 2;
        level* grown = static_cast<level*>(std::realloc(levels, sizeof(level) * static_cast<std::size_t>(room)));
        if (grown == nullptr)
            std::abort();
        for (int i = level_room; i < room; ++i)
            grown[i].buffer = nullptr;
        levels = grown;
        level_room = room;
    }
    level& l = levels[depth++];
    if (l.buffer == nullptr) {
        l.buffer = static_cast<unsigned char*>(std::malloc(level_buffer_size));
        if (l.buffer == nullptr)
            std::abort();
    }
    l.directory = directory;
    l.bytes = l.buffer;
    l.position = l.end = 0;
    l.tree = tree;
    l.done = false;
    l.job = -1;
}

// A directory the walk has opened itself is listed ahead too, when threads do.
void list_ahead_too(level& l)
{
    if (!list_ahead_running())
        return;
    l.job = list_ahead_add(walk_directory_fd(l.directory), l.tree);
    if (l.job >= 0)
        list_ahead_front(l.job);
}

void pop_level()
{
    level& l = levels[--depth];
    if (l.job >= 0)
        list_ahead_drop(l.job);  // before its descriptor goes
    l.job = -1;
    walk_release(l.directory);
    if (depth > 0 && levels[depth - 1].job >= 0)
        list_ahead_front(levels[depth - 1].job);
}

void fill(walk_item* item, walk_event event, int directory, const char* name, int error)
{
    item->event = event;
    item->type = entry_type::unknown;
    item->operand = false;
    item->directory = directory;
    item->error = error;
    item->name = name;
}

// A directory opened to be walked: checked to be the one that was looked at.
int open_checked_directory(int parent_fd, const char* name, const struct stat& looked, int* error)
{
    const int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = errno == ELOOP || errno == ENOTDIR ? walk_changed : errno;
        return -1;
    }
    struct stat opened;
    if (fstat(fd, &opened) != 0 || opened.st_dev != looked.st_dev || opened.st_ino != looked.st_ino) {
        *error = walk_changed;
        close(fd);
        return -1;
    }
    return fd;
}

// A subdirectory opened ahead by a listing thread, looked at and checked there as
// descend does (but for the directories walked already, which only the walk knows).
int open_ahead(void*, int parent_fd, const char* name, listed_child* child)
{
    struct stat looked;
    if (fstatat(parent_fd, name, &looked, AT_SYMLINK_NOFOLLOW) != 0) {
        child->error = errno;
        return -1;
    }
    child->error = 0;
    if (!S_ISDIR(looked.st_mode) || (w.rules.one_file_system && looked.st_dev != w.root_device))
        return -1;  // left to the walk, which sees for itself
    child->device = looked.st_dev;
    child->inode = looked.st_ino;
    return open_checked_directory(parent_fd, name, looked, &child->error);
}

bool enter_ahead(void*, const char* name)
{
    return w.rules.may_enter(w.rules.context, name);
}

// The subdirectory, when a listing thread opened it ahead: walked from its job, or
// passed over when it was walked already (true).
bool adopt(int parent, const char* name, bool* walked)
{
    const int parent_job = levels[depth - 1].job;
    listed_child child;
    if (parent_job < 0 || !list_ahead_adopt(parent_job, name, &child))
        return false;
    // Its name must still be that directory now that the walk comes to it: one moved
    // out of the tree or removed since is left to descend, which sees what is there.
    struct stat looked;
    if (fstatat(walk_directory_fd(parent), name, &looked, AT_SYMLINK_NOFOLLOW) != 0 ||
        looked.st_dev != child.device || looked.st_ino != child.inode) {
        list_ahead_drop(child.job);
        close(child.fd);
        return false;
    }
    *walked = identity_mark(w.walked, child.device, child.inode) != 0;
    if (*walked) {
        list_ahead_drop(child.job);
        close(child.fd);
        return true;
    }
    identity_put(&w.walked, child.device, child.inode, 1);
    push_level(new_record(child.fd, parent, operand_in_hand, name, std::strlen(name)), true);
    levels[depth - 1].job = child.job;
    return true;
}

// Goes into the subdirectory met last. False when it is not walked (a failure
// goes into the item).
bool descend(walk_item* item)
{
    const int parent = w.descend_parent;
    const char* name = w.descend_name;
    w.descend_parent = -1;
    bool walked_already = false;
    if (adopt(parent, name, &walked_already))
        return false;
    struct stat looked;
    if (fstatat(walk_directory_fd(parent), name, &looked, AT_SYMLINK_NOFOLLOW) != 0) {
        fill(item, walk_event::failed_directory, parent, name, errno);
        return true;
    }
    if (!S_ISDIR(looked.st_mode)) {
        fill(item, walk_event::failed_directory, parent, name, walk_changed);
        return true;
    }
    if ((w.rules.one_file_system && looked.st_dev != w.root_device) ||
        identity_mark(w.walked, looked.st_dev, looked.st_ino) != 0)
        return false;
    int error = 0;
    const int fd = open_checked_directory(walk_directory_fd(parent), name, looked, &error);
    if (fd < 0) {
        fill(item, walk_event::failed_directory, parent, name, error);
        return true;
    }
    identity_put(&w.walked, looked.st_dev, looked.st_ino, 1);
    push_level(new_record(fd, parent, operand_in_hand, name, std::strlen(name)), true);
    list_ahead_too(levels[depth - 1]);
    return false;
}

// The next block of a level's listing: its length, 0 at the end, or -1 with errno set.
long next_block(level& l)
{
    l.bytes = l.buffer;
    if (l.job < 0)
        return syscall(SYS_getdents64, walk_directory_fd(l.directory), l.buffer, level_buffer_size);
    int error = 0;
    long length = 0;
    switch (list_ahead_next(l.job, &l.bytes, &length, &error)) {
    case 1: return length;
    case 0: errno = error; return error != 0 ? -1 : 0;
    default: return list_ahead_own_read(l.job, l.buffer, level_buffer_size);
    }
}

enum class level_step { yielded, exhausted, again };

// The next entry of the deepest directory being listed, or the failure of its
// listing; again when the entry was a directory of a tree, to be walked or passed over.
level_step next_in_level(walk_item* item)
{
    level& l = levels[depth - 1];
    if (l.done)
        return level_step::exhausted;
    if (l.position >= l.end) {
        const long got = next_block(l);
        l.done = got <= 0;
        if (got < 0) {
            fill(item, walk_event::failed_directory, l.directory, "", errno);
            return level_step::yielded;
        }
        if (got == 0)
            return level_step::exhausted;
        l.position = 0;
        l.end = got;
    }
    const auto* entry = reinterpret_cast<const dirent64*>(l.bytes + l.position);
    l.position += entry->d_reclen;
    fill(item, walk_event::entry, l.directory, entry->d_name, 0);
    item->type = type_of_dirent(entry->d_type);
    if (!l.tree)
        return level_step::yielded;
    // In a tree a directory is shown by its entries: it is walked or passed over.
    const char* name = entry->d_name;
    if (item->type == entry_type::unknown) {
        struct stat looked;
        if (fstatat(walk_directory_fd(l.directory), name, &looked, AT_SYMLINK_NOFOLLOW) == 0)
            item->type = type_of_mode(looked.st_mode);
    }
    if (item->type != entry_type::directory)
        return level_step::yielded;
    const bool dots = name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
    if (!dots && w.rules.enter(w.rules.context, l.directory, name)) {
        w.descend_parent = l.directory;
        w.descend_name = name;
    }
    return level_step::again;
}

// The part of an operand before its last name: "src/" of "src/A.C", "" of "A.C".
std::size_t directory_part(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
}

// A file operand: its directory opened (or the last one's, when it is the same).
bool file_operand(const char* path, const struct stat& named, walk_item* item)
{
    const std::size_t dir_length = directory_part(path);
    int directory = w.last_file_parent;
    if (directory < 0 || std::strncmp(top_path(directory), path, dir_length) != 0 ||
        top_path(directory)[dir_length] != '\0') {
        if (directory >= 0)
            walk_release(directory);
        w.last_file_parent = -1;
        char dir_path[path_size];
        const bool fits = dir_length < sizeof dir_path;
        if (fits) {
            std::memcpy(dir_path, path, dir_length);
            dir_path[dir_length] = '\0';
        }
        const int fd = !fits ? -1 : open(dir_length == 0 ? "." : dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            fill(item, walk_event::failed_operand, -1, path, fits ? errno : ENAMETOOLONG);
            return true;
        }
        directory = new_record(fd, -1, operand_in_hand, path, dir_length);
        w.last_file_parent = directory;
    }
    fill(item, walk_event::entry, directory, path + dir_length, 0);
    item->operand = true;
    item->type = type_of_mode(named.st_mode);
    return true;
}

// Starts on the next operand: an item to yield (a file, a failure), or a directory
// pushed to be listed (false).
bool start_operand(walk_item* item)
{
    operand_in_hand = w.next_operand;
    const char* path = w.operands[w.next_operand++];
    struct stat named, followed;
    if (lstat(path, &named) != 0 || (S_ISLNK(named.st_mode) && stat(path, &followed) != 0)) {
        fill(item, walk_event::failed_operand, -1, path, errno);
        return true;
    }
    if (!S_ISLNK(named.st_mode))
        followed = named;
    if (!S_ISDIR(followed.st_mode))
        return file_operand(path, named, item);
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat opened;
    if (fd < 0 || fstat(fd, &opened) != 0) {
        fill(item, walk_event::failed_operand, -1, path, errno);
        if (fd >= 0)
            close(fd);
        return true;
    }
    if (identity_mark(w.walked, opened.st_dev, opened.st_ino) != 0) {
        close(fd);  // walked already, by another operand
        return false;
    }
    identity_put(&w.walked, opened.st_dev, opened.st_ino, 1);
    w.root_device = opened.st_dev;
    push_level(new_record(fd, -1, operand_in_hand, path, std::strlen(path)), w.rules.recursive);
    list_ahead_too(levels[depth - 1]);
    return false;
}

// The file operands that are files of their own, so that a walk that meets one
// deals with it once.
void note_operand_files()
{
    for (int i = 0; i < w.count; ++i) {
        struct stat named;
        if (lstat(w.operands[i], &named) == 0 && S_ISREG(named.st_mode))
            identity_put(&w.operand_files, named.st_dev, named.st_ino, 1);
    }
}

}  // namespace

bool path_is_directory(const char* path)
{
    struct stat status;
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

bool path_reachable(const char* path)
{
    struct stat status;
    return stat(path, &status) == 0;
}

void walk_begin(const walk_rules& rules, const char* const* operands, int count)
{
    walk_end();
    w.rules = rules;
    w.operands = operands;
    w.count = count;
    w.next_operand = 0;
    operand_in_hand = 0;
    w.started = false;
    w.last_file_parent = -1;
    w.descend_parent = -1;
    note_operand_files();
}

bool walk_next(walk_item* item)
{
    for (;;) {
        if (w.descend_parent >= 0 && descend(item))
            return true;
        if (depth > 0) {
            const level_step step = next_in_level(item);
            if (step == level_step::yielded)
                return true;
            if (step == level_step::exhausted)
                pop_level();
            continue;
        }
        if (w.count == 0) {
            if (w.started)
                return false;
            w.started = true;
            const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            struct stat opened;
            if (fd < 0 || fstat(fd, &opened) != 0) {
                fill(item, walk_event::failed_directory, -1, ".", errno);
                return true;
            }
            identity_put(&w.walked, opened.st_dev, opened.st_ino, 1);
            w.root_device = opened.st_dev;
            push_level(new_record(fd, -1, operand_in_hand, "", 0), w.rules.recursive);
            list_ahead_too(levels[depth - 1]);
            continue;
        }
        if (w.next_operand == w.count)
            return false;
        if (start_operand(item))
            return true;
    }
}

void walk_end()
{
    while (depth > 0)
        pop_level();
    list_ahead_stop();
    if (w.last_file_parent >= 0)
        walk_release(w.last_file_parent);
    w.last_file_parent = -1;
    w.descend_parent = -1;
    identity_clear(&w.walked);
    identity_clear(&w.operand_files);
    identity_clear(&w.linked_files);
    // Once nothing holds a record, the walk's memory goes back.
    if (!records_let_go())
        return;
    for (int i = 0; i < level_room; ++i)
        std::free(levels[i].buffer);
    std::free(levels);
    levels = nullptr;
    level_room = 0;
}


bool walk_claim_file(unsigned long long device, unsigned long long inode, unsigned long long links)
{
    const unsigned char mark = identity_mark(w.operand_files, device, inode);
    if (mark == 2)
        return false;
    if (mark == 1)
        identity_put(&w.operand_files, device, inode, 2);
    if (links > 1) {
        if (identity_mark(w.linked_files, device, inode) != 0)
            return false;
        identity_put(&w.linked_files, device, inode, 1);
    }
    return true;
}

void walk_file_replaced(unsigned long long device, unsigned long long old_inode, unsigned long long new_inode)
{
    if (identity_mark(w.operand_files, device, old_inode) != 0)
        identity_put(&w.operand_files, device, new_inode, 2);
}

void walk_list_ahead(int threads)
{
    if (threads <= 0 || list_ahead_running())
        return;
    list_ahead_start(w.rules.recursive ? threads : 1, list_rules{open_ahead, enter_ahead, nullptr});
    // The directories being listed go on from where the walk is; the entries it has
    // read and not yet come to may hold subdirectories to open ahead.
    for (int i = 0; i < depth; ++i) {
        level& l = levels[i];
        if (l.done)
            continue;
        list_ahead_too(l);
        if (l.job >= 0 && l.position < l.end)
            list_ahead_note(l.job, l.bytes + l.position, l.end - l.position);
    }
}
