#include "fsport/console.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

enum { block_size = 16384 };

// The signal handler reads these: each is changed in one store, and the bytes are in
// the buffer before `used` counts them.
char buffer[block_size];
volatile std::size_t used = 0;       // bytes held
volatile std::size_t written = 0;    // of them, written out already
volatile std::size_t in_flight = 0;  // of them, being written right now
volatile int first_error = 0;
bool by_line = false;

// Writes out buffer[written, used), then empties the buffer.
void flush()
{
    while (written < used && first_error == 0) {
        in_flight = used - written;
        const ssize_t put = write(STDOUT_FILENO, buffer + written, used - written);
        in_flight = 0;
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            first_error = put < 0 ? errno : EIO;
            break;
        }
        written = written + static_cast<std::size_t>(put);
    }
    written = 0;
    used = 0;
}

}  // namespace

int console_reserve_standard_streams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0)
            return -1;
        if (null != fd) {  // the lowest free number is this one, unless a lower one was free too
            dup2(null, fd);
            close(null);
        }
    }
    return 0;
}

void console_begin()
{
    by_line = isatty(STDOUT_FILENO) == 1;
}

void console_put(const char* bytes, std::size_t length)
{
    while (length > 0) {
        if (first_error != 0)
            return;
        std::size_t part = block_size - used;
        if (part > length)
            part = length;
        std::memcpy(buffer + used, bytes, part);
        const bool line_ended = by_line && std::memchr(bytes, '\n', part) != nullptr;
        used = used + part;
        bytes += part;
        length -= part;
        if (used == block_size || line_ended)
            flush();
    }
}

void console_put(const char* text)
{
    console_put(text, std::strlen(text));
}

void console_flush()
{
    flush();
}

int console_failed()
{
    return first_error;
}

int console_finish()
{
    flush();
    return first_error;
}

void console_write_pending_on_signal(int signal_number)
{
    if (signal_number == SIGPIPE || first_error != 0)
        return;
    const int error = errno;
    // What a write in progress was given is taken as written: never twice.
    std::size_t from = written + in_flight;
    const std::size_t end = used;
    while (from < end) {
        pollfd out{STDOUT_FILENO, POLLOUT, 0};
        if (poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0)
            break;
        // A pipe that polls writable takes PIPE_BUF bytes without blocking.
        const std::size_t part = end - from < PIPE_BUF ? end - from : PIPE_BUF;
        const ssize_t put = write(STDOUT_FILENO, buffer + from, part);
        if (put <= 0)
            break;
        from += static_cast<std::size_t>(put);
    }
    errno = error;
}
