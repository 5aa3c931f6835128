// The tag rewrite: the new tag line, then the rest of the old text, written through
// the safe replace, so that the file gets the new text whole or keeps the old.
#pragma once

#include "fsport/probe.h"
#include "fsport/replace.h"
#include "updater/failures.h"
#include "updater/reporter.h"
#include "updater/tag_check.h"

enum class rewrite_result {
    stamped,
    waiting,   // written and finished: put in place with its group by the caller
    failed,    // why tells; the file is as it was (but for dir_sync, after which it is stamped)
};

// Stamps the file e of the area's directory that the check found in need of a tag,
// reading the rest of its text through the probe's open descriptor, which it closes.
// With keep_line_ends the tag lines end as the file's first line does and the rest
// is copied as it is; otherwise lines end in CR LF. With later, the copy is written
// and finished but left for replace_commit_group (result waiting).
// The making of a new text from the old: where the old text is read from, and how.
struct new_text {
    text_stream* in;     // the old text, from where its copy starts
    line_end end;        // of the tag lines written
    long long copy_at;   // the offset where the copy of the old text starts
    bool verbatim;       // the rest copied exactly (--keep-line-ends, UTF-16, a script)
    const unsigned char* first_bytes;  // the file's first bytes, as the check read them (a #! line among them)
};

// Gets the new text of the file the check found in need of a tag ready to be
// written, reading the rest of the old through the probe's open descriptor; 0,
// or -1 after a failed read. Then writes it: the mark, the tag line, the old text.
// -1 after a failure, the failing stream's error state telling which.
// A file with a #! line keeps it first and keeps its line ends, as with keep_line_ends.
int begin_new_text(file_probe* input, const check_result& found, bool keep_line_ends, new_text* text);
int write_new_text(const new_text& text, const check_result& found, text_stream* out);

// The lines the new text begins with: the #! line, if any, and the tag lines.
long new_head_lines(const check_result& found);

rewrite_result rewrite_tag(scratch_area* area, entry_ref e, file_probe* input, const check_result& found,
                           bool keep_line_ends, bool later, replace_job* job, failure* why);
