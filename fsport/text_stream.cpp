#include "fsport/text_stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const unsigned char ctrl_z = 0x1A;
const long long writeback_step = 8 << 20;

void reset(text_stream* stream, int fd, bool writing)
{
    stream->fd = fd;
    stream->writing = writing;
    stream->at_end = false;
    stream->failed = false;
    stream->base = 0;
    stream->started = 0;
    stream->head = 0;
    stream->tail = 0;
}

// Reads more bytes after those not yet delivered, which move to the front of the
// buffer first. Returns the count read, 0 at the end of the file, -1 on failure.
long read_more(text_stream* stream)
{
    if (stream->head > 0) {
        std::memmove(stream->buf, stream->buf + stream->head, stream->tail - stream->head);
        stream->base += static_cast<long long>(stream->head);
        stream->tail -= stream->head;
        stream->head = 0;
    }
    for (;;) {
        const ssize_t got = read(stream->fd, stream->buf + stream->tail, text_block_size - stream->tail);
        if (got > 0) {
            stream->tail += static_cast<std::size_t>(got);
            return got;
        }
        if (got == 0) {
            stream->at_end = true;
            return 0;
        }
        if (errno != EINTR) {
            stream->failed = true;
            return -1;
        }
    }
}

int write_all(text_stream* stream, const unsigned char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t put = write(stream->fd, data, length);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (put == 0)
                errno = EIO;  // no progress: never loop on it
            stream->failed = true;
            return -1;
        }
        data += put;
        length -= static_cast<std::size_t>(put);
        stream->base += put;
    }
    if (stream->base - stream->started >= writeback_step) {
        // Only a request: a failure here shows again, and counts, at the fsync.
        sync_file_range(stream->fd, stream->started, stream->base - stream->started, SYNC_FILE_RANGE_WRITE);
        stream->started = stream->base;
    }
    return 0;
}

// Appends bytes to a writer's buffer, handing full blocks to the system.
int put_bytes(text_stream* stream, const unsigned char* data, std::size_t length)
{
    while (length > 0) {
        if (stream->tail == text_block_size && ts_flush(stream) != 0)
            return -1;
        const std::size_t room = text_block_size - stream->tail;
        const std::size_t part = length < room ? length : room;
        std::memcpy(stream->buf + stream->tail, data, part);
        stream->tail += part;
        data += part;
        length -= part;
    }
    return 0;
}

const unsigned char crlf[2] = {'\r', '\n'};

// Copies a run with no Ctrl-Z in it; prev is the byte before the run.
int put_giving_lf_its_cr(text_stream* out, const unsigned char* data, std::size_t length,
                         unsigned char prev)
{
    const unsigned char* end = data + length;
    const unsigned char* start = data;  // of the bytes not yet put
    const unsigned char* lf = data;
    while ((lf = static_cast<const unsigned char*>(std::memchr(lf, '\n', static_cast<std::size_t>(end - lf)))) !=
           nullptr) {
        const unsigned char before = lf > data ? lf[-1] : prev;
        if (before != '\r') {
            if (put_bytes(out, start, static_cast<std::size_t>(lf - start)) != 0 || put_bytes(out, crlf, 2) != 0)
                return -1;
            start = lf + 1;
        }
        ++lf;
    }
    return put_bytes(out, start, static_cast<std::size_t>(end - start));
}

}  // namespace

int ts_open(text_stream* stream, const char* name, struct stat* status)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int error = 0;
    if (fstat(fd, status) != 0)
        error = errno;
    else if (S_ISDIR(status->st_mode))
        error = EISDIR;
    else if (!S_ISREG(status->st_mode))
        error = ENXIO;
    if (error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    reset(stream, fd, false);
    return 0;
}

void ts_attach_writer(text_stream* stream, int fd)
{
    reset(stream, fd, true);
}

