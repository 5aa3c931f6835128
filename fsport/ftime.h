// File times: both times of an open file set at once and the last write judged
// as a file system keeps it; and packed times, a file's last-write time in 32
// bits, the MS-DOS date word in the high half and the time word in the low half
// (two-second steps, years 1980-2107), read from and set on an open file as UTC
// fields, and unpacked into a tm and time_t.
#pragma once

#include <cstdint>
#include <ctime>

using packed_ftime = std::uint32_t;

// Packs UTC fields; the year must lie in 1980-2107 (packed_ftime_holds tells).
packed_ftime pack_ftime(long long year, int month, int day, int hour, int minute, int second);
bool packed_ftime_holds(long long year);

// 0 when done; otherwise the error number, which errno holds too. get_file_ftime
// leaves its output untouched on failure, a time outside 1980-2107 included (EOVERFLOW).
int get_file_ftime(int file, packed_ftime* time);
int set_file_ftime(int file, const packed_ftime* time);

// Sets both times of an open file: the last access as given, the last write to a
// count of whole seconds since 1970-01-01 UTC. Both are always given, since some
// file systems (those built on libfuse 2) answer a change of one alone with
// success and keep neither.
int set_file_times(int file, long long atime_sec, long atime_nsec, long long mtime_sec);

// The last-write time, the last access kept as the file shows it now.
int set_file_mtime(int file, long long seconds);

// A last-write time shown is the one wanted (whole seconds) as a file system that
// keeps times to step_ns would store it.
bool mtime_kept(long long shown_sec, long shown_nsec, long long wanted_sec, long long step_ns);

// Fills tm from the fields, taken as local time, and gives mktime's value (-1 when
// it has none), stored through the third argument as well.
std::time_t unpack_ftime(const packed_ftime* time, std::tm* calendar, std::time_t* value);
std::time_t ftime_to_tm(const packed_ftime* time, std::tm* calendar);
std::time_t ftime_to_time(const packed_ftime* time);
