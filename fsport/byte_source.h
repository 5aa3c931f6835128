// Raw bytes of an open file, read block by block from any offset with no rule of
// DOS text applied: for code that compares or copies files as they are.
#pragma once

#include <cstddef>

enum { byte_block_size = 128 * 1024 };

struct byte_source {
    int fd;
    long long base;      // file offset of buf[0]
    std::size_t length;  // bytes held in buf
    long long offset;    // of the next byte to deliver
    bool file_end;       // a read met the end of the file at base + length
    bool failed;         // a read failed; errno said why
    unsigned char buf[byte_block_size];
};

// Reads the descriptor from offset 0 on; its own file offset is never used or moved.
void bs_attach(byte_source* source, int fd);

void bs_seek(byte_source* source, long long offset);
long long bs_tell(const byte_source* source);

// The bytes from the offset on that the block holds, reading first so that at
// least `want` of them (at most a block) are there unless the file ends sooner.
// Their count, 0 at the end of the file, or -1 after a failed read.
long bs_peek(byte_source* source, const unsigned char** data, std::size_t want = 1);

// Moves past bytes that bs_peek delivered.
void bs_skip(byte_source* source, std::size_t count);
