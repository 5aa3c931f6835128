#include "fsport/replace.h"

#include "fsport/console.h"
#include "fsport/ftime.h"
#include "fsport/posix_status.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <pthread.h>
#include <linux/limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

enum { signal_slots = replace_group_room };
const int guarded_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};
const int lock_wait_ms = 10000;  // how long a second run waits for the first
const int lock_poll_ms = 20;

text_stream writer;  // one scratch file is written at a time

// The scratch files in being, for the signal handler: a slot is marked in use only
// once its name is complete, and cleared only after its file is renamed or gone.
struct signal_slot {
    int scratch_fd;
    char name[256];
    volatile sig_atomic_t in_use;
};
signal_slot slots[signal_slots];

int claim_slot(int scratch_fd, const char* name)
{
    for (int i = 0; i < signal_slots; ++i) {
        if (slots[i].in_use)
            continue;
        slots[i].scratch_fd = scratch_fd;
        std::memcpy(slots[i].name, name, sizeof slots[i].name);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        slots[i].in_use = 1;
        return i;
    }
    return -1;
}

void release_slot(int slot)
{
    if (slot >= 0)
        slots[slot].in_use = 0;
}

void remove_scratch_files_and_end(int signal_number)
{
    const int error = errno;
    for (signal_slot& slot : slots)
        if (slot.in_use)
            unlinkat(slot.scratch_fd, slot.name, 0);  // async-signal-safe
    console_write_pending_on_signal(signal_number);
    errno = error;
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);  // delivered when the handler returns: the process ends as it would have
}

int fail(replace_job* job, replace_step step)
{
    job->failed = step;
    job->error = errno;
    return -1;
}

int fail_area(scratch_area* area, replace_step step)
{
    area->failed = step;
    area->error = errno;
    return -1;
}

bool same_inode(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

// Attribute names and one value at a time: the largest the system allows.
char attribute_names[XATTR_LIST_MAX];
char attribute_value[XATTR_SIZE_MAX];

// Attributes that only a privileged process may set (SELinux labels, trusted
// data) are copied where permitted; any other that cannot be copied, the ACL
// among them, stops the replace, so that no one's access is lost or widened.
bool copied_where_permitted(const char* name)
{
    return std::strncmp(name, "security.", 9) == 0 || std::strncmp(name, "trusted.", 8) == 0;
}

int copy_attributes(int from, int to)
{
    const ssize_t listed = flistxattr(from, attribute_names, sizeof attribute_names);
    if (listed < 0)
        return errno == ENOTSUP ? 0 : -1;  // a file system without them
    for (const char* name = attribute_names; name < attribute_names + listed; name += std::strlen(name) + 1) {
        const ssize_t size = fgetxattr(from, name, attribute_value, sizeof attribute_value);
        if (size < 0) {
            if (errno == ENODATA)
                continue;  // removed since it was listed
            return -1;
        }
        if (fsetxattr(to, name, attribute_value, static_cast<size_t>(size), 0) != 0 &&
            !(copied_where_permitted(name) && (errno == EPERM || errno == ENOTSUP || errno == EACCES)))
            return -1;
    }
    return 0;
}

// Gives the copy the file's owner and group where they differ from the copy's own.
// Whoever may not give them away cannot stamp the file: its owner would change.
int keep_owner(int fd, const struct stat& copy, const file_status& target, replace_step* failed)
{
    if (copy.st_uid == target.uid && copy.st_gid == target.gid)
        return 0;
    if (fchown(fd, target.uid, target.gid) == 0)
        return 0;
    *failed = errno == EPERM || errno == EINVAL ? replace_step::owner : replace_step::write;
    return -1;
}

int sync_directory(int dir_fd)
{
    if (dir_fd != AT_FDCWD)
        return fsync(dir_fd);
    const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here < 0)
        return -1;
    const int synced = fsync(here);
    const int error = errno;
    close(here);
    errno = error;
    return synced;
}

void close_copy(replace_job* job)
{
    if (job->out != nullptr) {
        ts_close(job->out);
        job->out = nullptr;
    }
    if (job->fd >= 0) {
        close(job->fd);
        job->fd = -1;
    }
}

