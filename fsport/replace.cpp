// The copies: begun, finished, made durable, put in place or given up.
#include "fsport/replace.h"

#include "fsport/posix_status.h"
#include "fsport/replace_parts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int fail(replace_job* job, replace_step step)
{
    job->failed = step;
    job->error = errno;
    return -1;
}

namespace {

text_stream writer;  // one scratch file is written at a time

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

// A job that counted among the area's active ones no longer does.
void end_job(replace_job* job)
{
    if (job->counted) {
        job->counted = false;
        scratch_job_ended(job->area);
    }
}

// The scratch file leaves the signal table once it is renamed or removed. From
// the last look before the landing to the announcement of the stamp, the signals
// that end the process are held: the scratch name holds the old version after an
// exchange, or another program's until the exchange back, which a signal must not
// remove; and a stamp on disk is never left unsaid.
void put_in_place(replace_job* job)
{
    sigset_t before;
    signal_table_hold(&before);
    if (check_unchanged(job) != 0 || land_copy(job) != 0) {
        signal_table_release(&before);
        replace_abort(job);
        return;
    }
    signal_table_drop_file(job->slot);
    job->slot = -1;
    job->in_place = true;
    check_final_name(job, job->area->dir_fd, job->name, job->area->traits, true);
    if (job->failed == replace_step::none && job->read_back)
        read_back_copy(job);
    if (job->failed == replace_step::none && job->renamed != nullptr)
        job->renamed(job);
    signal_table_release(&before);
}

// One copy durable (unless the group's syncfs made it so) and, where times come
// after the data, timed and synced again. 0, or -1 with failed set.
int make_durable(replace_job* job, bool synced)
{
    if (!synced && fsync(job->fd) != 0)
        return fail(job, replace_step::sync);
    if (job->area->traits.sync_reaches_device)
        return 0;
    if (time_copy(job, job->fd, job->area->traits) != 0)
        return -1;
    return fsync(job->fd) == 0 ? 0 : fail(job, replace_step::sync);
}

}  // namespace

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

bool replace_step_lasting(replace_step step)
{
    switch (step) {
    case replace_step::symbolic_link:
    case replace_step::hard_links:
    case replace_step::owner:
    case replace_step::mode:
    case replace_step::attributes_unseen:
    case replace_step::flags:
        return true;
    default:
        return false;
    }
}

void reset_job(replace_job* job, scratch_area* area, const char* name, const file_status& target)
{
    job->area = area;
    job->lease_fd = -1;
    job->lease_slot = -1;
    job->fd = -1;
    job->out = nullptr;
    job->target = target;
    job->copy_mode = 0;
    job->flags = 0;
    job->mtime = 0;
    job->failed = replace_step::none;
    job->error = 0;
    job->shown_mtime = 0;
    job->links = 0;
    job->slot = -1;
    job->counted = false;
    job->in_place = false;
    job->read_back = false;
    job->text_sum = 0;
    job->text_size = 0;
    job->link_target[0] = '\0';
    job->kept[0] = '\0';
    std::strncpy(job->name, name, sizeof job->name - 1);
    job->name[sizeof job->name - 1] = '\0';
}

namespace {

// The scratch file made, with the file's owner and attributes, and open; 0, or -1
// with failed set and nothing left behind but the lease.
int make_copy(replace_job* job, int source)
{
    scratch_area* area = job->area;
    const char* name = job->name;
    // A link would be replaced by the copy, and other names of the file would keep
    // the old text.
    struct stat named;
    const replace_step refused = look_at_name(area->dir_fd, name, job->target, &named);
    if (refused == replace_step::symbolic_link) {
        const ssize_t length = readlinkat(area->dir_fd, name, job->link_target, sizeof job->link_target - 1);
        job->link_target[length > 0 ? length : 0] = '\0';
        errno = 0;
    }
    if (refused != replace_step::none)
        return fail(job, refused);
    if (named.st_nlink > 1) {
        job->links = static_cast<int>(named.st_nlink);
        return fail(job, replace_step::hard_links);
    }
    const bool opened = area->fd >= 0 ? area->locked || scratch_relock(area) == 0 : scratch_open(area, area->dir_fd) == 0;
    if (!opened) {
        errno = area->error;
        return fail(job, area->failed);
    }
    ++area->active;
    job->counted = true;

    // The name is in the signal table before the file exists, so that no signal
    // can come between the two. A stale scratch file goes first (no other run can
    // be using it while the lock is ours), so the new one is created afresh, open
    // to its owner alone.
    job->slot = signal_table_add_file(area->fd, job->name);
    if (job->slot < 0)
        errno = EMFILE;
    else if (unlinkat(area->fd, name, 0) == 0 || errno == ENOENT)
        job->fd = openat(area->fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, job->target.mode & 0600);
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
        signal_table_drop_file(job->slot);
        job->slot = -1;
        end_job(job);
        return -1;
    }
    job->copy_device = copy.st_dev;
    job->copy_inode = copy.st_ino;
    if (keep_owner(job, &copy) != 0)
        return -1;
    job->copy_mode = copy.st_mode & 07777;
    return keep_attributes_and_flags(job, source);
}

}  // namespace

