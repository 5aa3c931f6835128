// A stamped file read back once in place, past the page cache, and compared with
// the sum of what was written: a FUSE driver that answered "success" and stored
// something else is caught here.
#include "fsport/checksum.h"
#include "fsport/ftime.h"
#include "fsport/replace_parts.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Aligned as reads past the page cache want, and one for the whole run.
alignas(4096) unsigned char block[1 << 20];

// The job's file, as the run left it: another program may write it once it is in
// place, and what it wrote is not the file system's doing.
bool as_left(const replace_job& job, const struct stat& now)
{
    return now.st_dev == job.copy_device && now.st_ino == job.copy_inode &&
           mtime_kept(now.st_mtim.tv_sec, now.st_mtim.tv_nsec, job.mtime, job.area->traits.time_step_ns);
}

// Opens the name to be read from the device: with O_DIRECT, or, where that is
// refused, with the cached pages of the file dropped. *direct tells which.
int open_past_cache(int dir_fd, const char* name, bool* direct)
{
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(dir_fd, name, flags | O_DIRECT);
    *direct = fd >= 0;
    if (fd < 0 && errno == EINVAL)
        fd = openat(dir_fd, name, flags);
    return fd;
}

// Reads the whole file, summing it; the bytes read, or -1 with errno.
long long read_summed(int fd, bool direct, unsigned* sum)
{
    long long total = 0;
    for (;;) {
        const ssize_t got = read(fd, block, sizeof block);
        if (got > 0) {
            *sum = checksum_add(*sum, block, static_cast<std::size_t>(got));
            total += got;
            continue;
        }
        if (got == 0)
            return total;
        if (errno == EINTR)
            continue;
        if (errno != EINVAL || !direct || total != 0)
            return -1;
        // O_DIRECT granted at the open but refused at the read: the cache dropped instead.
        direct = false;
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_DIRECT) != 0)
            return -1;
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    }
}

}  // namespace

void read_back_copy(replace_job* job)
{
    bool direct = false;
    const int fd = open_past_cache(job->area->dir_fd, job->name, &direct);
    if (fd < 0) {
        fail(job, replace_step::read_back);
        return;
    }
    if (!direct)
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    struct stat before, after;
    unsigned sum = 0;
    const bool looked = fstat(fd, &before) == 0;
    const long long length = looked ? read_summed(fd, direct, &sum) : -1;
    const bool read = length >= 0 && fstat(fd, &after) == 0;
    const int error = errno;
    close(fd);
    errno = error;
    if (!looked || !read) {
        fail(job, replace_step::read_back);
        return;
    }
    // Another file there now, or this one written since by another program: not
    // the file system's doing, and not for this run to judge.
    if (!as_left(*job, before) || !as_left(*job, after) || before.st_mtim.tv_nsec != after.st_mtim.tv_nsec ||
        before.st_ctim.tv_sec != after.st_ctim.tv_sec || before.st_ctim.tv_nsec != after.st_ctim.tv_nsec)
        return;
    if (length != job->text_size || sum != job->text_sum) {
        errno = 0;
        fail(job, replace_step::text_changed);
    }
}
