// The tag check: from what was read of a recognised file (its status as opened and
// its first bytes) to what the file is: up to date, or in need of a tag, which the
// rewrite then writes. It reads and writes nothing itself.
#pragma once

#include "fsport/file_status.h"
#include "fsport/probe.h"
#include "fsport/text_form.h"
#include "updater/file_kinds.h"

// The first line is shown as DOS text reads it: at most 80 characters, in UTF-8
// when the file holds UTF-16.
enum { shown_characters = 80, shown_line_size = 4 * shown_characters + 1, tag_line_size = 96, date_text_size = 24 };

// A #! line longer than this, its line end included, is left alone: the kernel
// reads no more of it, and the tag line after it might lie beyond what is read.
enum { shebang_room = 256 };

enum class check_outcome {
    not_opened,             // the open failed; error tells why
    unreadable,             // the first read failed; error tells why
    utf32_text,             // UTF-32 text, which the tool does not write: left alone for good
    not_text,               // NUL bytes in or right after the first line: no text, left alone for good
    shebang_too_long,       // a #! line longer than shebang_room: left alone for good
    no_text,                // the text ends at once (an empty file, a Ctrl-Z first): tag line built
    up_to_date,
    release_date,           // carries a tag of a release: left alone
    stamp_keeping_first,    // no tag line: the tag line goes in front of the text
    stamp_replacing_first,  // an old tag line: the tag line takes its place
};

// What the check found, handed on to the rewrite as it is.
struct check_result {
    check_outcome outcome;
    int error;
    file_status status;           // of the file as opened
    text_form form;               // how the text is stored; a byte-order mark stays first
    line_end first_end;           // how the tag line ends (unknown: beyond the first bytes read)
    char line[shown_line_size];   // the first line as shown (after a #! line, the second)
    long long copy_from;          // where the copy of the old text starts
    long long shebang_at;         // lines that go first (a #! line, a coding line, or both): where they
                                  //   are (0, or after a tag 1.2.0 put above them)
    int shebang_length;           //   their bytes with their line ends; 0 for none
    int shebang_lines;            //   how many: 1 or 2
    line_end shebang_end;         //   how the last ends (text_end: it has no line end)
    bool well_formed;             // the first line is a tag line of the file's kind, whatever its date
                                  // (looked at only when the check is asked for tag dates)
    long long tag_year;           // the date that tag carries
    int tag_month, tag_day;
    long long date_seconds;       // the time the tag names, and a stamp gives the file: the last write's
    long long year;               // its UTC date
    int month, day;
    char date_text[date_text_size];
    char tag_line[tag_line_size];  // the line the file ought to begin with
    int tag_length;
};

// What a check is asked beyond the file and its kind.
struct check_rules {
    bool tag_dates = false;  // read the date a tag carries (--restore-times, --any-date, --git)
    const comment_marks* marks = kind_marks;  // the openers and closers an old tag line may have
    int mark_count = kind_mark_count;
    bool date_given = false;  // the tag names this time rather than the last write (--git)
    long long date_seconds = 0;
};

void check_file(const file_probe& probe, const file_kind& kind, check_result* result, const check_rules& rules = {});

// A well-formed tag of the file's kind where it belongs: not one above a #! line,
// which must give way to it (its date is a tag's date all the same).
inline bool tag_in_place(const check_result& r)
{
    return r.well_formed && r.shebang_at == 0;
}

// The date of a tag's date text, when it is a real date written as format_date
// writes a four-digit year: true, and the fields filled.
bool parse_date(const char* text, long long* year, int* month, int* day);

// The date text, 05-Mar-1998, in English whatever the locale: the year has four
// digits at least and a minus sign before the years before 1 AD.
void format_date(char* text, int size, long long year, int month, int day);
