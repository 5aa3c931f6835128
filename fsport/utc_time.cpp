/*
 * Splits seconds into whole days and a time of day, and turns days into dates and back by integer
 * formulas. Day and era counts round down through floor_div, so times before 1970 take the same
 * path.
 */
#include "fsport/utc_time.h"

namespace {

long long floor_div(long long a, long long b)
{
    long long q = a / b;
    // Division truncates toward zero: -1 / 86400 gives 0 with remainder -1, and the differing
    // signs lower it to day -1.
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Days since 1970-01-01 to a civil date and back, counting in 400-year eras that
// start on 1 March, so that the leap day ends a year.
void civil_from_days(long long days, long long* year, int* month, int* day)
{
    const long long z = days + 719468;
    const long long era = floor_div(z, 146097);
    const long long doe = z - era * 146097;                                // 0-146096
    // Leap days are taken out before dividing; without the last term, doe 146096 would give year
    // 400, not 399.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0-399
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);         // 0-365
    const long long mp = (5 * doy + 2) / 153;                              // 0-11, from March
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

long long days_from_civil(long long year, int month, int day)
{
    // January and February count as months 10 and 11 of the year before.
    year -= month <= 2 ? 1 : 0;
    const long long era = floor_div(year, 400);
    const long long yoe = year - era * 400;
    const long long mp = month > 2 ? month - 3 : month + 9;
    const long long doy = (153 * mp + 2) / 5 + day - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

utc_fields utc_from_seconds(long long seconds)
{
    const long long days = floor_div(seconds, 86400);
    // Second -1 gives 86399, which is 23:59:59 of day -1.
    const long long in_day = (seconds % 86400 + 86400) % 86400;  // no product that could overflow
    utc_fields f{};
    civil_from_days(days, &f.year, &f.month, &f.day);
    f.hour = static_cast<int>(in_day / 3600);
    f.minute = static_cast<int>(in_day / 60 % 60);
    f.second = static_cast<int>(in_day % 60);
    return f;
}

long long seconds_from_utc(const utc_fields& f)
{
    return days_from_civil(f.year, f.month, f.day) * 86400 + f.hour * 3600LL + f.minute * 60LL +
           f.second;
}

long long floor_to_even_seconds(long long seconds)
{
    // -3 becomes -4, not -2.
    return floor_div(seconds, 2) * 2;
}
