#include "fsport/ftime.h"

#include "harness.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const packed_ftime example = 0x24656DFD;  // 1998-03-05 13:47:58

class under_zone {
public:
    explicit under_zone(const char* tz) { setenv("TZ", tz, 1), tzset(); }
    ~under_zone() { unsetenv("TZ"), tzset(); }
};

TEST(PackedTime, PacksTheDosWordsAndDropsTheOddSecond)
{
    EXPECT_EQ(pack_ftime(1998, 3, 5, 13, 47, 58), example);
    EXPECT_EQ(pack_ftime(1998, 3, 5, 13, 47, 59), example);
    EXPECT_EQ(example >> 16, 0x2465u);
    EXPECT_EQ(example & 0xFFFF, 0x6DFDu);
    EXPECT_EQ(pack_ftime(1980, 1, 1, 0, 0, 0), 0x00210000u);
    EXPECT_EQ(pack_ftime(2107, 12, 31, 23, 59, 59), 0xFF9FBF7Du);
    EXPECT_TRUE(packed_ftime_holds(1980));
    EXPECT_TRUE(packed_ftime_holds(2107));
    EXPECT_FALSE(packed_ftime_holds(1979));
    EXPECT_FALSE(packed_ftime_holds(2108));
}

TEST(PackedTime, SetsAndReadsTheLastWriteTimeAsUtc)
{
    under_zone zone("JST-9");
    test_dir dir;
    dir.write("F", "data");
    const int fd = open(dir.at("F").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    struct stat before;
    ASSERT_EQ(fstat(fd, &before), 0);

    ASSERT_EQ(set_file_ftime(fd, &example), 0);
    struct stat after;
    ASSERT_EQ(fstat(fd, &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, utc(1998, 3, 5, 13, 47, 58));
    EXPECT_EQ(after.st_mtim.tv_nsec, 0);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec) << "only the last-write time changes";
    EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);

    packed_ftime read_back = 0;
    EXPECT_EQ(get_file_ftime(fd, &read_back), 0);
    EXPECT_EQ(read_back, example);
    close(fd);
}

TEST(PackedTime, RoundTripIsExactOverTheWholeRange)
{
    test_dir dir;
    dir.write("F", "");
    const int fd = open(dir.at("F").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::mt19937 random(1);
    for (int i = 0; i < 2000; ++i) {
        const packed_ftime t = pack_ftime(1980 + static_cast<int>(random() % 128), 1 + static_cast<int>(random() % 12),
                                          1 + static_cast<int>(random() % 28), static_cast<int>(random() % 24),
                                          static_cast<int>(random() % 60), static_cast<int>(random() % 60));
        ASSERT_EQ(set_file_ftime(fd, &t), 0);
        packed_ftime back = 0;
        ASSERT_EQ(get_file_ftime(fd, &back), 0);
        ASSERT_EQ(back, t);
    }
    close(fd);
}

TEST(PackedTime, FailuresGiveTheErrorAndLeaveTheOutputAlone)
{
    test_dir dir;
    dir.write("OLD", "", utc(1975, 6, 1));
    const int fd = open(dir.at("OLD").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    packed_ftime untouched = 0x12345678;
    EXPECT_EQ(get_file_ftime(fd, &untouched), EOVERFLOW) << "1975 does not fit";
    EXPECT_EQ(untouched, 0x12345678u);
    close(fd);

    errno = 0;
    EXPECT_EQ(get_file_ftime(fd, &untouched), EBADF);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(untouched, 0x12345678u);
    errno = 0;
    EXPECT_EQ(set_file_ftime(fd, &example), EBADF);
    EXPECT_EQ(errno, EBADF);
}

TEST(PackedTime, UnpacksAsLocalTime)
{
    under_zone zone("JST-9");
    std::tm calendar{};
    time_t value = 0;
    EXPECT_EQ(unpack_ftime(&example, &calendar, &value), utc(1998, 3, 5, 13, 47, 58) - 9 * 3600);
    EXPECT_EQ(value, utc(1998, 3, 5, 13, 47, 58) - 9 * 3600);
    EXPECT_EQ(calendar.tm_sec, 58);
    EXPECT_EQ(calendar.tm_min, 47);
    EXPECT_EQ(calendar.tm_hour, 13);
    EXPECT_EQ(calendar.tm_mday, 5);
    EXPECT_EQ(calendar.tm_mon, 2);
    EXPECT_EQ(calendar.tm_year, 98);
    EXPECT_EQ(calendar.tm_wday, 4) << "mktime fills the day of the week: a Thursday";

    std::tm other{};
    EXPECT_EQ(ftime_to_tm(&example, &other), value);
    EXPECT_EQ(other.tm_yday, calendar.tm_yday);
    EXPECT_EQ(ftime_to_time(&example), value);
}

TEST(PackedTime, YearFieldSpansNineteenEightyToTwentyOneOhSeven)
{
    under_zone zone("UTC0");
    std::tm calendar{};
    const packed_ftime last = 127u << 25 | 1u << 21 | 1u << 16;
    EXPECT_EQ(ftime_to_tm(&last, &calendar), utc(2107, 1, 1, 0, 0, 0));
    EXPECT_EQ(calendar.tm_year, 207);
    const packed_ftime first = 1u << 21 | 1u << 16;
    EXPECT_EQ(ftime_to_tm(&first, &calendar), utc(1980, 1, 1, 0, 0, 0));
    EXPECT_EQ(calendar.tm_year, 80);
}

}  // namespace
