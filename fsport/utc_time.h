// UTC calendar fields from and to seconds since 1970-01-01 00:00:00 UTC, by plain
// arithmetic on the proleptic Gregorian calendar, for every 64-bit time: no time
// zone and no leap seconds can enter, whatever TZ names. (The C library's gmtime_r
// and timegm count the leap seconds of a "right/" zone named in TZ.)
#pragma once

struct utc_fields {
    long long year;  // the full year; 0 and below before 1 AD
    int month;   // 1-12
    int day;     // 1-31
    int hour;    // 0-23
    int minute;  // 0-59
    int second;  // 0-59
};

utc_fields utc_from_seconds(long long seconds);
long long seconds_from_utc(const utc_fields& fields);

// Rounds down to an even number of seconds, before 1970 too.
long long floor_to_even_seconds(long long seconds);
