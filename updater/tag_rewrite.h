// The tag rewrite: the new tag line, then the rest of the old text, written through
// the safe replace, so that the file gets the new text whole or keeps the old.
#pragma once

#include "fsport/probe.h"
#include "fsport/replace.h"
#include "updater/tag_check.h"

enum class rewrite_result {
    stamped,
    waiting,         // written, and waiting for its group to be put in place
    lasting,         // reported: the file can never be stamped as it stands
    failed,          // reported: the file is as it was
    stamped_unsafe,  // reported: the file is stamped, but its directory was not synced
};

enum { shown_path_size = 4096 + 256 };

// A copy written and finished, waiting to be put in place with the others of its
// group (files of one directory whose data are made durable together).
struct waiting_stamp {
    replace_job job;
    char shown[shown_path_size];  // the file as the reports name it
    int name_at;                  // where its own name starts in shown
    char date_text[date_text_size];
    long long size;               // of the old text, to bound what a group holds
};

// Stamps the file `name` of the area's directory that the check found in need of
// a tag, reading the rest of its text through the probe's open descriptor, which
// it closes. `where` is what the names are shown after: "" or a directory and a
// slash. With keep_line_ends the tag lines end as the file's first line does and
// the rest is copied as it is; otherwise lines end in CR LF. With `later`, the copy
// is written and finished but put in place only by rewrite_commit_group (result
// waiting).
rewrite_result rewrite_tag(scratch_area* area, const char* where, const char* name, file_probe* input,
                           const check_result& found, bool keep_line_ends = false, waiting_stamp* later = nullptr);

// Puts a group of waiting copies of one directory in place (at most
// replace_group_room); failures are reported as they come.
void rewrite_commit_group(waiting_stamp* group[], int count, rewrite_result results[]);
