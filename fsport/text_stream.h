// Buffered text streams in the DOS manner over file descriptors. Reading delivers a
// CR LF pair as one newline, a lone CR as it is, and ends the data at a Ctrl-Z
// (0x1A); writing stores each newline as CR LF. One fixed block buffer per stream.
#pragma once

#include "fsport/file_status.h"
#include "fsport/text_form.h"

#include <cstddef>

enum { text_block_size = 128 * 1024 };

struct text_stream {
    int fd;           // -1 when closed
    bool writing;
    bool file_end;    // reading met the end of the file
    bool text_end;    // reading met a Ctrl-Z, which ends the text
    bool failed;      // a read, seek or write failed; errno said why
    long long base;   // file offset of buf[0]
    long long started;// writing: the system was asked to write out up to here
    bool summing;     // writing: every byte written goes into sum
    unsigned sum;
    std::size_t head; // reading: next byte to deliver
    std::size_t tail; // end of the bytes held in buf
    unsigned char buf[text_block_size];
};

// Makes a stream that writes to a descriptor the caller opened; with ts_sum_writes,
// every byte handed to the system is summed (checksum_add), which ts_sum tells.
void ts_attach_writer(text_stream* stream, int fd);
void ts_sum_writes(text_stream* stream, bool summing);
unsigned ts_sum(const text_stream* stream);

// Makes a stream that reads a descriptor whose first bytes the caller has read
// already: they are taken as the start of the file, and reading goes on after them
// (a short first read says nothing of the end: the file may have grown).
void ts_attach_reader(text_stream* stream, int fd, const unsigned char* first, std::size_t length);

// One line read as DOS text from bytes in memory: at most size - 1 characters, up
// to and including the first newline; a CR LF pair is delivered as one newline, a
// lone CR as it is, a NUL like any other character, and a Ctrl-Z ends the data, as
// do the bytes. consumed counts the bytes taken; ctrl_z tells that a Ctrl-Z ended it.
struct line_scan {
    long length;
    std::size_t consumed;
    bool ctrl_z;
};
line_scan ts_scan_line(const unsigned char* data, std::size_t length, char* line, int size);

long long ts_tell(const text_stream* stream);        // file offset of the next byte
int ts_seek(text_stream* stream, long long offset);  // 0, or -1 with errno set
bool ts_error(const text_stream* stream);
int ts_fileno(const text_stream* stream);

// Writing: 0, or -1 with errno set. Short writes are carried on until all is written.
// Every 8 MiB handed over, the system is asked to start writing it out, so that a
// final fsync finds little left to wait for.
int ts_write(text_stream* stream, const char* text, std::size_t length);
int ts_write_bytes(text_stream* stream, const char* bytes, std::size_t length);  // as they are
int ts_flush(text_stream* stream);
int ts_close(text_stream* stream);  // a writer is flushed first; 0 or -1

// Hands over the descriptor of a flushed writer, which the stream then no longer holds.
int ts_detach(text_stream* stream);

// Copies the rest of the input file byte for byte, giving a LF that follows no CR
// its CR. From the first Ctrl-Z on, every byte is copied unchanged, so the padding
// and tails of old DOS files survive. 0, or -1 with errno set and the failing
// stream's failed state telling which side it was.
int ts_copy_rest(text_stream* in, text_stream* out);

// Copies the rest of the input file exactly as it is.
int ts_copy_verbatim(text_stream* in, text_stream* out);

// How the line of text in `form` that starts at offset ends (see first_line_span),
// looking no further than one block: beyond it, unknown. 0, or -1 after a failed
// read. The stream is left at offset.
int ts_line_end_at(text_stream* stream, long long offset, const text_form& form, line_end* end);

// Up to count bytes from offset, fewer only at the end of the file; the stream is
// left at offset. The count given, or -1 after a failed read.
long ts_peek(text_stream* stream, long long offset, unsigned char* bytes, std::size_t count);
