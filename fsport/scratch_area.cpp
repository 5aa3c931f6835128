// The scratch directory of a directory: made, checked, locked, closed.
#include "fsport/replace_parts.h"

#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

const int lock_wait_ms = 10000;  // how long a second run waits for the first
const int lock_poll_ms = 20;

int fail_area(scratch_area* area, replace_step step)
{
    area->failed = step;
    area->error = errno;
    return -1;
}

// Waits a bounded time for the lock on the scratch directory.
int lock_scratch(int fd)
{
    for (int waited = 0;; waited += lock_poll_ms) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        if (waited >= lock_wait_ms) {
            errno = EWOULDBLOCK;
            return -1;
        }
        const timespec pause{0, lock_poll_ms * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

// Group and others may do nothing in it that they may not do in its directory.
bool more_open(unsigned mode, unsigned than)
{
    return (mode & 077 & ~(than & 077)) != 0;
}

// The scratch directory may be used when it is this user's own, or belongs to the
// user who owns its directory too (who can already replace every name there), and
// is no more open than its directory. One of this user's that others may write to,
// or that is more open, is made private first; where the file system keeps one mode
// for every entry (FAT), that mode is its directory's as well.
int check_rights(scratch_area* area, struct stat* mine)
{
    struct stat parent;
    if (fstatat(area->dir_fd, "", &parent, AT_EMPTY_PATH) != 0)
        return fail_area(area, replace_step::scratch_dir);
    const bool own = mine->st_uid == geteuid();
    errno = 0;
    if (!own && mine->st_uid != parent.st_uid)
        return fail_area(area, replace_step::scratch_owner);
    const bool writable_by_others = (mine->st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!more_open(mine->st_mode, parent.st_mode) && !(own && writable_by_others))
        return 0;
    if (own) {
        fchmod(area->fd, 0700);  // judged by what it left
        if (fstat(area->fd, mine) != 0)
            return fail_area(area, replace_step::scratch_dir);
    }
    errno = 0;
    if (more_open(mine->st_mode, parent.st_mode))
        return fail_area(area, own ? replace_step::scratch_too_open : replace_step::scratch_owner);
    return 0;
}

// Checks the open scratch directory, locks it, and makes sure that it is still the
// scratch directory of its directory: 0; 1 when its name is gone or now another
// directory's (the lock is then worth nothing); -1 with failed set.
int lock_and_check(scratch_area* area, struct stat* mine)
{
    if (fstat(area->fd, mine) != 0)
        return fail_area(area, replace_step::scratch_dir);
    if (check_rights(area, mine) != 0)
        return -1;
    if (lock_scratch(area->fd) != 0)
        return fail_area(area, errno == EWOULDBLOCK ? replace_step::locked : replace_step::scratch_dir);
    area->locked = true;
    struct stat named;
    if (fstatat(area->dir_fd, scratch_dir_name, &named, AT_SYMLINK_NOFOLLOW) == 0)
        return same_inode(*mine, named) ? 0 : 1;
    return errno == ENOENT ? 1 : fail_area(area, replace_step::scratch_dir);
}

// Under the lock no other run is using the scratch directory: a regular file in it
// named as a file of its directory is a copy that a run ended by SIGKILL (or by the
// machine's end) left, and goes. Anything else stays, $$$/$$$ among them
// (versions kept for the user to see).
void remove_leftovers(int dir_fd, int fd)
{
    alignas(dirent64) char entries[4096];
    if (lseek(fd, 0, SEEK_SET) != 0)
        return;
    for (;;) {
        const ssize_t got = getdents64(fd, entries, sizeof entries);
        if (got <= 0)
            return;
        for (ssize_t at = 0; at < got;) {
            const dirent64* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            struct stat seen, original;
            const bool regular = entry->d_type == DT_REG ||
                                 (entry->d_type == DT_UNKNOWN &&
                                  fstatat(fd, entry->d_name, &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(seen.st_mode));
            if (regular && fstatat(dir_fd, entry->d_name, &original, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(original.st_mode))
                unlinkat(fd, entry->d_name, 0);
        }
    }
}

}  // namespace

int replace_make_scratch_dir(int dir_fd)
{
    return mkdirat(dir_fd, scratch_dir_name, 0700) == 0 ? 0 : errno;
}

void scratch_init(scratch_area* area, int dir_fd)
{
    area->dir_fd = dir_fd;
    area->fd = -1;
    area->made_here = false;
    area->locked = false;
    area->active = 0;
    area->signal_slot = -1;
    area->traits = fs_traits{};
    area->failed = replace_step::none;
    area->error = 0;
}

int scratch_open(scratch_area* area, int dir_fd)
{
    area->dir_fd = dir_fd;
    area->fd = -1;
    area->locked = false;
    area->active = 0;
    area->failed = replace_step::none;
    area->error = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Only a real directory here, never a link that could lead out of this one.
        area->fd = openat(dir_fd, scratch_dir_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (area->fd < 0) {
            if (errno != ENOENT)
                return fail_area(area, replace_step::scratch_dir);
            const int made = replace_make_scratch_dir(dir_fd);
            if (made != 0 && made != EEXIST) {
                errno = made;  // the reason mkdir gave, not the missing name
                return fail_area(area, replace_step::scratch_dir);
            }
            area->made_here = area->made_here || made == 0;
            continue;
        }
        // Another run may have removed the directory before the lock was ours:
        // then it is made anew. Any other failure stops here.
        struct stat mine;
        const int checked = lock_and_check(area, &mine);
        if (checked == 0) {
            remove_leftovers(area->dir_fd, area->fd);
            area->traits = fs_traits_of(area->fd, mine.st_dev);
            if (area->made_here)
                area->signal_slot = signal_table_add_dir(dir_fd, area->fd);
            return 0;
        }
        scratch_close(area, false);
        if (checked < 0)
            return -1;
    }
    errno = ENOENT;
    return fail_area(area, replace_step::scratch_dir);
}

int scratch_relock(scratch_area* area)
{
    area->failed = replace_step::none;
    struct stat mine;
    const int checked = lock_and_check(area, &mine);
    if (checked == 0)
        return 0;
    // Gone, or not to be trusted: closed, and opened afresh where that is right.
    scratch_close(area, false);
    return checked > 0 ? scratch_open(area, area->dir_fd) : -1;
}

void scratch_close(scratch_area* area, bool remove_if_made_here)
{
    if (area->fd < 0)
        return;
    // Removed while still locked, so that no other run is using it: rmdir fails
    // on anything left inside, which then stays.
    if (remove_if_made_here && area->made_here)
        unlinkat(area->dir_fd, scratch_dir_name, AT_REMOVEDIR);
    signal_table_drop_dir(area->signal_slot);
    area->signal_slot = -1;
    close(area->fd);  // the lock goes with it
    area->fd = -1;
    area->locked = false;
}

void scratch_job_ended(scratch_area* area)
{
    if (--area->active == 0 && area->fd >= 0 && area->locked) {
        flock(area->fd, LOCK_UN);
        area->locked = false;
    }
}
