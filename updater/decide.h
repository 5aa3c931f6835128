// What becomes of a checked file: one table from the mode of the run and what the
// check found to an action, and whether the run goes on after it.
#pragma once

#include "updater/options.h"
#include "updater/tag_check.h"
#include "updater/verdict.h"

// The modes as the table tells them apart.
enum class table_mode : unsigned char { classic, stamp_one, stamp_all, check, restore, restore_check, count };

// What the check found, in the terms the table needs.
enum class finding : unsigned char {
    directory,     // a directory named like a kind
    not_opened,    // the open failed
    unreadable,    // the first read failed
    not_written,   // text the tool does not write: UTF-32, no text at all, a #! line too long
    no_text,       // the text ends at once
    up_to_date,    // carries the tag it should (or one of a release)
    any_date,      // carries a well-formed tag of another date, and --any-date is given
    needs_stamp,
    untagged,      // --restore-times: no well-formed tag to take a date from
    same_day,      // --restore-times: the tag names the day of the last write
    other_day,     // --restore-times: the tag names another day
    undated,       // --git: clean, with no tag of its kind; its date is its last commit's
    undatable,     // --git: that commit lies beyond a shallow clone's history, or git could not say
    refused,       // --check: it needs a stamp, and a look found that no stamp could replace it as it stands
    count,
};

enum class action : unsigned char {
    none,              // nothing, counted nowhere
    up_to_date,        // counted as up to date
    untagged,          // counted as without a tag
    fail,              // the check's failure is reported and counted
    report_needs,      // --check: reported as needing a stamp
    stamp,
    set_time,
    report_time,       // --restore-times --check: reported as needing a time
    date,              // --git: dated by the repository first, then acted on
};

// After the action: go on, or end the run when it was done, or when it failed.
enum class then : unsigned char { go_on, end_when_done, end_when_failed };

struct decision {
    action act;
    then next;
};

table_mode mode_of(const options& o);
finding find(const options& o, const verdict& v);
decision decide(table_mode mode, finding f);
