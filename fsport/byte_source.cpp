/*
 * Keeps one block of the file as a window, buf, and hands out pointers into it instead of copies.
 * Seeking and skipping only move offset; bs_peek does the reading, when the window holds fewer
 * bytes than wanted. A refill overwrites buf, so a pointer from an earlier peek must not be used
 * after the next one. A failed read sticks until bs_attach.
 */
#include "fsport/byte_source.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

void bs_attach(byte_source* source, int fd)
{
    source->fd = fd;
    source->base = 0;
    source->length = 0;
    source->offset = 0;
    source->file_end = false;
    source->failed = false;
}

void bs_seek(byte_source* source, long long offset)
{
    source->offset = offset;
}

long long bs_tell(const byte_source* source)
{
    return source->offset;
}

long bs_peek(byte_source* source, const unsigned char** data, std::size_t want)
{
    if (source->failed)
        return -1;
    if (want > byte_block_size)
        want = byte_block_size;
    const long long end = source->base + static_cast<long long>(source->length);
    // An offset equal to end still belongs to the window, so file_end survives and peeking again
    // there reads nothing.
    if (source->offset < source->base || source->offset > end) {
        // Elsewhere in the file: the block starts afresh there.
        source->base = source->offset;
        source->length = 0;
        source->file_end = false;
    }
    std::size_t held = static_cast<std::size_t>(source->base + static_cast<long long>(source->length) - source->offset);
    if (held < want && !source->file_end) {
        // What is left moves to the front, and the block is filled up behind it.
        const std::size_t from = static_cast<std::size_t>(source->offset - source->base);
        // With base 0, length 131072 and offset 131000, a want of 100 finds 72 held: they move to
        // the front, and pread asks for up to 131000 bytes from file offset 131072.
        std::memmove(source->buf, source->buf + from, held);
        source->base = source->offset;
        source->length = held;
        while (source->length < want) {
            const ssize_t got = pread(source->fd, source->buf + source->length, byte_block_size - source->length,
                                      source->base + static_cast<long long>(source->length));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                source->failed = true;
                return -1;
            }
            if (got == 0) {
                source->file_end = true;
                break;
            }
            source->length += static_cast<std::size_t>(got);
        }
        held = source->length;
    }
    *data = source->buf + (source->offset - source->base);
    return static_cast<long>(held);
}

void bs_skip(byte_source* source, std::size_t count)
{
    source->offset += static_cast<long long>(count);
}
