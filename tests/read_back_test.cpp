// A FUSE driver that answers "success" and stores something else: the stamp is
// read back past the page cache once in place, and a file whose text the file
// system changed is reported, not counted as stamped. The driver (corrupting_fs)
// damages the files whose names begin with ALLOC as they are renamed out of the
// scratch directory, and keeps the cached pages with -o kernel_cache, so that only
// a read that goes past the cache sees the damage.
#include "harness.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const time_t written = utc(1998, 3, 5, 13, 47, 59);
const std::string text = "; the allocator\r\n\tmov ax, 1\r\n";
const std::string stamped_text = ";  +++Date last modified: 05-Mar-1998\r\n\r\n" + text;

std::string slurp(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The driver mounted over a directory of its own, and taken away again.
class DamagingDriver : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        if (std::strlen(CORRUPTING_FS) == 0)
            GTEST_SKIP() << "the damaging FUSE driver needs libfuse3 (apt-get install libfuse3-dev pkg-config)";
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs FUSE (/dev/fuse)";
        backing_ = scratch_.at("backing");
        mount_ = scratch_.at("mnt");
        std::filesystem::create_directories(backing_);
        std::filesystem::create_directories(mount_);
        struct stat before {};
        ASSERT_EQ(stat(mount_.c_str(), &before), 0);
        driver_ = fork();
        if (driver_ == 0) {
            const std::string options = GetParam();
            if (options.empty())
                execl(CORRUPTING_FS, CORRUPTING_FS, backing_.c_str(), mount_.c_str(), nullptr);
            else
                execl(CORRUPTING_FS, CORRUPTING_FS, backing_.c_str(), mount_.c_str(), "-o", options.c_str(), nullptr);
            _exit(127);
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        struct stat now = before;
        while (now.st_dev == before.st_dev && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            stat(mount_.c_str(), &now);
        }
        ASSERT_NE(now.st_dev, before.st_dev) << "the driver did not mount";
        mounted_ = true;
    }

    void TearDown() override
    {
        if (mounted_)
            run_command({"umount", mount_}, "/");
        if (driver_ > 0) {
            kill(driver_, SIGTERM);
            waitpid(driver_, nullptr, 0);
        }
    }

    void put(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(backing_ + "/" + name, std::ios::binary) << bytes;
        const timespec times[2] = {{written, 0}, {written, 0}};
        utimensat(AT_FDCWD, (backing_ + "/" + name).c_str(), times, 0);
    }

    run_result lmstamp(const std::vector<std::string>& args) const
    {
        run_options options;
        options.args = args;
        return run_lmstamp(mount_, options);
    }

    test_dir scratch_;
    std::string backing_, mount_;
    pid_t driver_ = -1;
    bool mounted_ = false;
};

TEST_P(DamagingDriver, AFileTheFileSystemChangedIsReportedAndNotCountedAsStamped)
{
    put("ALLOC.ASM", text);
    put("HELLO.C", "int x;\r\n");
    const run_result all = lmstamp({"--all"});
    EXPECT_EQ(all.status, 1);
    EXPECT_EQ(all.out, "HELLO.C: stamped 05-Mar-1998\n");
    EXPECT_EQ(all.err, "lmstamp: stamped 'ALLOC.ASM', but the file system changed its text: restore it from a backup\n"
                       "lmstamp: 1 stamped, 0 up to date, 1 failed\n");
    EXPECT_EQ(slurp(backing_ + "/HELLO.C"), "/* +++Date last modified: 05-Mar-1998 */\r\n\r\nint x;\r\n");
    const std::string damaged = slurp(backing_ + "/ALLOC.ASM");
    EXPECT_EQ(damaged.size(), stamped_text.size());
    EXPECT_EQ(damaged.substr(0, 11), "ALLOC   ASM") << "the driver did its damage";
    EXPECT_EQ(damaged.substr(32), stamped_text.substr(32));
}

TEST_P(DamagingDriver, TheClassicRunSaysSoToo)
{
    put("ALLOC.ASM", text);
    const run_result classic = lmstamp({});
    EXPECT_EQ(classic.status, 1);
    EXPECT_EQ(classic.err, "ALLOC.ASM is stamped, but the file system changed its text: restore it from a backup\n");
    EXPECT_EQ(classic.out.find("ALLOC.ASM    : Up to date"), std::string::npos) << classic.out;
}

INSTANTIATE_TEST_SUITE_P(ReadBack, DamagingDriver, testing::Values("", "kernel_cache"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::strlen(info.param) == 0 ? std::string("CacheDropped")
                                                                 : std::string("CacheKept");
                         });

}  // namespace
