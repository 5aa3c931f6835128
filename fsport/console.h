// The standard streams as the process found them, and standard output through a
// buffer of the tool's own: by line on a terminal, otherwise in blocks of 16 KiB.
// What is pending can be written out from a signal handler, without blocking.
#pragma once

#include <cstddef>

// A closed standard stream is given /dev/null, opened for reading only, so that no
// file the tool opens takes its number and writes to it fail (EBADF) instead of
// landing in that file. 0, or -1 with errno set when /dev/null cannot be opened.
int console_reserve_standard_streams();

// Decides how standard output is written: line by line on a terminal.
void console_begin();

// Appends to standard output; whole blocks (on a terminal, whole lines) go out as
// they fill. After a failed write nothing more is written.
void console_put(const char* bytes, std::size_t length);
void console_put(const char* text);  // up to its NUL

// Writes out what is pending now, as before a line on standard error.
void console_flush();

// The errno of the first write that failed so far, or 0.
int console_failed();

// Writes out what is pending: 0, or the errno of the first write that failed, now or
// before.
int console_finish();

// From a signal handler: what is pending is written once, as far as it can be without
// blocking, and not at all after a broken pipe. Async-signal-safe.
void console_write_pending_on_signal(int signal_number);
