// The reporter: one interface, two faces. The classic run's transcript (every step
// on standard output, failures in its own words) and the lines of the option runs
// (PATH: stamped DATE, quiet paths, NUL-ended paths, diagnostics in GNU form, the
// summary). Names that could forge a line or reach the terminal are quoted here,
// once, for every face.
#pragma once

#include "updater/failures.h"
#include "updater/options.h"
#include "updater/tag_check.h"

struct tally {
    int done = 0;        // stamped, given its time, or (--check) found to need it
    int up_to_date = 0;
    int untagged = 0;    // --restore-times: no tag to take a date from
    int failed = 0;
    bool trouble = false;  // a failure that counts no file as failed
    bool stopped = false;  // the classic run stopped after a failure
    bool stopped_early = false;  // a run without --all stopped after its stamp, entries left
};

void reporter_begin(const options& o);

// The classic lines (the classic run, and --verbose).
void report_skipped(entry_ref e);
void report_found(entry_ref e);
void report_check(entry_ref e, const check_result& r, bool text_required);
void report_position(long long pos);      // where the copy of the old text starts
void report_scratch_name(entry_ref e);     // the copy's name
void report_saving(entry_ref e);

// A file dealt with: stamped, timed, or with --check found to need it.
void report_done(entry_ref e, const char* date);
void report_failure(entry_ref e, const failure& f);
void report_summary(const tally& t);

// Standard output written out at the end; a write that failed is reported. 0, or 1.
int reporter_finish();
