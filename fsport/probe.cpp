#include "fsport/probe.h"

#include "fsport/posix_status.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

int refuse(file_probe* probe, int error)
{
    probe->fd = -1;
    probe->opened = false;
    probe->error = error;
    return -1;
}

// The error for what is not a regular file, or 0 for one.
int not_regular(mode_t mode)
{
    return S_ISREG(mode) ? 0 : S_ISDIR(mode) ? EISDIR : ENXIO;
}

// The first bytes, read on from what is there already. A file system may hand
// over less than asked for: what the file holds, as its size said at the open,
// is read on, so that the first line is whole.
int read_first(file_probe* probe)
{
    while (probe->length < probe_size) {
        const ssize_t got = read(probe->fd, probe->bytes + probe->length, probe_size - probe->length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            probe->error = errno;
            return -1;
        }
        probe->length += static_cast<int>(got);
        if (got == 0 || probe->length >= probe->status.size)
            break;
    }
    return 0;
}

// The first bytes if the page cache holds them: 0 when read, probe_later when they
// are not all there, -1 when the file system cannot say.
int read_if_cached(file_probe* probe)
{
    iovec into{probe->bytes, probe_size};
    const ssize_t got = preadv2(probe->fd, &into, 1, -1, RWF_NOWAIT);  // at the position, which moves on
    if (got < 0 && errno != EAGAIN)
        return -1;
    if (got > 0)
        probe->length = static_cast<int>(got);
    if (got == probe_size || (got >= 0 && got >= probe->status.size))
        return 0;
    return probe_later;
}

}  // namespace

int probe_file(file_probe* probe, int dir_fd, const char* name, entry_type type, bool only_cached)
{
    probe->error = 0;
    probe->length = 0;
    switch (type) {
    case entry_type::directory: return refuse(probe, EISDIR);
    case entry_type::fifo:
    case entry_type::socket:
    case entry_type::device: return refuse(probe, ENXIO);
    case entry_type::regular: break;
    case entry_type::symbolic_link:
    case entry_type::unknown: {
        // A link is read through, but only to a regular file.
        struct stat looked;
        if (fstatat(dir_fd, name, &looked, 0) != 0)
            return refuse(probe, errno);
        if (const int error = not_regular(looked.st_mode))
            return refuse(probe, error);
        break;
    }
    }
    // O_NONBLOCK: should the name have become a FIFO meanwhile, no wait for a writer.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (type == entry_type::regular ? O_NOFOLLOW : 0);
    probe->fd = openat(dir_fd, name, flags);
    if (probe->fd < 0 && errno == ELOOP && type == entry_type::regular)
        return probe_file(probe, dir_fd, name, entry_type::symbolic_link, only_cached);  // a link by now
    if (probe->fd < 0)
        return refuse(probe, errno);
    struct stat st;
    int error = fstat(probe->fd, &st) != 0 ? errno : not_regular(st.st_mode);
    if (error != 0) {
        close(probe->fd);
        return refuse(probe, error);
    }
    probe->opened = true;
    probe->status = status_from(st);
    if (only_cached) {
        const int cached = read_if_cached(probe);
        if (cached >= 0)
            return cached;
    }
    return read_first(probe);
}

void probe_ask_for_rest(const file_probe* probe)
{
    readahead(probe->fd, 0, probe_size);
}

int probe_read_rest(file_probe* probe)
{
    return read_first(probe);
}

void probe_close(file_probe* probe)
{
    if (probe->fd >= 0)
        close(probe->fd);
    probe->fd = -1;
}