long ts_gets(text_stream* stream, char* line, int size)
{
    long count = 0;
    if (stream->at_end || stream->failed)
        size = 1;  // nothing more to deliver
    while (count < size - 1) {
        if (stream->head == stream->tail && (stream->at_end || read_more(stream) <= 0))
            break;
        // Bytes that are delivered as they are go over in one run.
        const unsigned char* run = stream->buf + stream->head;
        std::size_t room = stream->tail - stream->head;
        if (room > static_cast<std::size_t>(size - 1 - count))
            room = static_cast<std::size_t>(size - 1 - count);
        std::size_t plain = 0;
        while (plain < room && run[plain] != '\n' && run[plain] != '\r' && run[plain] != ctrl_z)
            ++plain;
        std::memcpy(line + count, run, plain);
        count += static_cast<long>(plain);
        stream->head += plain;
        if (plain == room)
            continue;
        const unsigned char c = run[plain];
        if (c == ctrl_z) {
            stream->at_end = true;  // the data ends here; the Ctrl-Z stays unread
            break;
        }
        if (c == '\r') {
            // A CR before a LF is not delivered: look at the byte after it.
            if (stream->head + 1 == stream->tail && read_more(stream) < 0)
                break;
            if (stream->head + 1 < stream->tail && stream->buf[stream->head + 1] == '\n') {
                line[count++] = '\n';
                stream->head += 2;
                break;
            }
        }
        line[count++] = static_cast<char>(c);
        ++stream->head;
        if (c == '\n')
            break;
    }
    if (size > 0)
        line[count] = '\0';
    return count;
}

long long ts_tell(const text_stream* stream)
{
    return stream->base + static_cast<long long>(stream->writing ? stream->tail : stream->head);
}

int ts_seek(text_stream* stream, long long offset)
{
    stream->at_end = false;
    if (offset >= stream->base && offset <= stream->base + static_cast<long long>(stream->tail)) {
        stream->head = static_cast<std::size_t>(offset - stream->base);
        return 0;
    }
    if (lseek(stream->fd, offset, SEEK_SET) < 0) {
        stream->failed = true;
        return -1;
    }
    stream->base = offset;
    stream->head = 0;
    stream->tail = 0;
    return 0;
}

int ts_rewind(text_stream* stream)
{
    stream->failed = false;
    return ts_seek(stream, 0);
}

bool ts_eof(const text_stream* stream) { return stream->at_end; }
bool ts_error(const text_stream* stream) { return stream->failed; }
int ts_fileno(const text_stream* stream) { return stream->fd; }

int ts_write(text_stream* stream, const char* text, std::size_t length)
{
    const unsigned char* data = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t i = 0; i < length; ++i) {
        const int done = data[i] == '\n' ? put_bytes(stream, crlf, 2) : put_bytes(stream, data + i, 1);
        if (done != 0)
            return -1;
    }
    return 0;
}

int ts_flush(text_stream* stream)
{
    const std::size_t pending = stream->tail;
    stream->tail = 0;
    return write_all(stream, stream->buf, pending);
}

int ts_close(text_stream* stream)
{
    const int flushed = stream->writing ? ts_flush(stream) : 0;
    const int flush_error = errno;
    const int closed = close(stream->fd);
    stream->fd = -1;
    if (flushed != 0) {
        errno = flush_error;  // the first failure is the one to report
        return -1;
    }
    return closed == 0 ? 0 : -1;
}

int ts_copy_rest(text_stream* in, text_stream* out)
{
    // A copy starts after a whole line or at the start of the file, so no CR LF pair
    // is split at its start and the byte before it counts as no CR.
    unsigned char prev = 0;
    bool verbatim = false;  // after the first Ctrl-Z
    for (;;) {
        if (in->head == in->tail) {
            const long got = read_more(in);
            if (got < 0)
                return -1;
            if (got == 0)
                return 0;
        }
        const unsigned char* data = in->buf + in->head;
        const std::size_t length = in->tail - in->head;
        in->head = in->tail;
        if (verbatim) {
            if (put_bytes(out, data, length) != 0)
                return -1;
            continue;
        }
        const unsigned char* z = static_cast<const unsigned char*>(std::memchr(data, ctrl_z, length));
        const std::size_t text = z != nullptr ? static_cast<std::size_t>(z - data) : length;
        if (put_giving_lf_its_cr(out, data, text, prev) != 0)
            return -1;
        if (text > 0)
            prev = data[text - 1];
        if (z != nullptr) {
            verbatim = true;
            if (put_bytes(out, z, length - text) != 0)
                return -1;
        }
    }
}
