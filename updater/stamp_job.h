// What the tag check hands to the tag rewrite for the one file in hand.
#pragma once

#include "fsport/ftime.h"
#include "fsport/text_stream.h"

#include <sys/stat.h>

enum { first_line_size = 81, tag_line_size = 48 };

struct stamp_job {
    text_stream input;           // the file, positioned where the copy starts
    struct stat status;          // of the file as opened: its time, mode and owner
    char line[first_line_size];  // at most 80 characters and a terminator
    long line_length;            // a NUL byte may stand inside the line
    char tag_line[tag_line_size];
    int tag_length;
    packed_ftime packed;         // the last write, packed when found not up to date
};
