#include "fsport/config_file.h"

#include "fsport/sizes.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

bool trusted_owner(const struct stat& status)
{
    return status.st_uid == geteuid() || status.st_uid == 0;
}

// Others may write it: everyone, or a group that is not the user's own.
bool writable_by_others_bits(const struct stat& status)
{
    return (status.st_mode & S_IWOTH) != 0 || ((status.st_mode & S_IWGRP) != 0 && status.st_gid != getegid());
}

// The access ACL of a file (its xattr form: a version, then entries of tag,
// permissions and id), read through a descriptor that may have been opened with
// O_PATH, which takes no fgetxattr. Its length, or 0 when it has none.
ssize_t access_acl_of(int fd, unsigned char* acl, std::size_t size)
{
    ssize_t length = fgetxattr(fd, "system.posix_acl_access", acl, size);
    if (length < 0 && errno == EBADF) {
        char path[48];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        length = getxattr(path, "system.posix_acl_access", acl, size);
    }
    return length < 0 ? 0 : length;
}

// Whether an entry of the ACL lets someone but the user write: a named user, the
// owning group or a named group that is not the user's own, as far as the mask
// lets it.
bool acl_lets_others_write(int fd, const struct stat& status)
{
    enum { user = 0x02, owning_group = 0x04, group = 0x08, mask = 0x10, write = 0x02 };
    unsigned char acl[4 + 8 * 64];
    const ssize_t length = access_acl_of(fd, acl, sizeof acl);
    bool masked = true, others = false;
    for (ssize_t at = 4; at + 8 <= length; at += 8) {
        const unsigned tag = acl[at] | acl[at + 1] << 8, permissions = acl[at + 2] | acl[at + 3] << 8;
        const unsigned id = acl[at + 4] | acl[at + 5] << 8 | acl[at + 6] << 16 | static_cast<unsigned>(acl[at + 7]) << 24;
        if (tag == mask)
            masked = (permissions & write) != 0;
        else if ((permissions & write) != 0 &&
                 ((tag == user && id != geteuid()) || (tag == owning_group && status.st_gid != getegid()) ||
                  (tag == group && id != getegid())))
            others = true;
    }
    return others && masked;
}

// Others may write it: everyone, a group that is not the user's own, or someone
// its ACL names.
bool writable_by_others(int fd, const struct stat& status)
{
    return writable_by_others_bits(status) || acl_lets_others_write(fd, status);
}

config_search refuse(config_file* found, config_refusal why, unsigned owner)
{
    found->refusal = why;
    found->owner = owner;
    return found->outcome = config_search::refused;
}

config_search unreadable(config_file* found, int error)
{
    found->error = error;
    return found->outcome = config_search::unreadable;
}

// Reads an open configuration file whole into the record.
config_search read_whole(int fd, config_file* found)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return unreadable(found, errno);
    if (!S_ISREG(status.st_mode))
        return refuse(found, config_refusal::not_regular, status.st_uid);
    found->length = 0;
    for (;;) {
        // One byte more than the room tells a file that is too large.
        char* at = found->text + found->length;
        const std::size_t room = sizeof found->text - found->length;
        const ssize_t got = room > 0 ? pread(fd, at, room, static_cast<off_t>(found->length)) : 0;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return unreadable(found, errno);
        if (got == 0) {
            if (room == 0) {
                char more;
                if (pread(fd, &more, 1, static_cast<off_t>(found->length)) > 0)
                    return refuse(found, config_refusal::too_large, status.st_uid);
            }
            break;
        }
        found->length += static_cast<std::size_t>(got);
    }
    return found->outcome = config_search::found;
}

// The path as shown: from the current directory when it lies beneath it.
void show_path(char* shown, const char* absolute)
{
    char here[path_size];
    const std::size_t length = getcwd(here, sizeof here) != nullptr ? std::strlen(here) : 0;
    if (length > 0 && std::strncmp(absolute, here, length) == 0 &&
        (absolute[length] == '/' || (length == 1 && here[0] == '/')))
        absolute += length == 1 ? 1 : length + 1;
    std::snprintf(shown, config_path_size, "%s", absolute);
}

void clear(config_file* found)
{
    found->directory_fd = -1;
    found->real[0] = '\0';
    found->real_length = 0;
    found->device = found->inode = 0;
    found->outcome = config_search::none;
    found->refusal = config_refusal::none;
    found->error = 0;
    found->owner = 0;
    found->regular = false;
    found->path[0] = '\0';
    found->below[0] = '\0';
    found->length = 0;
}

}  // namespace

