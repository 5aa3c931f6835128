// The parallel check pass run again and again over a directory large enough for the
// read-ahead workers and the taking thread to hand over tens of thousands of
// entries each run: every run must end, in time, with the right status and output.
// A lost wake-up shows as a run that never ends, which the watchdog stops.
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int file_count = 100000;
const int runs = 1000;
const int at_once = 4;  // runs side by side, as CI jobs and hooks may be

// One directory of up-to-date files, written without the harness's per-file
// overhead: 100,000 files take a few seconds.
void fill(const test_dir& dir)
{
    const std::string text = "+++Date last modified: 05-Mar-1998\r\n\r\nline\r\n";
    const timespec times[2] = {{utc(1998, 3, 5), 0}, {utc(1998, 3, 5), 0}};
    const int top = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(top, 0);
    char name[32];
    for (int i = 0; i < file_count; ++i) {
        std::snprintf(name, sizeof name, "F%06d.TXT", i);
        const int fd = openat(top, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_EQ(futimens(fd, times), 0);
        close(fd);
    }
    close(top);
}

TEST(Stress, TheTreeCheckOverAHundredThousandFilesAlwaysEnds)
{
#ifdef LMSTAMP_SANITIZED
    GTEST_SKIP() << "timing-dependent: meaningful only in the plain build";
#endif
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one core: no worker is ever started";
    test_dir dir;
    fill(dir);
    run_options options;
    options.args = {"--check", "-r", "."};
    options.timeout_seconds = 30;  // the watchdog: a run takes a fraction of a second
    const std::string summary =
        "lmstamp: 0 not up to date, " + std::to_string(file_count) + " up to date, 0 failed\n";
    for (int done = 0; done < runs; done += at_once) {
        std::vector<std::unique_ptr<background_run>> batch;
        for (int i = 0; i < at_once; ++i)
            batch.push_back(std::make_unique<background_run>(dir.path(), options));
        bool all_well = true;
        for (int i = 0; i < at_once; ++i) {
            const run_result r = batch[static_cast<size_t>(i)]->wait();
            EXPECT_EQ(r.signal, 0) << "run " << done + i << " hung and was stopped by the watchdog";
            EXPECT_EQ(r.status, 0) << "run " << done + i;
            EXPECT_EQ(r.out, "") << "run " << done + i;
            EXPECT_EQ(r.err, summary) << "run " << done + i;
            all_well = all_well && r.signal == 0 && r.status == 0 && r.out.empty() && r.err == summary;
        }
        ASSERT_TRUE(all_well) << "stopped after the first bad run";
    }
}

}  // namespace