text_stream* replace_begin(replace_job* job, int source)
{
    if (make_copy(job, source) != 0) {
        replace_abort(job);
        return nullptr;
    }
    ts_attach_writer(&writer, job->fd);
    ts_sum_writes(&writer, job->read_back);
    job->fd = -1;  // the stream holds it now
    job->out = &writer;
    return job->out;
}

bool replace_one_at_a_time(const scratch_area* area, int source, const file_status& target)
{
    return (area->fd >= 0 ? area->traits : fs_traits_of(source, target.device)).fuse;
}

int replace_finish(replace_job* job, long long mtime_seconds)
{
    job->mtime = mtime_seconds;
    const int fd = ts_fileno(job->out);
    if (ts_flush(job->out) != 0)
        fail(job, replace_step::write);
    else if (keep_mode(job, fd) == 0 && keep_job_flags(job, fd) == 0 && job->area->traits.sync_reaches_device)
        time_copy(job, fd, job->area->traits);  // one sync then covers text and times
    job->text_sum = ts_sum(job->out);
    job->text_size = ts_tell(job->out);
    // Where the original may not stay open across its landing, the lease ends with
    // the copy, and the checks before the rename stand alone from here.
    if (job->lease_fd >= 0 && !job->area->traits.exchange && job->failed == replace_step::none) {
        if (!lease_unbroken(*job)) {
            errno = 0;
            fail(job, replace_step::changed);
        }
        release_lease(job);
    }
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

namespace {

// The data of every copy durable before any of them is renamed. One copy is
// synced alone; for a group on a file system whose sync reaches the device, one
// sync of the file system makes them all durable at the price of one flush of the
// disk's cache instead of one each, and only when it reports a failure is each
// synced alone, to know which. Elsewhere (FUSE, network, FAT) a syncfs may do
// nothing at all, and each copy is synced by itself.
void make_group_durable(replace_job* jobs[], int count)
{
    const fs_traits& traits = jobs[0]->area->traits;
    const bool together = traits.sync_reaches_device && count > 1 && syncfs(jobs[0]->area->fd) == 0;
    for (int i = 0; i < count; ++i) {
        replace_job* job = jobs[i];
        const int durable = make_durable(job, together);
        const int closed = close(job->fd);
        job->fd = -1;
        if (durable == 0 && closed != 0)
            fail(job, replace_step::sync);
        if (durable != 0 || closed != 0)
            replace_abort(job);
    }
}

// The directory synced once the group's copies have landed: dir_sync on each
// that stands stamped where that fails.
void sync_directory(replace_job* jobs[], int count)
{
    const int dir_fd = jobs[0]->area->dir_fd;
    int synced;
    if (dir_fd != AT_FDCWD) {
        synced = fsync(dir_fd);
    } else {
        const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        synced = here < 0 ? -1 : fsync(here);
        const int error = errno;
        if (here >= 0)
            close(here);
        errno = error;
    }
    if (synced != 0)
        for (int i = 0; i < count; ++i)
            if (jobs[i]->in_place && jobs[i]->failed == replace_step::none)
                fail(jobs[i], replace_step::dir_sync);
}

}  // namespace

void replace_commit_group(replace_job* jobs[], int count)
{
    make_group_durable(jobs, count);
    for (int i = 0; i < count; ++i)
        if (jobs[i]->failed == replace_step::none)
            put_in_place(jobs[i]);
    replace_sync_landed(jobs, count);
}

void replace_land_now(replace_job* job)
{
    replace_job* one[1] = {job};
    make_group_durable(one, 1);
    if (job->failed == replace_step::none)
        put_in_place(job);
}

void replace_sync_landed(replace_job* jobs[], int count)
{
    bool landed = false;
    for (int i = 0; i < count; ++i)
        landed = landed || jobs[i]->in_place;
    if (landed)
        sync_directory(jobs, count);
    // The scratch directory stays locked until the group's last copy is done with.
    for (int i = 0; i < count; ++i)
        end_job(jobs[i]);
}

void replace_abort(replace_job* job)
{
    const int error = errno;
    release_lease(job);
    close_copy(job);
    // Only this run's own copy is removed; whatever another put there stays.
    struct stat copy;
    if (job->slot >= 0 && fstatat(job->area->fd, job->name, &copy, AT_SYMLINK_NOFOLLOW) == 0 &&
        copy.st_dev == job->copy_device && copy.st_ino == job->copy_inode)
        unlinkat(job->area->fd, job->name, 0);
    signal_table_drop_file(job->slot);
    job->slot = -1;
    end_job(job);
    errno = error;
}

void replace_guard_signals()
{
    signal_table_guard();
}
