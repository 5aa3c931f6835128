// How progress output reaches the system: in 16 KiB blocks when standard output is
// a file or pipe, one line at a time on a terminal; standard error unbuffered.
#include "harness.h"

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>
#include <pty.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The sizes of the tool's writes to one descriptor, as strace saw them.
std::vector<long> write_sizes(const std::string& log_path, int fd)
{
    std::ifstream file(log_path);
    const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<long> sizes;
    const std::regex call("write\\(" + std::to_string(fd) + ", .*\\) = ([0-9]+)");
    for (std::sregex_iterator it(log.begin(), log.end(), call), end; it != end; ++it)
        sizes.push_back(std::stol((*it)[1]));
    return sizes;
}

struct many_names {
    test_dir dir;
    test_dir logs;
    many_names()
    {
        for (int i = 0; i < 2000; ++i)
            dir.write("skipped-" + std::to_string(i), "");
        dir.add_scratch_dir();
    }
    run_options traced()
    {
        run_options options;
        options.wrapper = {"strace", "-qq", "-e", "trace=write", "-e", "signal=none", "-o", logs.at("log")};
        return options;
    }
};

TEST(Console, OutputToAFileGoesInBlocksOfSixteenKilobytes)
{
    many_names names;
    const run_result run = run_lmstamp(names.dir.path(), names.traced());
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_GT(run.out.size(), 2 * 16384u);
    const std::vector<long> sizes = write_sizes(names.logs.at("log"), 1);
    ASSERT_EQ(sizes.size(), (run.out.size() + 16383) / 16384);
    for (size_t i = 0; i + 1 < sizes.size(); ++i)
        EXPECT_EQ(sizes[i], 16384);
    EXPECT_EQ(sizes.back(), static_cast<long>(run.out.size() % 16384));
}

TEST(Console, OutputToATerminalGoesLineByLine)
{
    many_names names;
    int terminal = -1, child_side = -1;
    ASSERT_EQ(openpty(&terminal, &child_side, nullptr, nullptr, nullptr), 0);
    run_options options = names.traced();
    options.in_child = [child_side] { dup2(child_side, STDOUT_FILENO); };
    // Keep the terminal drained so that the tool never waits on it.
    const pid_t reader = fork();
    if (reader == 0) {
        char block[4096];
        while (read(terminal, block, sizeof block) > 0) {
        }
        _exit(0);
    }
    const run_result run = run_lmstamp(names.dir.path(), options);
    close(child_side);
    close(terminal);
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<long> sizes = write_sizes(names.logs.at("log"), 1);
    ASSERT_EQ(sizes.size(), 2003u) << "one write for each line";
    for (long size : sizes)
        EXPECT_LT(size, 40);
}

}  // namespace
