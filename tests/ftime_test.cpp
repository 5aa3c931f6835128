// File times: both set at once and read back as given, and a time judged kept to
// the step of the file system that stores it.
#include "fsport/ftime.h"

#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(FileTimes, BothAreSetAsGiven)
{
    test_dir dir;
    dir.write("F.TXT", "x");
    const int fd = open(dir.at("F.TXT").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(set_file_times(fd, 1234567890, 250000000, 889105678), 0);
    struct stat s;
    ASSERT_EQ(fstat(fd, &s), 0);
    EXPECT_EQ(s.st_atim.tv_sec, 1234567890);
    EXPECT_EQ(s.st_atim.tv_nsec, 250000000);
    EXPECT_EQ(s.st_mtim.tv_sec, 889105678);
    EXPECT_EQ(s.st_mtim.tv_nsec, 0);
    close(fd);
    EXPECT_EQ(set_file_times(fd, 0, 0, 0), EBADF);
}

TEST(FileTimes, ATimeIsKeptWhenTheFileSystemShowsItToItsStep)
{
    const long long second = 1000000000;
    const struct {
        long long shown_sec;
        long shown_nsec;
        long long wanted, step;
        bool kept;
    } rows[] = {
        {100, 0, 100, 1, true},               // to the nanosecond
        {100, 1, 100, 1, false},
        {100, 999999999, 100, second, true},  // a step of a second
        {101, 0, 100, second, false},
        {101, 0, 100, 2 * second, true},      // FAT keeps two seconds
        {99, 0, 100, 2 * second, true},
        {98, 0, 100, 2 * second, false},
        {100, 9000000, 100, 10000000, true},  // exFAT keeps ten milliseconds
        {100, 11000000, 100, 10000000, false},
        {-2147483648LL, 0, 2208988800LL, second, false},  // a time clamped far away
    };
    for (const auto& r : rows)
        EXPECT_EQ(mtime_kept(r.shown_sec, r.shown_nsec, r.wanted, r.step), r.kept)
            << r.shown_sec << "." << r.shown_nsec << " for " << r.wanted << " to " << r.step;
}

}  // namespace
