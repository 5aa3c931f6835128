// The acts that write: a stamp put in place at once or, with --all, in groups of one
// directory whose data are made durable together; and a new last-write time. A copy
// that fails for want of space or quota while others wait is tried again alone
// once its group has landed, and only then reported. Every result, now or when its
// group lands, goes to the run's callback.
#pragma once

#include "fsport/readahead.h"
#include "updater/failures.h"
#include "updater/file_kinds.h"
#include "updater/options.h"
#include "updater/reporter.h"
#include "updater/tag_check.h"

enum class act_outcome : unsigned char {
    done,        // why.kind dir_sync: done, but the directory could not be synced
    up_to_date,  // a copy tried again found the file up to date by then
    failed,
    waiting,     // in a group: its result comes when the group lands
    unsynced,    // a stamp of a group, announced done, whose directory could not be synced
};

struct act_result {
    act_outcome outcome;
    failure why;  // failed, and done with dir_sync
};

using landed_callback = void (*)(entry_ref e, const char* date, const act_result& result);

void stamping_begin(const options& o, landed_callback landed);

// Stamps the file of the entry that the check found in need of a tag; the entry's
// probe holds it open. The result, or waiting when it went into a group.
act_result stamp_file(readahead_entry* e, const file_kind& kind, const check_result& c);

// Gives the file of the entry noon UTC of the day its tag names.
act_result set_file_time(readahead_entry* e, const check_result& c);

// The loop has come to a file of `directory`: what waits of another is put in place.
void stamping_note_directory(int directory);

// The loop ends: what waits is put in place.
void stamping_leave_directory();
