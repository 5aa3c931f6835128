#include "fsport/config_file.h"

#include "fsport/sizes.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool trusted_owner(const struct stat& status)
{
    return status.st_uid == geteuid() || status.st_uid == 0;
}

// Others may write it: everyone, or a group that is not the user's own.
bool writable_by_others(const struct stat& status)
{
    return (status.st_mode & S_IWOTH) != 0 || ((status.st_mode & S_IWGRP) != 0 && status.st_gid != getegid());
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
    found->outcome = config_search::none;
    found->refusal = config_refusal::none;
    found->error = 0;
    found->owner = 0;
    found->path[0] = '\0';
    found->below[0] = '\0';
    found->length = 0;
}

}  // namespace

config_search config_find(const char* directory, config_file* found)
{
    clear(found);
    char real[path_size];
    if (realpath(directory, real) == nullptr)
        return unreadable(found, errno);
    int fd = open(real, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return unreadable(found, errno);
    std::size_t real_length = std::strlen(real);
    for (;;) {
        char file[path_size + sizeof config_file_name + 1];
        std::snprintf(file, sizeof file, "%s%s%s", real, real_length > 1 ? "/" : "", config_file_name);
        struct stat link;
        if (fstatat(fd, config_file_name, &link, AT_SYMLINK_NOFOLLOW) == 0) {
            show_path(found->path, file);
            // Another user's entry is refused before it is opened, whatever it is: a
            // link, or one the user may not open (mode 0600, a socket), which would
            // otherwise stop the run.
            if (!trusted_owner(link)) {
                close(fd);
                return refuse(found, config_refusal::owner, link.st_uid);
            }
            const int config = openat(fd, config_file_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            close(fd);
            if (config < 0)
                return unreadable(found, errno);
            struct stat status;
            config_search outcome;
            if (fstat(config, &status) != 0)
                outcome = unreadable(found, errno);
            else if (!trusted_owner(status))
                outcome = refuse(found, config_refusal::owner, status.st_uid);
            else if (writable_by_others(status))
                outcome = refuse(found, config_refusal::writable, status.st_uid);
            else
                outcome = read_whole(config, found);
            close(config);
            return outcome;
        }
        if (errno != ENOENT) {
            show_path(found->path, file);
            close(fd);
            return unreadable(found, errno);
        }
        // The top of a work tree, or of the file system, ends the search. A look
        // that fails tells nothing of a file further up: the search stops, said.
        struct stat here, up, git;
        const bool in_work_tree_top = fstatat(fd, ".git", &git, AT_SYMLINK_NOFOLLOW) == 0;
        const int error = errno;
        const int parent = in_work_tree_top ? -1 : openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (!in_work_tree_top && (error != ENOENT || parent < 0 || fstat(fd, &here) != 0 || fstat(parent, &up) != 0)) {
            const int failed = error != ENOENT ? error : errno;
            show_path(found->path, real);
            close(fd);
            if (parent >= 0)
                close(parent);
            return unreadable(found, failed);
        }
        const bool top = in_work_tree_top || (here.st_dev == up.st_dev && here.st_ino == up.st_ino);
        close(fd);
        if (top) {
            if (parent >= 0)
                close(parent);
            return config_search::none;
        }
        fd = parent;
        // The directory's name goes in front of below, and leaves real.
        const char* slash = std::strrchr(real, '/');
        const std::size_t name_at = static_cast<std::size_t>(slash - real) + 1;
        const std::size_t name_length = real_length - name_at, below_length = std::strlen(found->below);
        if (name_length + 1 + below_length < sizeof found->below) {
            std::memmove(found->below + name_length + 1, found->below, below_length + 1);
            std::memcpy(found->below, real + name_at, name_length);
            found->below[name_length] = '/';
        }
        real_length = name_at > 1 ? name_at - 1 : 1;
        real[real_length] = '\0';
    }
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
