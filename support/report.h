// Failure reports: the caller's message, ": ", the system's text for errno, a newline.
#pragma once

#include <cstdio>

// Writes the report to the stream; returns the characters written, or -1 when
// either of its two writes failed (the second is attempted all the same).
int print_error(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes the message and a newline to standard error and exits with status 1.
[[noreturn]] void exit_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Opens a stream, or reports "Can't open <path>" and exits with status 1.
std::FILE* open_or_exit(const char* path, const char* mode);
