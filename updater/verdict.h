// What one entry of the walk is, judged ahead of the loop (on a worker or on the
// taking thread): its kind, what the check found of the file as opened, and with
// --git what the repository says of it.
#pragma once

#include "fsport/git.h"
#include "fsport/readahead.h"
#include "updater/file_kinds.h"
#include "updater/options.h"
#include "updater/tag_check.h"

enum class dating_result : unsigned char {
    none,             // not dated by git: the tag names the last write
    dated,            // the tag names the author time of the last commit that changed it
    beyond_boundary,  // its last change lies beyond a shallow clone's history
    not_found,        // git could not say
};

struct verdict {
    const file_kind* kind;  // null: of no kind, excluded, or not a file entry
    bool excluded;          // passed over by an exclude pattern or by git: not even shown as skipped
    git_state git;          // clean unless --git says otherwise
    dating_result dating;
    bool refused;           // --check: a look found that no stamp could replace the file as it stands
    check_result check;     // when kind is set
    // --git: the first bytes of a clean file without a tag, as the check read them,
    // so that its check with its commit's date needs no second read; -1 for none.
    int first_length;
    unsigned char first_bytes[probe_size];
};

// The judge the read-ahead runs on each entry; its context is the run's options.
void judge_entry(const void* options, readahead_entry* entry, entry_prober* prober);

inline verdict& verdict_of(readahead_entry* entry)
{
    static_assert(sizeof(verdict) <= readahead_verdict_room, "the ring holds the verdict");
    return *reinterpret_cast<verdict*>(entry->verdict);
}
