// What one entry of the walk is, judged ahead of the loop (on a worker or on the
// taking thread): its kind, and what the check found of the file as opened.
#pragma once

#include "fsport/readahead.h"
#include "updater/file_kinds.h"
#include "updater/options.h"
#include "updater/tag_check.h"

struct verdict {
    const file_kind* kind;  // null: of no kind, excluded, or not a file entry
    bool excluded;          // passed over by an exclude pattern: not even shown as skipped
    check_result check;     // when kind is set
};

// The judge the read-ahead runs on each entry; its context is the run's options.
void judge_entry(const void* options, readahead_entry* entry, entry_prober* prober);

inline verdict& verdict_of(readahead_entry* entry)
{
    static_assert(sizeof(verdict) <= readahead_verdict_room, "the ring holds the verdict");
    return *reinterpret_cast<verdict*>(entry->verdict);
}

// Whether a name is passed over by the exclude patterns of the command line.
bool excluded(const options& o, const char* name);
