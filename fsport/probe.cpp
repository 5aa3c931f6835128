#include "fsport/probe.h"

#include "fsport/text_stream.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

const int this_directory = AT_FDCWD;

int probe_file(file_probe* probe, int dir_fd, const char* name)
{
    probe->error = 0;
    probe->length = 0;
    probe->fd = open_regular_at(dir_fd, name, &probe->status);
    probe->opened = probe->fd >= 0;
    if (probe->fd < 0) {
        probe->error = errno;
        return -1;
    }
    // A file system may hand over less than asked for: what the file holds, as
    // its size said at the open, is read on, so that the first line is whole.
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

void probe_close(file_probe* probe)
{
    if (probe->fd >= 0)
        close(probe->fd);
    probe->fd = -1;
}