// The scratch name still holds this run's copy, and the file's name still holds
// the version that was read; anything else means another program or user acted
// meanwhile, and the replace must not go on.
int check_unchanged(replace_job* job)
{
    struct stat copy, named;
    if (fstatat(job->area->fd, job->name, &copy, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstatat(job->area->dir_fd, job->name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return fail(job, replace_step::look);
        errno = 0;
        return fail(job, replace_step::changed);  // one of the two names is gone
    }
    errno = 0;
    if (copy.st_dev != job->copy_device || copy.st_ino != job->copy_inode ||
        !same_version(status_from(named), job->target))
        return fail(job, replace_step::changed);
    return 0;
}

// The name must still be the file that was read, and no symbolic link to it: the
// step that forbids going on, or none. What the name is, is left in named.
replace_step look_at_name(int dir_fd, const char* name, const file_status& target, struct stat* named)
{
    if (fstatat(dir_fd, name, named, AT_SYMLINK_NOFOLLOW) != 0)
        return replace_step::look;
    errno = 0;
    if (S_ISLNK(named->st_mode))
        return replace_step::symbolic_link;
    if (!same_version(status_from(*named), target))
        return replace_step::changed;
    return replace_step::none;
}

// The lock is held from the first scratch file made to the last one renamed or
// removed, and taken again for the next.
void job_ended(scratch_area* area)
{
    if (--area->active == 0 && area->fd >= 0 && area->locked) {
        flock(area->fd, LOCK_UN);
        area->locked = false;
    }
}

// A job that counted among the area's active ones no longer does.
void end_job(replace_job* job)
{
    if (job->counted) {
        job->counted = false;
        job_ended(job->area);
    }
}

// The scratch file leaves the signal table once it is renamed or removed.
void put_in_place(replace_job* job)
{
    sigset_t ending, before;
    sigemptyset(&ending);
    for (const int signal_number : guarded_signals)
        sigaddset(&ending, signal_number);
    pthread_sigmask(SIG_BLOCK, &ending, &before);
    if (check_unchanged(job) == 0 && renameat(job->area->fd, job->name, job->area->dir_fd, job->name) != 0)
        fail(job, replace_step::put_in_place);
    if (job->failed == replace_step::none && job->renamed != nullptr)
        job->renamed(job);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (job->failed != replace_step::none && job->failed != replace_step::dir_sync) {
        replace_abort(job);
        return;
    }
    release_slot(job->slot);
    job->slot = -1;
    end_job(job);
}

// Takes the lock of an open scratch directory again, as long as it is still the
// scratch directory of its directory.
int relock(scratch_area* area)
{
    struct stat mine, named;
    area->failed = replace_step::none;
    if (lock_scratch(area->fd) != 0) {
        fail_area(area, errno == EWOULDBLOCK ? replace_step::locked : replace_step::scratch_dir);
    } else if (fstat(area->fd, &mine) != 0) {
        fail_area(area, replace_step::scratch_dir);
    } else {
        area->locked = true;
        const int looked = fstatat(area->dir_fd, scratch_dir_name, &named, AT_SYMLINK_NOFOLLOW);
        if (looked == 0 && same_inode(mine, named))
            return 0;
        if (looked != 0 && errno != ENOENT)
            fail_area(area, replace_step::scratch_dir);
    }
    // Gone, or not to be trusted: closed, and opened afresh where that is right.
    const bool reopen = area->failed == replace_step::none;
    scratch_close(area, false);
    return reopen ? scratch_open(area, area->dir_fd) : -1;
}

}  // namespace

bool replace_step_lasting(replace_step step)
{
    return step == replace_step::symbolic_link || step == replace_step::hard_links || step == replace_step::owner;
}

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
        struct stat mine, named;
        if (fstat(area->fd, &mine) != 0) {
            fail_area(area, replace_step::scratch_dir);
            scratch_close(area, false);
            return -1;
        }
        if (mine.st_uid != geteuid()) {
            errno = 0;
            fail_area(area, replace_step::scratch_owner);
            scratch_close(area, false);
            return -1;
        }
        if ((mine.st_mode & (S_IWGRP | S_IWOTH)) != 0 && fchmod(area->fd, 0700) != 0) {
            fail_area(area, replace_step::scratch_dir);
            scratch_close(area, false);
            return -1;
        }
        if (lock_scratch(area->fd) != 0) {
            fail_area(area, errno == EWOULDBLOCK ? replace_step::locked : replace_step::scratch_dir);
            scratch_close(area, false);
            return -1;
        }
        area->locked = true;
        // Another run may have removed the directory before the lock was ours:
        // then it is made anew. Any other failure to look stops here.
        const int looked = fstatat(dir_fd, scratch_dir_name, &named, AT_SYMLINK_NOFOLLOW);
        if (looked == 0 && same_inode(mine, named))
            return 0;
        if (looked != 0 && errno != ENOENT) {
            fail_area(area, replace_step::scratch_dir);
            scratch_close(area, false);
            return -1;
        }
        scratch_close(area, false);
    }
    errno = ENOENT;
    return fail_area(area, replace_step::scratch_dir);
}

