/*
 * Wraps one memfd that can serve many texts: anon_open creates it, anon_reset empties it between
 * texts, anon_close gives it up.
 */
#include "fsport/anon_stream.h"

#include <cerrno>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int anon_open(anon_stream* stream)
{
    stream->fd = memfd_create("lmstamp-scratch", MFD_CLOEXEC);
    return stream->fd < 0 ? -1 : 0;
}

int anon_reset(anon_stream* stream)
{
    // ftruncate leaves the offset alone; without the lseek the next write would leave zeros in
    // front.
    if (ftruncate(stream->fd, 0) != 0 || lseek(stream->fd, 0, SEEK_SET) != 0)
        return -1;
    struct stat status;
    if (fstat(stream->fd, &status) != 0)
        return -1;
    if (status.st_size != 0) {
        errno = EIO;  // the truncation said yes and did nothing
        return -1;
    }
    return 0;
}

void anon_close(anon_stream* stream)
{
    if (stream->fd >= 0)
        close(stream->fd);
    stream->fd = -1;
}
