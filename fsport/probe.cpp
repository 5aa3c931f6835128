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
    ssize_t got;
    while ((got = read(probe->fd, probe->bytes, probe_size)) < 0 && errno == EINTR) {
    }
    if (got < 0) {
        probe->error = errno;
        return -1;
    }
    probe->length = static_cast<int>(got);
    return 0;
}

void probe_close(file_probe* probe)
{
    if (probe->fd >= 0)
        close(probe->fd);
    probe->fd = -1;
}