void scratch_close(scratch_area* area, bool remove_if_made_here)
{
    if (area->fd < 0)
        return;
    // Removed while still locked, so that no other run is using it: rmdir fails
    // on anything left inside, which then stays.
    if (remove_if_made_here && area->made_here)
        unlinkat(area->dir_fd, scratch_dir_name, AT_REMOVEDIR);
    close(area->fd);  // the lock goes with it
    area->fd = -1;
    area->locked = false;
}

text_stream* replace_begin(replace_job* job, scratch_area* area, const char* name, int source,
                           const file_status& target)
{
    job->area = area;
    job->fd = -1;
    job->out = nullptr;
    job->target = target;
    job->failed = replace_step::none;
    job->error = 0;
    job->links = 0;
    job->slot = -1;
    job->counted = false;
    job->link_target[0] = '\0';
    std::strncpy(job->name, name, sizeof job->name - 1);
    job->name[sizeof job->name - 1] = '\0';

    // A link would be replaced by the copy, and other names of the file would keep
    // the old text.
    struct stat named;
    const replace_step refused = look_at_name(area->dir_fd, name, target, &named);
    if (refused == replace_step::symbolic_link) {
        const ssize_t length = readlinkat(area->dir_fd, name, job->link_target, sizeof job->link_target - 1);
        job->link_target[length > 0 ? length : 0] = '\0';
        errno = 0;
    }
    if (refused != replace_step::none) {
        fail(job, refused);
        return nullptr;
    }
    if (named.st_nlink > 1) {
        job->links = static_cast<int>(named.st_nlink);
        fail(job, replace_step::hard_links);
        return nullptr;
    }
    const bool opened = area->fd >= 0 ? area->locked || relock(area) == 0 : scratch_open(area, area->dir_fd) == 0;
    if (!opened) {
        errno = area->error;
        fail(job, area->failed);
        return nullptr;
    }
    ++area->active;
    job->counted = true;

    // The name is in the signal table before the file exists, so that no signal
    // can come between the two. A stale scratch file goes first (no other run can
    // be using it while the lock is ours), so the new one is created afresh, open
    // to its owner alone.
    job->slot = claim_slot(area->fd, job->name);
    if (job->slot < 0)
        errno = EMFILE;
    else if (unlinkat(area->fd, name, 0) == 0 || errno == ENOENT)
        job->fd = openat(area->fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, target.mode & 0600);
    struct stat copy;
    if (job->fd >= 0 && fstat(job->fd, &copy) != 0) {
        const int error = errno;
        unlinkat(area->fd, name, 0);  // made a moment ago, under the lock: this run's own
        close(job->fd);
        job->fd = -1;
        errno = error;
    }
    if (job->fd < 0) {
        fail(job, replace_step::create);
        release_slot(job->slot);
        job->slot = -1;
        end_job(job);
        return nullptr;
    }
    job->copy_device = copy.st_dev;
    job->copy_inode = copy.st_ino;
    replace_step failed = replace_step::write;
    if (keep_owner(job->fd, copy, target, &failed) != 0) {
        fail(job, failed);
        replace_abort(job);
        return nullptr;
    }
    if (copy_attributes(source, job->fd) != 0) {
        fail(job, replace_step::attributes);
        replace_abort(job);
        return nullptr;
    }
    ts_attach_writer(&writer, job->fd);
    job->fd = -1;  // the stream holds it now
    job->out = &writer;
    return job->out;
}

