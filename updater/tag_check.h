// The tag check: opens a recognised file, reads its first line, builds the tag line
// it ought to begin with, and decides what becomes of it.
#pragma once

#include "fsport/find.h"
#include "updater/file_kinds.h"
#include "updater/stamp_job.h"

enum class check_outcome {
    not_opened,             // reported; nothing open
    unreadable,             // reported; closed; the run stops with status 1
    up_to_date,             // closed
    release_date,           // closed
    rewrite_keeping_first,  // input at the start of the file
    rewrite_replacing_first // input just after the first line
};

check_outcome check_tag(const char* name, find_data* entry, const file_kind* kind, stamp_job* job);

// The date text, 05-Mar-1998, in English whatever the locale; room for 15.
void format_date(char* text, int size, unsigned short year, unsigned short month, unsigned short day);
