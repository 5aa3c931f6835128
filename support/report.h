// Standard error, written from here alone: each line composed whole in a fixed
// buffer (names quoted as support/quote shows them, other programs' words with
// their controls escaped) and written in one piece, after the hook that
// sends standard output's pending lines first, so that in one pipe a line about
// a file comes after the file's own line. And print_error, the GNU form of a
// failure for any stream.
#pragma once

#include "support/quote.h"

#include <cstddef>
#include <cstdio>

// Writes the report to the stream: the caller's message, ": ", the system's text
// for errno, a newline. Returns the characters written, or -1 when either of its
// two writes failed (the second is attempted all the same).
int print_error(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Called before each line goes to standard error (null: nothing is).
void report_before_each_line(void (*flush_output)());

enum { report_line_room = 8192 };

// One line in the making. A line longer than the room goes out in pieces.
struct report_line {
    char text[report_line_room];
    std::size_t length = 0;
    bool begun = false;  // a piece of it has gone out
};

void line_add(report_line* line, const char* piece, std::size_t length);
void line_add(report_line* line, const char* text);  // up to its NUL
// A name: as it is when it needs no quoting, else quoted; with always_quote, in
// quotes whatever it is ('A.C'), as diagnostics name files.
void line_add_name(report_line* line, const char* name, bool always_quote);
// What another program said, escaped as support/quote's put_said does.
void line_add_said(report_line* line, const char* text);
void line_add_number(report_line* line, long long value);
void line_add_reason(report_line* line, int error);  // the system's text for the errno
// A sink for the pieces of support/quote, the line as its context.
void line_sink(void* line, const char* piece, std::size_t length);

// Ends the line with a newline and writes it: 0, or -1 when the write failed.
int line_write(report_line* line);
