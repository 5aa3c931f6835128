// The acts that write: a stamp put in place at once or, with --all, in groups of one
// directory whose data are made durable together (on FUSE each copy lands at once,
// and only the directory's sync waits for its group); and a new last-write time. A copy
// that fails for want of space or quota while others wait is tried again alone
// once its group has landed, and only then reported. Every result goes to the run's
// callback: a stamp the moment its file is replaced, a failure when it is known.
#pragma once

#include "fsport/readahead.h"
#include "updater/failures.h"
#include "updater/file_kinds.h"
#include "updater/options.h"
#include "updater/reporter.h"
#include "updater/tag_check.h"

enum class act_outcome : unsigned char {
    done,        // stamped, or given its time
    up_to_date,  // a copy tried again found the file up to date by then
    failed,
    unsynced,    // stamped (said so before), but its directory could not be synced
    waiting,     // in a group: its results come when the group lands
};

struct act_result {
    act_outcome outcome;
    failure why;  // failed and unsynced
};

using landed_callback = void (*)(entry_ref e, const char* date, const act_result& result);

void stamping_begin(const options& o, landed_callback landed);

// Stamps the file of the entry that the check found in need of a tag; the entry's
// probe holds it open. What became of it (already given to the callback), or
// waiting when it went into a group. A copy tried again alone is checked afresh
// with the rules it was checked with.
act_result stamp_file(readahead_entry* e, const file_kind& kind, const check_result& c, const check_rules& rules);

// Gives the file of the entry noon UTC of the day its tag names.
act_result set_file_time(readahead_entry* e, const check_result& c);

// What waits is put in place now, so that its lines come before a line about a
// file that follows it in the walk.
void stamping_land_waiting();

// The loop has come to a file of `directory`: what waits of another is put in place.
void stamping_note_directory(int directory);

// The loop ends: what waits is put in place.
void stamping_leave_directory();
