#include "fsport/text_stream.h"

#include "fsport/checksum.h"
#include "fsport/posix_status.h"

#include <algorithm>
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
    stream->file_end = false;
    stream->text_end = false;
    stream->failed = false;
    stream->base = 0;
    stream->started = 0;
    stream->summing = false;
    stream->sum = 0;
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
            stream->file_end = true;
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
    if (stream->summing)
        stream->sum = checksum_add(stream->sum, data, length);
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

void ts_attach_writer(text_stream* stream, int fd)
{
    reset(stream, fd, true);
}

void ts_sum_writes(text_stream* stream, bool summing)
{
    stream->summing = summing;
}

unsigned ts_sum(const text_stream* stream)
{
    return stream->sum;
}

void ts_attach_reader(text_stream* stream, int fd, const unsigned char* first, std::size_t length)
{
    reset(stream, fd, false);
    if (length > text_block_size)
        length = text_block_size;
    std::memcpy(stream->buf, first, length);
    stream->tail = length;
}

line_scan ts_scan_line(const unsigned char* data, std::size_t length, char* line, int size)
{
    line_scan scan{0, 0, false};
    std::size_t i = 0;
    while (scan.length < size - 1 && i < length) {
        // Bytes that are delivered as they are go over in one run.
        std::size_t plain = i;
        const std::size_t room = std::min(length, i + static_cast<std::size_t>(size - 1 - scan.length));
        while (plain < room && data[plain] != '\n' && data[plain] != '\r' && data[plain] != ctrl_z)
            ++plain;
        std::memcpy(line + scan.length, data + i, plain - i);
        scan.length += static_cast<long>(plain - i);
        i = plain;
        if (i == room)
            continue;
        const unsigned char c = data[i];
        if (c == ctrl_z) {
            scan.ctrl_z = true;  // the text ends here; the Ctrl-Z stays unread
            break;
        }
        if (c == '\r' && i + 1 < length && data[i + 1] == '\n') {
            line[scan.length++] = '\n';  // a CR before a LF is not delivered
            i += 2;
            break;
        }
        line[scan.length++] = static_cast<char>(c);
        ++i;
        if (c == '\n')
            break;
    }
    if (size > 0)
        line[scan.length] = '\0';
    scan.consumed = i;
    return scan;
}

long long ts_tell(const text_stream* stream)
{
    return stream->base + static_cast<long long>(stream->writing ? stream->tail : stream->head);
}

int ts_seek(text_stream* stream, long long offset)
{
    stream->text_end = false;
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
    stream->file_end = false;
    return 0;
}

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

int ts_write_bytes(text_stream* stream, const char* bytes, std::size_t length)
{
    return put_bytes(stream, reinterpret_cast<const unsigned char*>(bytes), length);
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

int ts_line_end_at(text_stream* stream, long long offset, const text_form& form, line_end* end)
{
    if (ts_seek(stream, offset) != 0)
        return -1;
    for (;;) {
        const line_span span =
            first_line_span(form, stream->buf + stream->head, stream->tail - stream->head, stream->file_end);
        *end = span.end;
        if (span.end != line_end::unknown || (stream->tail == text_block_size && stream->head == 0))
            return 0;
        if (read_more(stream) < 0)
            return -1;
    }
}

long ts_peek(text_stream* stream, long long offset, unsigned char* bytes, std::size_t count)
{
    if (ts_seek(stream, offset) != 0)
        return -1;
    while (stream->tail - stream->head < count && !stream->file_end)
        if (read_more(stream) < 0)
            return -1;
    const std::size_t held = std::min(count, stream->tail - stream->head);
    std::memcpy(bytes, stream->buf + stream->head, held);
    return static_cast<long>(held);
}

int ts_detach(text_stream* stream)
{
    const int fd = stream->fd;
    stream->fd = -1;
    return fd;
}

namespace {

// The rest of the input, from its first Ctrl-Z on (or from the start, when
// verbatim) exactly as it is, and before that with each bare LF given its CR.
int copy_from_head(text_stream* in, text_stream* out, bool verbatim)
{
    // A copy starts after a whole line or at the start of the file, so no CR LF pair
    // is split at its start and the byte before it counts as no CR.
    unsigned char prev = 0;
    for (;;) {
        if (in->head == in->tail) {
            const long got = in->file_end ? 0 : read_more(in);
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

}  // namespace

int ts_copy_rest(text_stream* in, text_stream* out)
{
    return copy_from_head(in, out, false);
}

int ts_copy_verbatim(text_stream* in, text_stream* out)
{
    return copy_from_head(in, out, true);
}