namespace {

// Leaves the directory in hand; the search ends with this outcome.
config_search end_search(config_file* found, config_search outcome)
{
    if (found->directory_fd >= 0)
        close(found->directory_fd);
    found->directory_fd = -1;
    return outcome;
}

// A directory where anyone might have put the file: others may write it, or it
// is neither the user's nor root's.
config_refusal distrust_of(int fd, const struct stat& directory)
{
    if (!trusted_owner(directory))
        return config_refusal::directory_owner;
    return writable_by_others(fd, directory) ? config_refusal::directory_writable : config_refusal::none;
}

// The entry .lmstamp, looked at in the directory in hand: none when there is no
// such entry, else what became of it.
config_search look_here(config_file* found)
{
    const int fd = found->directory_fd;
    char file[path_size + sizeof config_file_name + 1];
    std::snprintf(file, sizeof file, "%s%s%s", found->real, found->real_length > 1 ? "/" : "", config_file_name);
    struct stat link, directory;
    if (fstatat(fd, config_file_name, &link, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return config_search::none;
        show_path(found->path, file);
        return end_search(found, unreadable(found, errno));
    }
    show_path(found->path, file);
    found->device = link.st_dev;
    found->inode = link.st_ino;
    struct stat followed;  // what --config would read in its place
    found->regular = fstatat(fd, config_file_name, &followed, 0) == 0 && S_ISREG(followed.st_mode);
    if (fstat(fd, &directory) != 0)
        return end_search(found, unreadable(found, errno));
    if (const config_refusal distrust = distrust_of(fd, directory); distrust != config_refusal::none) {
        found->refusal = distrust;
        found->owner = link.st_uid;
        return found->outcome = config_search::passed_over;
    }
    // Another user's entry is refused before it is opened, whatever it is: a link,
    // or one the user may not open (mode 0600, a socket).
    if (!trusted_owner(link))
        return end_search(found, refuse(found, config_refusal::owner, link.st_uid));
    const int config = openat(fd, config_file_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (config < 0)
        return end_search(found, unreadable(found, errno));
    struct stat status;
    config_search outcome;
    if (fstat(config, &status) != 0)
        outcome = unreadable(found, errno);
    else if (!trusted_owner(status))
        outcome = refuse(found, config_refusal::owner, status.st_uid);
    else if (writable_by_others(config, status))
        outcome = refuse(found, config_refusal::writable, status.st_uid);
    else
        outcome = read_whole(config, found);
    close(config);
    return end_search(found, outcome);
}

// One directory up: true. False when the search ends there, its outcome none at
// the top of a work tree or of the file system, or unreadable after a look that
// failed (which tells nothing of a file further up: the search stops, said).
bool climb(config_file* found)
{
    const int fd = found->directory_fd;
    struct stat here, up, git;
    const bool in_work_tree_top = fstatat(fd, ".git", &git, AT_SYMLINK_NOFOLLOW) == 0;
    const int error = errno;
    const int parent = in_work_tree_top ? -1 : openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!in_work_tree_top && (error != ENOENT || parent < 0 || fstat(fd, &here) != 0 || fstat(parent, &up) != 0)) {
        const int failed = error != ENOENT ? error : errno;
        show_path(found->path, found->real);
        if (parent >= 0)
            close(parent);
        end_search(found, unreadable(found, failed));
        return false;
    }
    const bool top = in_work_tree_top || (here.st_dev == up.st_dev && here.st_ino == up.st_ino);
    end_search(found, config_search::none);
    if (top) {
        if (parent >= 0)
            close(parent);
        found->path[0] = '\0';
        found->outcome = config_search::none;
        return false;
    }
    found->directory_fd = parent;
    // The directory's name goes in front of below, and leaves real.
    char* real = found->real;
    const char* slash = std::strrchr(real, '/');
    const std::size_t name_at = static_cast<std::size_t>(slash - real) + 1;
    const std::size_t name_length = found->real_length - name_at, below_length = std::strlen(found->below);
    if (name_length + 1 + below_length < sizeof found->below) {
        std::memmove(found->below + name_length + 1, found->below, below_length + 1);
        std::memcpy(found->below, real + name_at, name_length);
        found->below[name_length] = '/';
    }
    found->real_length = name_at > 1 ? name_at - 1 : 1;
    real[found->real_length] = '\0';
    return true;
}

// Looks in the directory in hand, then upwards, until a file is found or the search ends.
config_search search_from_here(config_file* found)
{
    for (;;) {
        const config_search here = look_here(found);
        if (here != config_search::none)
            return here;
        if (!climb(found))
            return found->outcome;
    }
}

}  // namespace

config_search config_find(const char* directory, config_file* found)
{
    clear(found);
    if (realpath(directory, found->real) == nullptr)
        return unreadable(found, errno);
    found->directory_fd = open(found->real, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (found->directory_fd < 0)
        return unreadable(found, errno);
    found->real_length = std::strlen(found->real);
    return search_from_here(found);
}

config_search config_find_on(config_file* found)
{
    found->outcome = config_search::none;
    found->refusal = config_refusal::none;
    found->path[0] = '\0';
    if (!climb(found))
        return found->outcome;
    return search_from_here(found);
}

config_search config_read_named(const char* path, const char* directory, config_file* found)
{
    clear(found);
    std::snprintf(found->path, sizeof found->path, "%s", path);
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return unreadable(found, errno);
    const config_search outcome = read_whole(fd, found);
    close(fd);
    // Where the directory lies from the file's own directory, when beneath it.
    char file_real[path_size], directory_real[path_size];
    if (outcome == config_search::found && realpath(path, file_real) != nullptr &&
        realpath(directory, directory_real) != nullptr) {
        char* slash = std::strrchr(file_real, '/');
        const std::size_t length = static_cast<std::size_t>(slash - file_real);
        const bool root = length == 0;
        if (root || (std::strncmp(directory_real, file_real, length) == 0 &&
                     (directory_real[length] == '/' || directory_real[length] == '\0'))) {
            const char* rest = directory_real + (root ? 1 : length + (directory_real[length] == '/'));
            std::snprintf(found->below, sizeof found->below, "%s%s", rest, rest[0] != '\0' ? "/" : "");
        }
    }
    return outcome;
}
