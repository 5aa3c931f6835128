// What the tag check reads of one file: the file opened by name in a directory,
// its status as opened, and its first bytes, enough for the first line.
#pragma once

#include "fsport/file_status.h"
#include "fsport/walk.h"

// A #! line of 256 bytes, a blank line and a tag line of 256 after it, and a little more.
enum { probe_size = 576 };

struct file_probe {
    int fd;           // open until probe_close; -1 when the open failed, or after probe_close
    bool opened;      // the open succeeded
    int error;        // errno of the failed open, or of the failed first read
    file_status status;
    int length;       // bytes read from the start of the file
    unsigned char bytes[probe_size];
};

// Opens the file `name` of dir_fd and reads its first bytes, with one read unless
// the system gives fewer than asked for and the file holds more: fewer than
// probe_size only when the file is shorter. What is not a regular file is never
// opened: a directory fails with EISDIR, a FIFO, socket or device (or a link to
// one) with ENXIO; `type` is what the directory entry said, and where it says
// nothing, or names a link, the file is looked at first. 0 when both went well; -1
// with error set, the descriptor open when only the read failed.
int probe_file(file_probe* probe, int dir_fd, const char* name, entry_type type = entry_type::unknown,
               bool only_cached = false);

// With only_cached, a file whose first bytes are not in the page cache is opened and
// looked at, and probe_later given, the descriptor kept open: probe_ask_for_rest
// then has them read in without waiting, and probe_read_rest reads them, so that
// one thread waits on many reads at once (asked for one after the other, the reads
// of neighbouring files merge into fewer requests).
enum { probe_later = 1 };
void probe_ask_for_rest(const file_probe* probe);
int probe_read_rest(file_probe* probe);
void probe_close(file_probe* probe);
