// File times: both times of an open file set at once, and a last write judged as
// a file system keeps it.
#pragma once

// Sets both times of an open file: the last access as given, the last write to a
// count of whole seconds since 1970-01-01 UTC. Both are always given, since some
// file systems (those built on libfuse 2) answer a change of one alone with
// success and keep neither. 0, or the error number, which errno holds too.
int set_file_times(int file, long long atime_sec, long atime_nsec, long long mtime_sec);

// A last-write time shown is the one wanted (whole seconds) as a file system that
// keeps times to step_ns would store it.
bool mtime_kept(long long shown_sec, long shown_nsec, long long wanted_sec, long long step_ns);
