/*
 * Sets a file's times through its descriptor, and judges whether a time read back matches the one
 * asked for.
 */
#include "fsport/ftime.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

int set_file_times(int file, long long atime_sec, long atime_nsec, long long mtime_sec)
{
    const timespec times[2] = {{static_cast<time_t>(atime_sec), atime_nsec}, {static_cast<time_t>(mtime_sec), 0}};
    if (futimens(file, times) != 0)
        return errno;
    return 0;
}

bool mtime_kept(long long shown_sec, long shown_nsec, long long wanted_sec, long long step_ns)
{
    // In nanoseconds from the time wanted; seconds far apart are simply not kept.
    const long long apart_sec = shown_sec - wanted_sec;
    // This bound also keeps the product below far from overflow.
    if (apart_sec > 10 || apart_sec < -10)
        return false;
    long long apart = apart_sec * 1000000000LL + shown_nsec;
    if (apart < 0)
        apart = -apart;
    // Strictly less: at a 2 s step, 100 or 102 passes for 101 but 103 does not; a step of 0
    // demands equality.
    return apart < (step_ns > 0 ? step_ns : 1);
}
