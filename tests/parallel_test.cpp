// The read-ahead seen from outside: over one large mixed directory (and a tree),
// a run on one core, which starts no thread, and a run with workers give the very
// same standard output, standard error, exit status and files.
#include "harness.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const time_t written = utc(1998, 3, 5, 13, 47, 59);

struct made_file {
    std::string name, bytes;
};

// A directory of about 3,000 entries: files up to date of several kinds, names of
// no kind, links that lead nowhere, FIFOs, directories named like kinds, files
// with no text, and a few that need a stamp, one of them in the middle of the
// listing.
std::vector<made_file> mixed_directory(const test_dir& dir, const std::string& sub)
{
    std::vector<made_file> files;
    dir.mkdir(sub);
    auto file = [&](const std::string& name, const std::string& bytes) {
        dir.write(sub + "/" + name, bytes, written);
        files.push_back({name, bytes});
    };
    for (int i = 0; i < 2800; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 7) {
        case 0: file("F" + n + ".TXT", "+++Date last modified: 05-Mar-1998\r\n\r\ntext " + n + "\r\n"); break;
        case 1: file("S" + n + ".C", "/* +++Date last modified: 05-Mar-1998 */\r\n\r\nint x;\r\n"); break;
        case 2: file("plain" + n, "no kind\n"); break;
        case 3: file("N" + n + ".NDX", "| +++Date last modified: 05-Mar-1998\r\nA.C\r\n"); break;
        case 4: file("M" + n + ".MAK", "# +++Date last modified: 05-Mar-1998\n"); break;
        case 5:
            if (i % 70 == 5)
                EXPECT_EQ(symlink("nowhere", dir.at(sub + "/GONE" + n + ".TXT").c_str()), 0);
            else if (i % 70 == 12)
                EXPECT_EQ(mkfifo(dir.at(sub + "/PIPE" + n + ".TXT").c_str(), 0644), 0);
            else if (i % 70 == 19)
                dir.mkdir(sub + "/DIR" + n + ".TXT");
            else if (i % 70 == 26)
                file("EMPTY" + n + ".H", "");
            else
                file("H" + n + ".H", "/* +++Date last modified: 05-Mar-1998 */\r\n");
            break;
        default:
            file("B" + n + ".BAT", i % 600 == 6 ? "@ECHO OFF\r\n" : "@REM +++Date last modified: 05-Mar-1998\r\n");
        }
    }
    // One more that needs a stamp, at the middle of the listing.
    const std::vector<std::string> names = dir.listing_of(sub);
    const std::string middle = names[names.size() / 2];
    struct stat s;
    if (lstat(dir.at(sub + "/" + middle).c_str(), &s) == 0 && S_ISREG(s.st_mode) && middle.find(".") != std::string::npos)
        dir.write(sub + "/" + middle, "needs a tag\r\n", written);
    for (made_file& f : files)
        if (f.name == middle)
            f.bytes = "needs a tag\r\n";
    return files;
}

// Gives the files that a run changed their bytes and time back, each in its own
// inode, so that the listing does not change.
void restore(const test_dir& dir, const std::string& sub, const std::vector<made_file>& files)
{
    for (const made_file& f : files)
        if (dir.mtime(sub + "/" + f.name).tv_sec != written || dir.read(sub + "/" + f.name) != f.bytes)
            dir.write(sub + "/" + f.name, f.bytes, written);
}

std::map<std::string, std::string> contents(const test_dir& dir, const std::string& sub,
                                            const std::vector<made_file>& files)
{
    std::map<std::string, std::string> state;
    for (const made_file& f : files)
        state[f.name] = dir.read(sub + "/" + f.name) + "@" + std::to_string(dir.mtime(sub + "/" + f.name).tv_sec);
    return state;
}

// A run with the worker threads, and whether it started any that opened files.
run_result with_workers(const std::string& dir, const std::vector<std::string>& args, bool* threads)
{
    test_dir logs;
    run_options options;
    options.args = args;
    options.wrapper = {"strace", "-f", "-qq", "-o", logs.at("log"), "-e", "trace=clone,clone3,openat"};
    const run_result run = run_lmstamp(dir, options);
    std::ifstream log(logs.at("log"));
    // Lines begin with the thread's id; the first is the main thread's.
    std::string main_thread, line;
    bool cloned = false, opened_by_worker = false;
    while (std::getline(log, line)) {
        const std::string thread = line.substr(0, line.find(' '));
        if (main_thread.empty())
            main_thread = thread;
        cloned = cloned || line.find("clone") != std::string::npos;
        opened_by_worker = opened_by_worker || (thread != main_thread && line.find("openat(") != std::string::npos);
    }
    *threads = cloned && opened_by_worker;
    return run;
}

