/*
 * Checks the directory search and its time conversions against real files, then the UTC arithmetic
 * alone. A test makes files with known times in a test_dir, enters it through in_dir, and uses
 * with_entry to hand the matching find_data record to its checks. The searches look in the current
 * directory, so in_dir has to be alive while they run. Declared after the test_dir, it is
 * destroyed first and leaves the directory before test_dir goes. The UtcTime tests touch no files.
 */
#include "fsport/find.h"
#include "fsport/utc_time.h"

#include "harness.h"

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Works inside a directory and under a time zone far from UTC, and restores both.
class in_dir {
public:
    explicit in_dir(const std::string& path, const char* tz = "JST-9")
    {
        // The old directory must be saved before chdir, or the destructor could not return to it.
        // EXPECT is used because ASSERT returns from the function, which a constructor does not
        // allow.
        EXPECT_NE(getcwd(before_, sizeof before_), nullptr);
        EXPECT_EQ(chdir(path.c_str()), 0);
        setenv("TZ", tz, 1);
        tzset();
    }
    ~in_dir()
    {
        EXPECT_EQ(chdir(before_), 0);
        unsetenv("TZ");
        tzset();
    }

private:
    char before_[4096];
};

// Searches the directory for one named entry and calls back with the record.
template <typename F>
void with_entry(const std::string& wanted, F check)
{
    find_data record;
    // ASSERT leaves only this helper, so the calling test goes on after a failed search.
    ASSERT_EQ(find_first("*.*", 0, &record), 0);
    bool found = false;
    do {
        if (wanted == record.entry.name) {
            found = true;
            check(&record);
        }
    } while (find_next(&record) == 0);
    // Nonzero means that a search was really open. Reading to the end does not close it, and
    // closing a record without a search gives 0.
    EXPECT_NE(find_close(&record), 0);
    EXPECT_TRUE(found) << wanted;
}

TEST(EntryTimes, CalendarFieldsAndDosWordsAreUtcWhateverTheZone)
{
    test_dir dir;
    dir.write("FOO.C", "x", utc(1998, 3, 5, 13, 47, 59), 950000000);
    in_dir here(dir.path());
    const time_t written = utc(1998, 3, 5, 13, 47, 59);
    std::tm local{};
    localtime_r(&written, &local);
    // POSIX zone strings count hours west of UTC, so JST-9 is nine hours ahead: 13:47 UTC is 22:47
    // local.
    ASSERT_EQ(local.tm_hour, 22) << "the zone must be in effect for this test to mean anything";

    with_entry("FOO.C", [](find_data* record) {
        // Each call converts afresh; asked twice, they must agree.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(ff_yr(record), 1998);
            EXPECT_EQ(ff_mo(record), 3);
            EXPECT_EQ(ff_day(record), 5);
            EXPECT_EQ(ff_hr(record), 13);
            EXPECT_EQ(ff_min(record), 47);
            EXPECT_EQ(ff_tsec(record), 29);
            // Year since 1980, month and day are packed as 18 * 512 + 3 * 32 + 5 = 9317, which is
            // 0x2465.
            EXPECT_EQ(ff_dosdate(record), 0x2465);
            // Packed as 13 * 2048 + 47 * 32 + 29 = 28157, which is 0x6DFD; the 29 stands for
            // second 58 or 59.
            EXPECT_EQ(ff_dostime(record), 0x6DFD);
        }
    });
}

TEST(EntryTimes, SecondsAreHalvedAndFractionsNeverCount)
{
    // Rounding up would turn 1.999999999 into 1 and 59.999999999 into 30, a sixtieth second.
    // Cutting gives 0 and 29.
    struct row {
        int second;
        long nsec;
        int tsec;
    } rows[] = {{0, 0, 0}, {1, 999999999, 0}, {2, 0, 1}, {58, 0, 29}, {59, 999999999, 29}};
    test_dir dir;
    for (const row& r : rows)
        dir.write("S" + std::to_string(r.second), "", utc(2001, 6, 30, 23, 59, r.second), r.nsec);
    in_dir here(dir.path());
    for (const row& r : rows)
        with_entry("S" + std::to_string(r.second), [&](find_data* record) {
            EXPECT_EQ(ff_tsec(record), r.tsec) << r.second;
            EXPECT_EQ(ff_min(record), 59);
            EXPECT_EQ(ff_dostime(record), 23 * 2048 + 59 * 32 + r.tsec);
        });
}

