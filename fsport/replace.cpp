#include "fsport/replace.h"

#include "fsport/ftime.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

text_stream writer;  // one scratch file is written at a time

int fail(replace_job* job, replace_step step)
{
    job->failed = step;
    job->error = errno;
    return -1;
}

// Gives the new file the target's owner, group and permission bits. Where they
// cannot be given, bits that would let the new owner's group or others in where the
// target's did not are dropped, so the copy is never open to more users.
int keep_owner_and_mode(int fd, const file_status& target)
{
    struct stat mine;
    if (fstat(fd, &mine) != 0)
        return -1;
    mode_t mode = target.mode;
    if ((mine.st_uid != target.uid || mine.st_gid != target.gid) && fchown(fd, target.uid, target.gid) != 0) {
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        if (mine.st_gid != target.gid && fchown(fd, static_cast<uid_t>(-1), target.gid) != 0)
            mode &= ~static_cast<mode_t>(S_IRWXG);
    }
    return fchmod(fd, mode);
}

void close_scratch_dir(replace_job* job)
{
    if (job->scratch_fd >= 0)
        close(job->scratch_fd);
    job->scratch_fd = -1;
}

// Syncs the directory that now holds the new file.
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

}  // namespace

int replace_make_scratch_dir(int dir_fd)
{
    return mkdirat(dir_fd, scratch_dir_name, 0777) == 0 ? 0 : errno;
}

text_stream* replace_begin(replace_job* job, int dir_fd, const char* name, const file_status& target)
{
    job->dir_fd = dir_fd;
    job->scratch_fd = -1;
    job->out = nullptr;
    job->target = target;
    job->failed = replace_step::none;
    job->error = 0;
    std::strncpy(job->name, name, sizeof job->name - 1);
    job->name[sizeof job->name - 1] = '\0';

    // Renaming over a symbolic link would put a copy in the link's place and leave
    // the file it points to unstamped.
    struct stat link;
    if (fstatat(dir_fd, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
        errno = ELOOP;
        fail(job, replace_step::symbolic_link);
        return nullptr;
    }

    // The scratch directory is used only when it is a real directory here, never
    // through a link that could lead out of this one. A stale scratch file goes
    // first, so the new one is created afresh, open to its owner alone.
    job->scratch_fd = openat(dir_fd, scratch_dir_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int fd = -1;
    if (job->scratch_fd >= 0 && (unlinkat(job->scratch_fd, name, 0) == 0 || errno == ENOENT))
        fd = openat(job->scratch_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, target.mode & 0600);
    if (fd < 0) {
        fail(job, replace_step::create);
        close_scratch_dir(job);
        return nullptr;
    }
    ts_attach_writer(&writer, fd);
    job->out = &writer;
    return job->out;
}

int replace_commit(replace_job* job, long long mtime_seconds)
{
    const int fd = ts_fileno(job->out);
    replace_step failed = replace_step::none;
    if (ts_flush(job->out) != 0 || keep_owner_and_mode(fd, job->target) != 0)
        failed = replace_step::write;
    else if (set_file_mtime(fd, mtime_seconds) != 0)
        failed = replace_step::time;
    else if (fsync(fd) != 0)
        failed = replace_step::sync;
    if (failed == replace_step::none) {
        const int closed = ts_close(job->out);
        job->out = nullptr;
        if (closed != 0)
            failed = replace_step::sync;
    }
    // One atomic step: the name holds the old file until it holds the new one.
    if (failed == replace_step::none && renameat(job->scratch_fd, job->name, job->dir_fd, job->name) != 0)
        failed = replace_step::put_in_place;
    if (failed != replace_step::none) {
        fail(job, failed);
        replace_abort(job);
        return -1;
    }
    close_scratch_dir(job);
    if (sync_directory(job->dir_fd) != 0)
        return fail(job, replace_step::dir_sync);
    return 0;
}

void replace_abort(replace_job* job)
{
    const int error = errno;
    if (job->out != nullptr) {
        ts_close(job->out);
        job->out = nullptr;
    }
    if (job->scratch_fd >= 0)
        unlinkat(job->scratch_fd, job->name, 0);
    close_scratch_dir(job);
    errno = error;
}