run_result on_one_core(const std::string& dir, const std::vector<std::string>& args)
{
    run_options options;
    options.args = args;
    options.wrapper = {"taskset", "-c", "0"};
    return run_lmstamp(dir, options);
}

TEST(ReadAhead, WorkersOrNoneTheOutputAndTheFilesAreTheSame)
{
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one core: no worker is ever started";
    test_dir dir;
    const std::vector<made_file> files = mixed_directory(dir, "big");
    dir.mkdir("big/$$$");
    const std::vector<std::vector<std::string>> modes = {
        {}, {"-c"}, {"-a"}, {"-c", "--any-date", "-q"}, {"-t", "-c"}, {"-v", "-a", "-k"}};
    for (const std::vector<std::string>& args : modes) {
        std::string what;
        for (const std::string& a : args)
            what += a + " ";
        SCOPED_TRACE(what.empty() ? "the classic run" : what);
        restore(dir, "big", files);
        bool threads = false;
        // The classic run takes no argument: it works in the directory itself.
        const run_result parallel = args.empty() ? with_workers(dir.at("big"), args, &threads)
                                                 : with_workers(dir.path(), [&] {
                                                       auto a = args;
                                                       a.push_back("big");
                                                       return a;
                                                   }(),
                                                                &threads);
        EXPECT_TRUE(threads) << "a directory this large starts workers, and they open its files";
        const auto after_parallel = contents(dir, "big", files);
        restore(dir, "big", files);
        const run_result sequential = args.empty() ? on_one_core(dir.at("big"), args) : on_one_core(dir.path(), [&] {
            auto a = args;
            a.push_back("big");
            return a;
        }());
        EXPECT_EQ(parallel.status, sequential.status);
        EXPECT_EQ(parallel.err, sequential.err);
        EXPECT_EQ(parallel.out.size(), sequential.out.size());
        EXPECT_TRUE(parallel.out == sequential.out) << "standard output differs";
        EXPECT_EQ(after_parallel, contents(dir, "big", files));
        EXPECT_GT(sequential.out.size() + sequential.err.size(), 0u);
    }
}

TEST(ReadAhead, ATreeWalkedWithWorkersGivesTheSameAsWithout)
{
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one core: no worker is ever started";
    test_dir dir;
    dir.mkdir("tree");
    std::map<std::string, std::vector<made_file>> subs;
    for (int d = 0; d < 12; ++d) {
        const std::string sub = "tree/d" + std::to_string(d);
        dir.mkdir(sub);
        for (int i = 0; i < 60; ++i) {
            const std::string name = (i % 3 ? "F" : "G") + std::to_string(i) + (i % 2 ? ".TXT" : ".C");
            const std::string bytes = i == 30 && d == 7 ? "fresh\r\n"
                                      : i % 2 ? "+++Date last modified: 05-Mar-1998\r\n"
                                              : "/* +++Date last modified: 05-Mar-1998 */\r\n";
            dir.write(sub + "/" + name, bytes, written);
            subs[sub].push_back({name, bytes});
        }
    }
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-c", "-r", "tree"}, {"-r", "tree"}, {"-a", "-r", "-v", "tree"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        for (const auto& [sub, files] : subs)
            restore(dir, sub, files);
        bool threads = false;
        const run_result parallel = with_workers(dir.path(), args, &threads);
        EXPECT_TRUE(threads);
        std::map<std::string, std::string> after;
        for (const auto& [sub, files] : subs) {
            for (const auto& [name, state] : contents(dir, sub, files))
                after[sub + "/" + name] = state;
            restore(dir, sub, files);
        }
        const run_result sequential = on_one_core(dir.path(), args);
        EXPECT_EQ(parallel.status, sequential.status);
        EXPECT_EQ(parallel.err, sequential.err);
        EXPECT_TRUE(parallel.out == sequential.out) << "standard output differs";
        for (const auto& [sub, files] : subs)
            for (const auto& [name, state] : contents(dir, sub, files))
                EXPECT_EQ(after[sub + "/" + name], state) << sub << "/" << name;
    }
}

}  // namespace