TEST(EntryTimes, LastHalfHourOfTheYearStaysInThatYear)
{
    test_dir dir;
    dir.write("NEWYEAR.TXT", "", utc(1999, 12, 31, 23, 30, 0));
    // In this zone the file's time is 08:30 on 1 January 2000, so a local conversion would get
    // day, month and year wrong.
    in_dir here(dir.path(), "JST-9");
    with_entry("NEWYEAR.TXT", [](find_data* record) {
        EXPECT_EQ(ff_day(record), 31);
        EXPECT_EQ(ff_mo(record), 12);
        EXPECT_EQ(ff_yr(record), 1999);
        EXPECT_EQ(ff_dosdate(record), (1999 - 1980) * 512 + 12 * 32 + 31);
    });
}

TEST(EntryTimes, DosDateIsZeroWhereItCannotHoldTheYear)
{
    test_dir dir;
    dir.write("OLD.TXT", "", utc(1975, 1, 2, 3, 4, 6));
    in_dir here(dir.path());
    with_entry("OLD.TXT", [](find_data* record) {
        EXPECT_EQ(ff_yr(record), 1975);
        // The DOS year counts up from 1980 and 1975 would be -5. Only the packed date gives way;
        // ff_yr and ff_seconds still report the real time.
        EXPECT_EQ(ff_dosdate(record), 0);
        EXPECT_EQ(ff_seconds(record), utc(1975, 1, 2, 3, 4, 6));
    });
}

TEST(DirectorySearch, YieldsEveryEntryInListingOrderWithNamesWhole)
{
    test_dir dir;
    const std::string longest(255, 'N');
    dir.write(longest, "");
    dir.write(".hidden", "");
    dir.write("A", "");
    dir.mkdir("DOCS.TXT");
    in_dir here(dir.path());

    std::vector<std::string> seen;
    find_data record;
    ASSERT_EQ(find_first("*.*", 0, &record), 0);
    do
        seen.emplace_back(record.entry.name);
    while (find_next(&record) == 0);
    // find_next returns nonzero at the end, so error is what tells a finished listing from a
    // failed one. Asking again after the end gives 1 again.
    EXPECT_EQ(record.error, 0) << "the listing ended; it did not fail";
    EXPECT_EQ(find_next(&record), 1);
    EXPECT_NE(find_close(&record), 0);
    EXPECT_EQ(seen, dir.listing());
    EXPECT_EQ(seen.size(), 6u);  // ".", "..", and the four made here
}

TEST(DirectorySearch, ClosingARecordThatHoldsNoSearchDoesNothing)
{
    find_data record;
    // A refused pattern must still leave the record in a state that find_close accepts, even
    // twice.
    EXPECT_EQ(find_first("*.C", 0, &record), 1);
    EXPECT_EQ(record.error, EINVAL);
    EXPECT_EQ(find_close(&record), 0);
    EXPECT_EQ(find_close(&record), 0);
}

TEST(UtcTime, AgreesWithTheSystemCalendarAndRoundTrips)
{
    // The fixed seed repeats the same values on each run, so a failure can be reproduced.
    std::mt19937_64 random(7);
    std::uniform_int_distribution<long long> any(-12000000000LL, 253402300799LL);  // 1589 to 9999
    for (int i = 0; i < 200000; ++i) {
        // The first 100 values step by half a day from 25 days before 1970 to 24.5 days after it,
        // so both signs and exact midnights are covered.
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
    // One second before 1970 is 23:59:59 on 31 December 1969. Division that truncates toward zero
    // would land in 1970.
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
    // Halving with truncation and doubling again would give 0 for -1 and -2 for -3, which is later
    // than the time put in.
    EXPECT_EQ(floor_to_even_seconds(-1), -2);
    EXPECT_EQ(floor_to_even_seconds(-2), -2);
    EXPECT_EQ(floor_to_even_seconds(-3), -4);
}

}  // namespace
