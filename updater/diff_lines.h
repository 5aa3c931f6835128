// The lines of the old and the new text of one file side by side, for the diff:
// each step is a line the two have in common or a run of changed lines between
// two such, read from both files with fixed buffers whatever their size.
#pragma once

#include "fsport/byte_source.h"
#include "updater/diff.h"

inline constexpr long diff_context = 3;

// The two texts, and the first diff_failed met reading them.
extern byte_source diff_old, diff_new;
extern diff_failure diff_failed;
extern int diff_error;

// Keeps the first diff_failed; false, so that callers can return it.
bool diff_fail(diff_failure side);

// Which text a source reads.
diff_failure side_of(const byte_source* source);

// The text a hunk header shows after "@@": the last line before the hunk that
// begins with a letter, '_' or '$', cut to 80 bytes and stripped of trailing
// blanks, as git finds it when no attribute says otherwise.
struct function_line {
    int length = 0;
    char text[80];
};

// A place in both texts: the offsets and numbers (from 0) of the next lines, the
// common lines before the head lines, and the head lines still to go on either side.
struct cursor {
    long long old_at = 0, new_at = 0;
    long long old_line = 0, new_line = 0;
    long old_head = 0, new_head = 0;
    long lead = 0;  // lines both begin with alike, before the head lines
};

enum class unit_kind { common, change, end };

// A line the texts have in common, or a run of changed lines between two such.
struct unit {
    unit_kind kind;
    cursor start, finish;
    long long old_lines, new_lines;
    bool named;           // of a common line: it is a function line; of a change: one of its old lines is
    function_line name;   // the (last) one
};


// Moves past the line at the offset: 1, 0 when the text has ended, -1 after a diff_failed.
int skip_line(byte_source* source, bool* newline = nullptr);

// Whether the old line at the offset is a function line, and its text when it is.
int read_function_line(function_line* f);

// The unit that starts at the cursor, which moves past it. False after a diff_failed.
bool next_unit(cursor* c, unit* u);

// Whether line i of the old text and line j of the new one are the same bytes.
bool lines_equal(long i, long j, bool* equal);