int replace_finish(replace_job* job, long long mtime_seconds)
{
    const int fd = ts_fileno(job->out);
    // The mode comes last but for the time: a change of owner or of the ACL may
    // have cleared set-id bits or changed the group's.
    if (ts_flush(job->out) != 0 || fchmod(fd, job->target.mode) != 0)
        fail(job, replace_step::write);
    else if (set_file_mtime(fd, mtime_seconds) != 0)
        fail(job, replace_step::time);
    if (job->failed != replace_step::none) {
        replace_abort(job);
        return -1;
    }
    job->fd = ts_detach(job->out);
    job->out = nullptr;
    return 0;
}

int replace_commit(replace_job* job, long long mtime_seconds)
{
    replace_job* group[1] = {job};
    if (replace_finish(job, mtime_seconds) != 0)
        return -1;
    replace_commit_group(group, 1);
    return job->failed == replace_step::none ? 0 : -1;
}

void replace_commit_group(replace_job* jobs[], int count)
{
    // The data of every copy durable before any of them is renamed. One copy is
    // synced alone; for a group, one sync of the file system makes them all
    // durable at the price of one flush of the disk's cache instead of one each,
    // and only when it reports a failure is each synced alone, to know which.
    const bool together = count > 1 && syncfs(jobs[0]->area->fd) == 0;
    for (int i = 0; i < count; ++i) {
        replace_job* job = jobs[i];
        const int synced = together ? 0 : fsync(job->fd);
        const int error = errno;
        const int closed = close(job->fd);
        job->fd = -1;
        if (synced != 0 || closed != 0) {
            if (synced != 0)
                errno = error;
            fail(job, replace_step::sync);
            replace_abort(job);
        }
    }
    bool any_renamed = false;
    for (int i = 0; i < count; ++i)
        if (jobs[i]->failed == replace_step::none) {
            put_in_place(jobs[i]);
            any_renamed = any_renamed || jobs[i]->failed == replace_step::none;
        }
    if (any_renamed && sync_directory(jobs[0]->area->dir_fd) != 0)
        for (int i = 0; i < count; ++i)
            if (jobs[i]->failed == replace_step::none)
                fail(jobs[i], replace_step::dir_sync);
}

void replace_abort(replace_job* job)
{
    const int error = errno;
    close_copy(job);
    // Only this run's own copy is removed; whatever another put there stays.
    struct stat copy;
    if (job->slot >= 0 && fstatat(job->area->fd, job->name, &copy, AT_SYMLINK_NOFOLLOW) == 0 &&
        copy.st_dev == job->copy_device && copy.st_ino == job->copy_inode)
        unlinkat(job->area->fd, job->name, 0);
    release_slot(job->slot);
    job->slot = -1;
    end_job(job);
    errno = error;
}

int replace_set_time(int dir_fd, const char* name, int fd, const file_status& target, long long seconds,
                     replace_step* failed)
{
    struct stat named;
    *failed = look_at_name(dir_fd, name, target, &named);
    if (*failed != replace_step::none)
        return -1;
    if (set_file_mtime(fd, seconds) != 0) {
        *failed = replace_step::time;
        return -1;
    }
    *failed = replace_step::none;
    return 0;
}

void replace_guard_signals()
{
    for (const int signal_number : guarded_signals) {
        struct sigaction action {};
        if (sigaction(signal_number, nullptr, &action) != 0 || action.sa_handler == SIG_IGN)
            continue;
        action = {};
        action.sa_handler = remove_scratch_files_and_end;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(signal_number, &action, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
}
