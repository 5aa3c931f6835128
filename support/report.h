// Failure reports: the caller's message, ": ", the system's text for errno, a newline.
#pragma once

#include <cstdio>

// Writes the report to the stream; returns the characters written, or -1 when
// either of its two writes failed (the second is attempted all the same).
int print_error(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
