// An anonymous scratch stream: a file in memory that no directory holds (memfd),
// for text that is written, read back and dropped, such as the new text that
// --diff shows beside the old. It touches no file system.
#pragma once

struct anon_stream {
    int fd = -1;  // write it with a text stream (ts_attach_writer), read it back from offset 0
};

// 0, or -1 with errno set (ENOSYS where the kernel has no memfd).
int anon_open(anon_stream* stream);

// Empties the stream for the next text and puts its offset back at the start;
// 0 once its status says it is empty, or -1 with errno set.
int anon_reset(anon_stream* stream);

void anon_close(anon_stream* stream);
