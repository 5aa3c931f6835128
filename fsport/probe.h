// What the tag check reads of one file: the file opened by name in a directory,
// its status as opened, and its first bytes, enough for the first line.
#pragma once

#include "fsport/file_status.h"

enum { probe_size = 320 };  // a first line of 256 bytes behind a mark, and a little more

struct file_probe {
    int fd;           // open until probe_close; -1 when the open failed, or after probe_close
    bool opened;      // the open succeeded
    int error;        // errno of the failed open, or of the failed first read
    file_status status;
    int length;       // bytes read from the start of the file
    unsigned char bytes[probe_size];
};

// Opens a regular file (see open_regular_at) and reads its first bytes, with one
// read unless the system gives fewer than asked for and the file holds more:
// fewer than probe_size only when the file is shorter.
// 0 when both went well; -1 with error set, the descriptor open when only the
// read failed.
int probe_file(file_probe* probe, int dir_fd, const char* name);
void probe_close(file_probe* probe);

// The descriptor of the current directory for the calls that take one.
extern const int this_directory;
