#include "fsport/ftime.h"

#include "fsport/utc_time.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

struct ftime_fields {
    int year, month, day, hour, minute, second;
};

ftime_fields split(packed_ftime t)
{
    return ftime_fields{static_cast<int>(t >> 25) + 1980, static_cast<int>(t >> 21 & 0x0F),
                        static_cast<int>(t >> 16 & 0x1F), static_cast<int>(t >> 11 & 0x1F),
                        static_cast<int>(t >> 5 & 0x3F), static_cast<int>(t & 0x1F) * 2};
}

}  // namespace

bool packed_ftime_holds(long long year)
{
    return year >= 1980 && year <= 2107;
}

packed_ftime pack_ftime(long long year, int month, int day, int hour, int minute, int second)
{
    return static_cast<packed_ftime>(year - 1980) << 25 | static_cast<packed_ftime>(month & 0x0F) << 21 |
           static_cast<packed_ftime>(day & 0x1F) << 16 | static_cast<packed_ftime>(hour & 0x1F) << 11 |
           static_cast<packed_ftime>(minute & 0x3F) << 5 | static_cast<packed_ftime>(second / 2 & 0x1F);
}

int get_file_ftime(int file, packed_ftime* time)
{
    struct stat status;
    if (fstat(file, &status) != 0)
        return errno;
    const utc_fields f = utc_from_seconds(status.st_mtim.tv_sec);
    if (!packed_ftime_holds(f.year)) {
        errno = EOVERFLOW;
        return errno;
    }
    *time = pack_ftime(f.year, f.month, f.day, f.hour, f.minute, f.second);
    return 0;
}

int set_file_times(int file, long long atime_sec, long atime_nsec, long long mtime_sec)
{
    const timespec times[2] = {{static_cast<time_t>(atime_sec), atime_nsec}, {static_cast<time_t>(mtime_sec), 0}};
    if (futimens(file, times) != 0)
        return errno;
    return 0;
}

int set_file_mtime(int file, long long seconds)
{
    struct stat status;
    if (fstat(file, &status) != 0)
        return errno;
    return set_file_times(file, status.st_atim.tv_sec, status.st_atim.tv_nsec, seconds);
}

bool mtime_kept(long long shown_sec, long shown_nsec, long long wanted_sec, long long step_ns)
{
    // In nanoseconds from the time wanted; seconds far apart are simply not kept.
    const long long apart_sec = shown_sec - wanted_sec;
    if (apart_sec > 10 || apart_sec < -10)
        return false;
    long long apart = apart_sec * 1000000000LL + shown_nsec;
    if (apart < 0)
        apart = -apart;
    return apart < (step_ns > 0 ? step_ns : 1);
}

int set_file_ftime(int file, const packed_ftime* time)
{
    const ftime_fields f = split(*time);
    return set_file_mtime(file, seconds_from_utc({f.year, f.month, f.day, f.hour, f.minute, f.second}));
}

std::time_t unpack_ftime(const packed_ftime* time, std::tm* calendar, std::time_t* value)
{
    const ftime_fields f = split(*time);
    calendar->tm_sec = f.second;
    calendar->tm_min = f.minute;
    calendar->tm_hour = f.hour;
    calendar->tm_mday = f.day;
    calendar->tm_mon = f.month - 1;
    calendar->tm_year = f.year - 1900;
    // The fields name no zone: let mktime decide whether daylight saving applies.
    calendar->tm_isdst = -1;
    *value = std::mktime(calendar);
    return *value;
}

std::time_t ftime_to_tm(const packed_ftime* time, std::tm* calendar)
{
    std::time_t value;
    return unpack_ftime(time, calendar, &value);
}

std::time_t ftime_to_time(const packed_ftime* time)
{
    std::tm calendar{};
    return ftime_to_tm(time, &calendar);
}
