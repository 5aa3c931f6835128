// A large file killed with SIGKILL at random moments of its stamping: its name holds
// the whole old file or the whole new one every time, never less.
#include "harness.h"
#include "stamp_model.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const time_t written = utc(2003, 7, 14, 9, 26, 53);

std::string big_text()
{
    std::string text = "# +++Date last modified: 01-Jan-1990\r\n\r\n";
    text.reserve(52 * 1024 * 1024);
    for (int i = 0; text.size() < 50 * 1024 * 1024; ++i)
        text += i % 4 == 0 ? "bare line " + std::to_string(i) + "\n"
                           : "dos line " + std::to_string(i) + " with some more text on it\r\n";
    return text;
}

pid_t start_tool(const std::string& dir, const char* argument = nullptr)
{
    const pid_t child = fork();
    if (child == 0) {
        const int nothing = open("/dev/null", O_WRONLY);
        dup2(nothing, STDOUT_FILENO);
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        execl(LMSTAMP_BINARY, LMSTAMP_BINARY, argument, static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

TEST(Crash, KilledAtRandomMomentsTheFileIsAlwaysWholeOldOrWholeNew)
{
    const std::string original = big_text();
    std::string stamped;
    ASSERT_EQ(stamp_model::expected(original, "# %s%s\n\n", "14-Jul-2003", &stamped), stamp_model::verdict::stamped);
    test_dir dir;
    dir.add_scratch_dir();
    // The original is kept aside and copied back before each run, bytes, time and
    // mode (a second link would be refused: the tool does not split hard links).
    dir.mkdir("keep");
    dir.write("keep/BIG.MAK", original, written, 500000000);
    auto restore = [&] {
        unlink(dir.at("BIG.MAK").c_str());
        std::filesystem::copy_file(dir.at("keep/BIG.MAK"), dir.at("BIG.MAK"));
        ASSERT_EQ(chmod(dir.at("BIG.MAK").c_str(), 0640), 0);
        const timespec times[2] = {{0, UTIME_OMIT}, {written, 500000000}};
        ASSERT_EQ(utimensat(AT_FDCWD, dir.at("BIG.MAK").c_str(), times, 0), 0);
    };

    // How long a whole run takes, to spread the kills over it: the longest of three,
    // each after the file was written afresh, as in the loop below.
    std::chrono::steady_clock::duration whole_run{};
    for (int i = 0; i < 3; ++i) {
        restore();
        const auto begin = std::chrono::steady_clock::now();
        int status = 0;
        waitpid(start_tool(dir.path()), &status, 0);
        whole_run = std::max(whole_run, std::chrono::steady_clock::now() - begin);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(dir.read("BIG.MAK"), stamped);
    }

    std::mt19937 random(42);
    // Kills anywhere in the run, around its end, and right as the name changes.
    const long long run_us = std::chrono::duration_cast<std::chrono::microseconds>(whole_run).count();
    std::uniform_int_distribution<long long> anywhere(0, run_us), near_the_end(run_us / 2, run_us);
    int kills = 0, killed_new = 0, old_seen = 0, new_seen = 0, finished = 0;
    int status = 0;
    for (int attempt = 0; attempt < 200 && kills < 25; ++attempt) {
        restore();
        struct stat before;
        ASSERT_EQ(stat(dir.at("BIG.MAK").c_str(), &before), 0);
        const pid_t child = start_tool(dir.path());
        if (attempt % 4 == 3) {
            // The moment the name changes to the new file: is it complete already?
            struct stat now;
            const auto give_up = std::chrono::steady_clock::now() + 4 * whole_run;
            while (stat(dir.at("BIG.MAK").c_str(), &now) == 0 && now.st_ino == before.st_ino &&
                   std::chrono::steady_clock::now() < give_up) {
            }
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(attempt % 2 ? near_the_end(random) : anywhere(random)));
        }
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        const bool killed = WIFSIGNALED(status);
        kills += killed;
        finished += !killed;

        struct stat target;
        ASSERT_EQ(lstat(dir.at("BIG.MAK").c_str(), &target), 0) << "the name must never be missing";
        ASSERT_TRUE(S_ISREG(target.st_mode));
        ASSERT_EQ(target.st_mode & 07777, 0640u);
        const std::string bytes = dir.read("BIG.MAK");
        if (bytes == original) {
            ++old_seen;
            EXPECT_EQ(target.st_mtim.tv_sec, written);
            EXPECT_EQ(target.st_mtim.tv_nsec, 500000000);
        } else {
            ASSERT_EQ(bytes.size(), stamped.size()) << "neither the old file nor the new one";
            ASSERT_TRUE(bytes == stamped) << "neither the old file nor the new one";
            ++new_seen;
            killed_new += killed;
            EXPECT_EQ(target.st_mtim.tv_sec, written - 1);
        }
        // A copy left behind is readable by no more users than the file.
        struct stat copy;
        if (lstat(dir.at("$$$/BIG.MAK").c_str(), &copy) == 0) {
            EXPECT_EQ(copy.st_mode & 0777 & ~0640u, 0u);
        }
    }
    std::printf("whole run %lld ms; %d kills during the run: %d left the old file, %d the new one (killed after the "
                "rename); %d runs finished first\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(whole_run).count()), kills,
                kills - killed_new, killed_new, finished);
    EXPECT_EQ(old_seen + new_seen, kills + finished);
    EXPECT_GE(kills, 20);
}

TEST(Crash, KilledWhileStampingAllEveryFileIsWholeOldOrWholeNew)
{
    // Four files stamped in one group: the kill may come before, between or after
    // their renames, and each name must hold one whole version.
    const std::string original = big_text().substr(0, 12 * 1024 * 1024);
    std::string stamped;
    ASSERT_EQ(stamp_model::expected(original, "# %s%s\n\n", "14-Jul-2003", &stamped), stamp_model::verdict::stamped);
    const char* names[] = {"A.MAK", "B.MAK", "C.MAK", "D.MAK"};
    test_dir dir;
    dir.mkdir("keep");
    dir.write("keep/ORIGINAL", original, written);
    auto restore = [&] {
        for (const char* name : names) {
            unlink(dir.at(name).c_str());
            std::filesystem::copy_file(dir.at("keep/ORIGINAL"), dir.at(name));
            const timespec times[2] = {{0, UTIME_OMIT}, {written, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, dir.at(name).c_str(), times, 0), 0);
        }
    };
    restore();
    const auto begin = std::chrono::steady_clock::now();
    int status = 0;
    waitpid(start_tool(dir.path(), "-aq"), &status, 0);
    const long long run_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const char* name : names)
        ASSERT_EQ(dir.read(name), stamped);

    std::mt19937 random(7);
    std::uniform_int_distribution<long long> anywhere(0, run_us);
    int kills = 0, mixed = 0;
    for (int attempt = 0; attempt < 60 && kills < 15; ++attempt) {
        restore();
        const pid_t child = start_tool(dir.path(), "-aq");
        std::this_thread::sleep_for(std::chrono::microseconds(anywhere(random)));
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        kills += WIFSIGNALED(status);
        int new_ones = 0;
        for (const char* name : names) {
            const std::string bytes = dir.read(name);
            ASSERT_TRUE(bytes == original || bytes == stamped) << name << " is neither the old file nor the new one";
            new_ones += bytes == stamped;
        }
        mixed += new_ones > 0 && new_ones < 4;
    }
    std::printf("%d kills while stamping four files; %d left some old and some new\n", kills, mixed);
    EXPECT_GE(kills, 10);
}

}  // namespace
