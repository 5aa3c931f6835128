// The landing: a copy put in its file's place while a read lease on the original
// tells whether another program opened it to write meanwhile, by exchanging the
// two names, so that a version another program made in the last moment can be
// put back under its name.
#include "fsport/posix_status.h"
#include "fsport/replace_parts.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The errors of a file system that cannot exchange two names.
bool no_exchange_here(int error)
{
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// The exchange could not be undone: the other version, now under the scratch
// name, goes to the scratch directory's own "$$$" (a name no file beside it can
// have, so no later copy or clean-up takes it), or stays where it is. Either
// way it leaves the signal table, which would remove it.
void keep_other_version(replace_job* job)
{
    const int error = errno;
    scratch_area* area = job->area;
    signal_table_drop_file(job->slot);
    job->slot = -1;
    bool moved = false;
    if (mkdirat(area->fd, scratch_dir_name, 0700) == 0 || errno == EEXIST) {
        const int kept = openat(area->fd, scratch_dir_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        moved = kept >= 0 && renameat2(area->fd, job->name, kept, job->name, RENAME_NOREPLACE) == 0;
        if (kept >= 0)
            close(kept);
    }
    std::snprintf(job->kept, sizeof job->kept, "%s/%s%s", scratch_dir_name, moved ? "$$$/" : "", job->name);
    errno = error;
}

// After the exchange the scratch name must hold the leased file, and the lease be
// unbroken: then the old version goes. Otherwise another program acted in the
// last moment (an editor renamed its file over the name, which a lease does not
// see, or a program opened the file to write), and the names are exchanged back.
int settle_exchange(replace_job* job)
{
    scratch_area* area = job->area;
    struct stat old;
    const bool leased_file = fstatat(area->fd, job->name, &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                             old.st_dev == job->target.device && old.st_ino == job->target.inode;
    if (leased_file && lease_unbroken(*job)) {
        release_lease(job);
        unlinkat(area->fd, job->name, 0);  // a failure leaves it to the next run's clean-up
        return 0;
    }
    if (renameat2(area->fd, job->name, area->dir_fd, job->name, RENAME_EXCHANGE) == 0) {
        errno = 0;
        return fail(job, replace_step::changed);
    }
    keep_other_version(job);
    return fail(job, replace_step::changed_kept);
}

}  // namespace

bool lease_unbroken(const replace_job& job)
{
    return !signal_table_lease_broken(job.lease_slot) && fcntl(job.lease_fd, F_GETLEASE) == F_RDLCK;
}

void release_lease(replace_job* job)
{
    if (job->lease_fd < 0)
        return;
    signal_table_drop_lease(job->lease_slot);
    job->lease_slot = -1;
    close(job->lease_fd);
    job->lease_fd = -1;
}

int replace_hold(replace_job* job, scratch_area* area, const char* name, int source, const file_status& target)
{
    reset_job(job, area, name, target);
    const fs_traits traits = area->fd >= 0 ? area->traits : fs_traits_of(source, target.device);
    job->read_back = traits.fuse;
    if (!traits.leases)
        return 0;
    // A descriptor of the job's own, so that the lease outlasts the caller's.
    const int fd = fcntl(source, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return 0;  // nothing held: the checks alone, as where there are no leases
    const int slot = signal_table_add_lease(fd);
    if (slot < 0) {
        const int refused = errno;
        close(fd);
        if (refused != EAGAIN)
            return 0;  // not this user's file without CAP_LEASE, or no leases here
        errno = 0;
        return fail(job, replace_step::open_for_writing);
    }
    job->lease_fd = fd;
    job->lease_slot = slot;
    // Every write before the lease shows in the status: it must be what was judged.
    struct stat now;
    if (fstat(fd, &now) != 0) {
        fail(job, replace_step::look);
    } else if (!same_version(status_from(now), target)) {
        errno = 0;
        fail(job, replace_step::changed);
    } else {
        return 0;
    }
    release_lease(job);
    return -1;
}

int land_copy(replace_job* job)
{
    scratch_area* area = job->area;
    if (job->lease_fd >= 0 && !lease_unbroken(*job)) {
        errno = 0;
        return fail(job, replace_step::changed);
    }
    if (job->lease_fd >= 0 && area->traits.exchange) {
        if (renameat2(area->fd, job->name, area->dir_fd, job->name, RENAME_EXCHANGE) == 0)
            return settle_exchange(job);
        if (!no_exchange_here(errno))
            return fail(job, replace_step::put_in_place);
        area->traits.exchange = false;  // renamed over from here on, as elsewhere
    }
    if (renameat(area->fd, job->name, area->dir_fd, job->name) != 0)
        return fail(job, replace_step::put_in_place);
    release_lease(job);
    return 0;
}
