// UTC calendar fields from and to seconds, by the tool's own arithmetic: against
// the C library's calendar, at years far away, and rounding to even seconds.
#include "fsport/utc_time.h"

#include <cstdint>
#include <ctime>
#include <gtest/gtest.h>
#include <random>

namespace {

TEST(UtcTime, AgreesWithTheSystemCalendarAndRoundTrips)
{
    std::mt19937_64 random(7);
    std::uniform_int_distribution<long long> any(-12000000000LL, 253402300799LL);  // 1589 to 9999
    for (int i = 0; i < 200000; ++i) {
        const long long seconds = i < 100 ? i * 43200 - 86400 * 25 : any(random);
        const utc_fields f = utc_from_seconds(seconds);
        const time_t t = static_cast<time_t>(seconds);
        std::tm system{};
        ASSERT_NE(gmtime_r(&t, &system), nullptr);
        ASSERT_EQ(f.year, system.tm_year + 1900LL) << seconds;
        ASSERT_EQ(f.month, system.tm_mon + 1) << seconds;
        ASSERT_EQ(f.day, system.tm_mday) << seconds;
        ASSERT_EQ(f.hour * 3600 + f.minute * 60 + f.second, system.tm_hour * 3600 + system.tm_min * 60 + system.tm_sec);
        ASSERT_EQ(seconds_from_utc(f), seconds);
    }
    EXPECT_EQ(utc_from_seconds(-1).year, 1969);
    EXPECT_EQ(utc_from_seconds(-1).second, 59);
    EXPECT_EQ(seconds_from_utc({2000, 2, 29, 0, 0, 0}), 951782400);
}

TEST(UtcTime, YearsFarAwayKeepTheirOwnDigitsBothWays)
{
    struct row {
        long long seconds;
        utc_fields fields;
    } rows[] = {
        {4354819200LL, {2108, 1, 1, 0, 0, 0}},      // past the DOS form
        {-62167219200LL, {0, 1, 1, 0, 0, 0}},       // the year before 1 AD
        {-62198755200LL, {-1, 1, 1, 0, 0, 0}},
        {2005949145600LL, {65536, 1, 1, 0, 0, 0}},  // beyond 16 bits of year
        {2146819420800LL, {70000, 1, 1, 0, 0, 0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.seconds);
        const utc_fields f = utc_from_seconds(r.seconds);
        EXPECT_EQ(f.year, r.fields.year);
        EXPECT_EQ(f.month, 1);
        EXPECT_EQ(f.day, 1);
        EXPECT_EQ(f.hour + f.minute + f.second, 0);
        EXPECT_EQ(seconds_from_utc(r.fields), r.seconds);
    }
    // The ends of the 64-bit range, as a file system may store them, convert
    // without overflow (the sanitizer build would stop here otherwise).
    EXPECT_EQ(utc_from_seconds(INT64_MIN).second, 52);
    EXPECT_EQ(utc_from_seconds(INT64_MAX).second, 7);
}

TEST(UtcTime, EvenSecondsRoundDownOnBothSidesOf1970)
{
    EXPECT_EQ(floor_to_even_seconds(3), 2);
    EXPECT_EQ(floor_to_even_seconds(2), 2);
    EXPECT_EQ(floor_to_even_seconds(0), 0);
    EXPECT_EQ(floor_to_even_seconds(-1), -2);
    EXPECT_EQ(floor_to_even_seconds(-2), -2);
    EXPECT_EQ(floor_to_even_seconds(-3), -4);
}

}  // namespace
