// Times that stick: both times always given together, and judged by what the
// file system shows afterwards, not by what the call answered.
#include "fsport/ftime.h"
#include "fsport/replace_parts.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The name as the file system itself shows it now: a FUSE or network mount is
// asked again rather than answered from the kernel's cache.
int look_afresh(int dir_fd, const char* name, struct statx* seen)
{
    return statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_TYPE | STATX_INO | STATX_MTIME, seen);
}

bool is_job_file(const replace_job& job, const struct statx& seen)
{
    return makedev(seen.stx_dev_major, seen.stx_dev_minor) == job.copy_device && seen.stx_ino == job.copy_inode;
}

bool shows_time(const replace_job& job, const struct statx& seen, const fs_traits& traits)
{
    return mtime_kept(seen.stx_mtime.tv_sec, static_cast<long>(seen.stx_mtime.tv_nsec), job.mtime,
                      traits.time_step_ns);
}

// Both times once more, through a descriptor of the name that is still the job's
// file, and synced; a failure here shows in the next look.
void set_again_through_name(const replace_job& job, int dir_fd, const char* name)
{
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(dir_fd, name, O_RDONLY | flags);
    if (fd < 0 && errno == EACCES)
        fd = openat(dir_fd, name, O_WRONLY | flags);  // a file its owner may not read
    if (fd < 0)
        return;
    struct stat now;
    if (fstat(fd, &now) == 0 && now.st_dev == job.copy_device && now.st_ino == job.copy_inode &&
        set_file_times(fd, job.target.atime_sec, job.target.atime_nsec, job.mtime) == 0)
        fsync(fd);
    close(fd);
}

}  // namespace

int time_copy(replace_job* job, int fd, const fs_traits& traits)
{
    if (set_file_times(fd, job->target.atime_sec, job->target.atime_nsec, job->mtime) != 0)
        return fail(job, replace_step::time);
    struct stat now;
    if (fstat(fd, &now) != 0)
        return fail(job, replace_step::time);
    if (mtime_kept(now.st_mtim.tv_sec, now.st_mtim.tv_nsec, job->mtime, traits.time_step_ns))
        return 0;
    job->shown_mtime = now.st_mtim.tv_sec;
    errno = 0;
    return fail(job, replace_step::time_not_kept);
}

void check_final_name(replace_job* job, int dir_fd, const char* name, const fs_traits& traits, bool stamped)
{
    const replace_step unseen = stamped ? replace_step::final_look : replace_step::time;
    struct statx seen;
    for (int attempt = 0;; ++attempt) {
        if (look_afresh(dir_fd, name, &seen) != 0) {
            fail(job, unseen);
            return;
        }
        if (!is_job_file(*job, seen)) {
            // Another program put a file there since: it is not this run's to judge,
            // but a time set alone did not reach the name.
            errno = 0;
            if (!stamped)
                fail(job, replace_step::changed);
            return;
        }
        if (shows_time(*job, seen, traits))
            return;
        if (attempt == 1)
            break;
        set_again_through_name(*job, dir_fd, name);
    }
    job->shown_mtime = seen.stx_mtime.tv_sec;
    errno = 0;
    fail(job, stamped ? replace_step::time_lost : replace_step::time_not_kept);
}

int replace_set_time(int dir_fd, const char* name, int fd, const file_status& target, long long seconds,
                     replace_step* failed, long long* shown)
{
    struct stat named;
    *failed = look_at_name(dir_fd, name, target, &named);
    if (*failed != replace_step::none)
        return -1;
    replace_job job{};
    job.target = target;
    job.mtime = seconds;
    job.copy_device = named.st_dev;
    job.copy_inode = named.st_ino;
    const fs_traits traits = fs_traits_of(fd, target.device);
    // Judged at once where the file system is local; elsewhere once the change is
    // durable, by the name asked afresh, and set once more through it if lost.
    if (time_copy(&job, fd, traits) == 0 && !traits.sync_reaches_device) {
        if (fsync(fd) != 0)
            fail(&job, replace_step::time);
        else
            check_final_name(&job, dir_fd, name, traits, false);
    }
    if (job.failed == replace_step::time_not_kept) {
        // The file goes back to the times it had, which this file system did hold.
        const timespec before[2] = {{static_cast<time_t>(target.atime_sec), target.atime_nsec},
                                    {static_cast<time_t>(target.mtime_sec), target.mtime_nsec}};
        futimens(fd, before);
    }
    *failed = job.failed;
    if (shown != nullptr)
        *shown = job.shown_mtime;
    errno = job.error;
    return job.failed == replace_step::none ? 0 : -1;
}
