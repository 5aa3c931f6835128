// How entries are shown: the path of an entry as the walk names it (or of its
// scratch copy), put out quoted where it could forge a line or reach the terminal.
#pragma once

#include "support/quote.h"

#include <cstddef>

// An entry as the walk names it: a directory record and a name in it; a directory
// of -1 stands for a path named on the command line.
struct entry_ref {
    int directory;
    const char* name;
};

struct shown_path {
    const char* text;
    std::size_t length;
};

// The path of `name` in the entry's directory; valid until the next call.
shown_path path_of(entry_ref e, const char* name);
// The path of the entry's scratch copy (copy) or of its scratch directory; room
// holds the part beside the entry.
shown_path scratch_path_of(entry_ref e, bool copy, char* room, std::size_t size);
// Puts the path quoted where it must be, or always (as diagnostics name paths).
void put_path(shown_path p, bool quoted, text_sink put, void* context);
