// The tag check: from what was read of a recognised file (its status as opened and
// its first bytes) to what the file is: up to date, or in need of a tag, which the
// rewrite then writes. It reads and writes nothing itself.
#pragma once

#include "fsport/file_status.h"
#include "fsport/probe.h"
#include "updater/file_kinds.h"

enum { first_line_size = 81, tag_line_size = 64, date_text_size = 24 };

enum class check_outcome {
    not_opened,             // the open failed; error tells why
    unreadable,             // the first read failed; error tells why
    no_text,                // the text ends at once (an empty file, a Ctrl-Z first): tag line built
    up_to_date,
    release_date,           // carries a tag of a release: left alone
    stamp_keeping_first,    // no tag: the tag line goes in front of the text
    stamp_replacing_first,  // an old tag: the tag line takes the first line's place
};

// What the check found, handed on to the rewrite as it is.
struct check_result {
    check_outcome outcome;
    int error;
    file_status status;           // of the file as opened
    bool mark;                    // the text begins with a UTF-8 byte-order mark, kept first
    char line[first_line_size];   // the first line as read, after a mark: at most 80 characters
    long line_length;             // a NUL byte may stand inside the line
    long long copy_from;          // where the copy of the old text starts
    bool well_formed;             // the first line is a tag line of the file's kind, whatever its date
                                  // (looked at only when the check is asked for tag dates)
    long long tag_year;           // the date that tag carries
    int tag_month, tag_day;
    long long year;               // the UTC date of the last write
    int month, day;
    char date_text[date_text_size];
    char tag_line[tag_line_size];  // the line the file ought to begin with
    int tag_length;
};

void check_file(const file_probe& probe, const file_kind& kind, check_result* result, bool tag_date = false);

inline constexpr char byte_order_mark[] = "\xEF\xBB\xBF";

// The date of a tag's date text, when it is a real date written as format_date
// writes a four-digit year: true, and the fields filled.
bool parse_date(const char* text, long long* year, int* month, int* day);

// The date text, 05-Mar-1998, in English whatever the locale: the year has four
// digits at least and a minus sign before the years before 1 AD.
void format_date(char* text, int size, long long year, int month, int day);
