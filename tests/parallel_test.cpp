// The read-ahead seen from outside: over one large mixed directory (and a tree),
// a run on one core, which starts no thread, and a run with workers give the very
// same standard output, standard error, exit status and files.
#include "harness.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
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

// What the threads other than the main one did in a run, as strace saw it.
struct thread_work {
    int files_opened = 0;        // by workers
    int directories_opened = 0;  // ahead of the walk, by listing threads
    int directories_read = 0;    // getdents, by listing threads
    int reads_begun = 0;         // readahead(2): first bytes not cached, read in a second pass
    int files_opened_by_main = 0;
};

// A run under strace (with more of its options, such as a fault to inject), and what
// its threads did.
run_result traced(const std::string& dir, const std::vector<std::string>& args, thread_work* work,
                  const std::vector<std::string>& more_strace = {})
{
    test_dir logs;
    run_options options;
    options.args = args;
    options.wrapper = {"strace", "-f", "-qq", "-o", logs.at("log"), "-e", "trace=openat,getdents64,readahead"};
    options.wrapper.insert(options.wrapper.end(), more_strace.begin(), more_strace.end());
    options.timeout_seconds = 120;
    const run_result run = run_lmstamp(dir, options);
    std::ifstream log(logs.at("log"));
    // Lines begin with the thread's id; the first is the main thread's.
    std::string main_thread, line;
    *work = thread_work{};
    while (std::getline(log, line)) {
        const std::string thread = line.substr(0, line.find(' '));
        if (main_thread.empty())
            main_thread = thread;
        const bool opened = line.find("openat(") != std::string::npos;
        const bool directory = line.find("O_DIRECTORY") != std::string::npos;
        if (thread == main_thread) {
            work->files_opened_by_main += opened && !directory;
            continue;
        }
        work->files_opened += opened && !directory;
        work->directories_opened += opened && directory;
        work->directories_read += line.find("getdents64(") != std::string::npos;
        work->reads_begun += line.find("readahead(") != std::string::npos;
    }
    return run;
}

// A run with the worker threads, and whether they opened files.
run_result with_workers(const std::string& dir, const std::vector<std::string>& args, bool* threads)
{
    thread_work work;
    const run_result run = traced(dir, args, &work);
    *threads = work.files_opened > 0;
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

// A tree shaped for the listing ahead: a directory of more subdirectories than are
// opened ahead at once, a chain deeper than the walk's first levels, a directory of
// several blocks of entries, empty directories, one to pass over by name, a link to
// a directory (never followed), a FIFO named like a kind, and two files that need a
// stamp, one deep down.
std::vector<made_file> shaped_tree(const test_dir& dir)
{
    std::vector<made_file> files;
    auto file = [&](const std::string& name, const std::string& bytes) {
        dir.write(name, bytes, written);
        files.push_back({name, bytes});
    };
    const std::string txt = "+++Date last modified: 05-Mar-1998\r\n", c = "/* +++Date last modified: 05-Mar-1998 */\r\n";
    dir.mkdir("tree");
    dir.mkdir("tree/W");
    for (int d = 0; d < 300; ++d) {
        char sub[32];
        std::snprintf(sub, sizeof sub, "tree/W/d%03d", d);
        dir.mkdir(sub);
        file(std::string(sub) + "/F.TXT", txt);
        file(std::string(sub) + "/S.C", d == 150 ? "int x;\r\n" : c);
        file(std::string(sub) + "/plain", "no kind\n");
    }
    std::string deep = "tree/D";
    dir.mkdir(deep);
    for (int level = 0; level < 40; ++level) {
        deep += "/L" + std::to_string(level);
        dir.mkdir(deep);
        file(deep + "/F.TXT", level == 33 ? "fresh\r\n" : txt);
    }
    dir.mkdir("tree/B");
    for (int i = 0; i < 700; ++i)
        file("tree/B/F" + std::to_string(1000 + i) + ".TXT", txt);
    for (int e = 0; e < 5; ++e)
        dir.mkdir("tree/E" + std::to_string(e));
    dir.mkdir("tree/SKIPME");
    for (int i = 0; i < 10; ++i)
        file("tree/SKIPME/F" + std::to_string(i) + ".TXT", "not a tag\r\n");
    EXPECT_EQ(symlink("W", dir.at("tree/LINKDIR").c_str()), 0);
    EXPECT_EQ(mkfifo(dir.at("tree/PIPE.TXT").c_str(), 0644), 0);
    return files;
}

std::map<std::string, std::string> state_of(const test_dir& dir, const std::vector<made_file>& files)
{
    std::map<std::string, std::string> state;
    for (const made_file& f : files)
        state[f.name] = dir.read(f.name) + "@" + std::to_string(dir.mtime(f.name).tv_sec);
    return state;
}

void put_back(const test_dir& dir, const std::vector<made_file>& files)
{
    for (const made_file& f : files)
        if (dir.mtime(f.name).tv_sec != written || dir.read(f.name) != f.bytes)
            dir.write(f.name, f.bytes, written);
}

void expect_same(const run_result& parallel, const run_result& sequential)
{
    EXPECT_EQ(parallel.signal, 0);
    EXPECT_EQ(parallel.status, sequential.status);
    EXPECT_EQ(parallel.err, sequential.err);
    EXPECT_EQ(parallel.out.size(), sequential.out.size());
    EXPECT_TRUE(parallel.out == sequential.out) << "standard output differs";
}

std::string joined(const std::vector<std::string>& args)
{
    std::string what;
    for (const std::string& a : args)
        what += a + " ";
    return what;
}

// What threads did in the run on many cores, and the run itself.
struct many_cores_run {
    thread_work work;
    run_result run;
};

// The run on many cores, then on one from the same files: the same output, status
// and files; the workers opened files.
many_cores_run expect_same_on_many_cores_as_on_one(const test_dir& dir, const std::vector<made_file>& files,
                                                   const std::vector<std::string>& args)
{
    many_cores_run many;
    put_back(dir, files);
    many.run = traced(dir.path(), args, &many.work);
    EXPECT_GT(many.work.files_opened, 0) << "workers open files";
    const auto after_parallel = state_of(dir, files);
    put_back(dir, files);
    const run_result sequential = on_one_core(dir.path(), args);
    expect_same(many.run, sequential);
    EXPECT_EQ(after_parallel, state_of(dir, files));
    EXPECT_GT(sequential.out.size() + sequential.err.size(), 0u);
    return many;
}

TEST(ReadAhead, ATreeListedAheadGivesTheSameAsTheWalkAlone)
{
    if (std::thread::hardware_concurrency() < 4)
        GTEST_SKIP() << "fewer than four cores: no directory is listed ahead";
    test_dir dir;
    const std::vector<made_file> files = shaped_tree(dir);
    const std::vector<std::vector<std::string>> modes = {
        {"-c", "-r", "tree"},
        {"-a", "-r", "-v", "tree"},
        {"-c", "-r", "-e", "SKIPME", "-e", "d1*", "tree"},
        {"-t", "-r", "-v", "tree/D", "tree/W"},
    };
    for (const std::vector<std::string>& args : modes) {
        SCOPED_TRACE(joined(args));
        const thread_work work = expect_same_on_many_cores_as_on_one(dir, files, args).work;
        EXPECT_GT(work.directories_opened, 0) << "subdirectories are opened ahead";
        EXPECT_GT(work.directories_read, 0) << "directories are listed ahead";
    }
}

// A file system mounted inside the tree: with -x its directory is passed over, as
// the walk alone would, though a listing thread reaches it first.
TEST(ReadAhead, OneFileSystemHoldsForDirectoriesListedAhead)
{
    if (std::thread::hardware_concurrency() < 4)
        GTEST_SKIP() << "fewer than four cores: no directory is listed ahead";
    test_dir dir;
    const std::vector<made_file> files = shaped_tree(dir);
    dir.mkdir("tree/W/d007/MNT");
    if (mount("lmstamp-test", dir.at("tree/W/d007/MNT").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    dir.write("tree/W/d007/MNT/OTHER.TXT", "not a tag\r\n", written);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"-c", "-r", "-x", "tree"},
                                                                                     {"-c", "-r", "tree"}}) {
        SCOPED_TRACE(args[2]);
        thread_work work;
        const run_result parallel = traced(dir.path(), args, &work);
        EXPECT_GT(work.directories_opened, 0);
        const run_result sequential = on_one_core(dir.path(), args);
        expect_same(parallel, sequential);
        EXPECT_EQ(parallel.out.find("OTHER.TXT") == std::string::npos, args[2] == "-x") << parallel.out;
    }
    EXPECT_EQ(umount2(dir.at("tree/W/d007/MNT").c_str(), MNT_DETACH), 0);
}

// Directories and files the user may not read, inside a tree large enough for the
// threads: the same failures, in the same places, as the walk alone finds them.
TEST(ReadAhead, WhatCannotBeReadIsReportedAsTheWalkAloneReportsIt)
{
    if (std::thread::hardware_concurrency() < 4)
        GTEST_SKIP() << "fewer than four cores: no directory is listed ahead";
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user";
    test_dir dir;
    const std::vector<made_file> files = shaped_tree(dir);
    shared_copy tool;
    ASSERT_EQ(chmod(dir.at("tree/W/d020").c_str(), 0), 0);
    ASSERT_EQ(chmod(dir.at("tree/D/L0/L1/L2").c_str(), 0311), 0);  // enterable, not listable
    ASSERT_EQ(chmod(dir.at("tree/B/F1500.TXT").c_str(), 0), 0);
    const std::vector<std::string> args = {"-c", "-r", "tree"};
    run_options as_nobody = unprivileged(tool, dir.path());
    as_nobody.args = args;
    const run_result parallel = run_lmstamp(dir.path(), as_nobody);
    as_nobody.wrapper = {"taskset", "-c", "0"};
    const run_result sequential = run_lmstamp(dir.path(), as_nobody);
    expect_same(parallel, sequential);
    EXPECT_EQ(parallel.status, 2);
    EXPECT_NE(parallel.err.find("d020"), std::string::npos) << parallel.err;
    EXPECT_NE(parallel.err.find("L2"), std::string::npos) << parallel.err;
    EXPECT_NE(parallel.err.find("F1500.TXT"), std::string::npos) << parallel.err;
    chmod(dir.at("tree/W/d020").c_str(), 0755);
    chmod(dir.at("tree/D/L0/L1/L2").c_str(), 0755);
}

// True when the page cache holds none of the file.
bool evicted(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    struct stat s;
    bool none = false;
    if (fstat(fd, &s) == 0 && s.st_size > 0) {
        void* map = mmap(nullptr, static_cast<size_t>(s.st_size), PROT_READ, MAP_SHARED, fd, 0);
        unsigned char resident = 1;
        none = map != MAP_FAILED && mincore(map, 1, &resident) == 0 && (resident & 1) == 0;
        if (map != MAP_FAILED)
            munmap(map, static_cast<size_t>(s.st_size));
    }
    close(fd);
    return none;
}

// First bytes that are not in the page cache are asked for and read after the rest
// of a worker's chunk: the same results as reading each at once.
TEST(ReadAhead, FirstBytesOutOfThePageCacheAreReadInASecondPass)
{
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one core: no worker is ever started";
    test_dir dir;
    const std::vector<made_file> files = mixed_directory(dir, "big");
    dir.mkdir("big/$$$");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"-c", "big"}, {"-a", "big"}}) {
        SCOPED_TRACE(args[0]);
        restore(dir, "big", files);
        sync();
        int cold = 0;
        for (const made_file& f : files)
            cold += !f.bytes.empty() && evicted(dir.at("big/" + f.name));
        if (cold < 100)
            GTEST_SKIP() << "the page cache here keeps what it is asked to drop (tmpfs?)";
        thread_work work;
        const run_result parallel = traced(dir.path(), args, &work);
        EXPECT_GT(work.reads_begun, 0) << "workers asked for first bytes not cached";
        const auto after_parallel = contents(dir, "big", files);
        restore(dir, "big", files);
        const run_result sequential = on_one_core(dir.path(), args);
        expect_same(parallel, sequential);
        EXPECT_EQ(after_parallel, contents(dir, "big", files));
    }
}

// Workers that come late (each held up 100 ms as it starts): the taking thread judges
// the entries no worker has begun, the workers take up the rest once there, and the
// run ends with the results of the walk alone.
TEST(ReadAhead, WorkersThatComeLateLeaveTheFrontToTheTakingThread)
{
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one core: no worker is ever started";
#ifdef LMSTAMP_THREAD_SANITIZED
    GTEST_SKIP() << "under ThreadSanitizer workers share the descriptor table and open no pidfd to hold up";
#endif
    test_dir dir;
    const std::vector<made_file> files = mixed_directory(dir, "big");
    dir.mkdir("big/$$$");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"-c", "big"}, {"-a", "-v", "big"}}) {
        SCOPED_TRACE(args[0]);
        restore(dir, "big", files);
        thread_work work;
        const run_result parallel = traced(dir.path(), args, &work,
                                           {"-e", "trace=openat,getdents64,readahead,pidfd_open", "-e",
                                            "inject=pidfd_open:delay_enter=100000"});
        EXPECT_GT(work.files_opened_by_main, 100) << "the taking thread judged entries itself";
        EXPECT_GT(work.files_opened, 0) << "and so did the workers";
        const auto after_parallel = contents(dir, "big", files);
        restore(dir, "big", files);
        const run_result sequential = on_one_core(dir.path(), args);
        expect_same(parallel, sequential);
        EXPECT_EQ(after_parallel, contents(dir, "big", files));
    }
}

}  // namespace

namespace {

// A tree of what the other options meet, large enough for workers and for the ring
// to be used again: a configuration file with a kind of its own and excludes, names
// of no kind, old tags, tags of other days, files without text, files of two names,
// links, a FIFO, an excluded subtree, and a git repository with changed, untracked
// and ignored files.
std::vector<made_file> merged_tree(const test_dir& dir)
{
    std::vector<made_file> files;
    auto file = [&](const std::string& name, const std::string& bytes, time_t when = written) {
        dir.write(name, bytes, when);
        files.push_back({name, bytes});
    };
    const std::string tags[] = {"+++Date last modified: 05-Mar-1998\r\n", "/* +++Date last modified: 05-Mar-1998 */\r\n",
                                "## +++Date last modified: 05-Mar-1998\r\n", "no kind\n"};
    const std::string kinds[] = {".TXT", ".C", ".FOO", ".dat"};
    dir.mkdir("tree");
    file("tree/.lmstamp", "kind *.FOO \"## \"\nexclude SKIPME\nexclude D2*/OLD\nexclude *.dat\n");
    for (int d = 0; d < 40; ++d) {
        const std::string sub = "tree/D" + std::to_string(d);
        dir.mkdir(sub);
        dir.mkdir(sub + "/OLD");
        for (int i = 0; i < 12; ++i) {
            const int k = (d + i) % 4;
            const std::string name = sub + (i % 5 == 3 ? "/OLD/" : "/") + (i % 2 ? "S" : "f") + std::to_string(i) + kinds[k];
            const int shape = (d * 12 + i) % 23;
            file(name, shape == 4 ? "needs a tag\r\n"
                       : shape == 9 ? "+++Date last modified: 01-Jan-1990\r\n"
                       : shape == 13 ? ""
                                     : tags[k] + "body\r\n",
                 shape == 17 ? written + 3 * 86400 : written);
        }
    }
    dir.mkdir("tree/BIG");
    for (int i = 0; i < 1500; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "tree/BIG/F%04d.TXT", i);
        file(name, i % 300 == 7 ? "new\r\n" : tags[0]);
    }
    dir.mkdir("tree/SKIPME");
    file("tree/SKIPME/X.TXT", "no tag\r\n");
    dir.mkdir("tree/LNK");
    EXPECT_EQ(link(dir.at("tree/BIG/F0001.TXT").c_str(), dir.at("tree/LNK/HARD.TXT").c_str()), 0);
    EXPECT_EQ(symlink("../BIG/F0007.TXT", dir.at("tree/LNK/SOFT.TXT").c_str()), 0);
    EXPECT_EQ(symlink("../BIG", dir.at("tree/LNK/DIRLINK").c_str()), 0);
    EXPECT_EQ(symlink("nowhere", dir.at("tree/LNK/GONE.C").c_str()), 0);
    file("tree/.gitignore", "D5/\n*.BAK\nBIG/F01*\n");
    const std::string tree = dir.at("tree");
    const run_options quiet = [] {
        run_options o;
        o.env = {"GIT_AUTHOR_DATE=2001-02-03T04:05:06Z", "GIT_COMMITTER_DATE=2001-02-03T04:05:06Z", "HOME=/nonexistent"};
        return o;
    }();
    EXPECT_EQ(run_command({"git", "init", "-q"}, tree, quiet).status, 0);
    EXPECT_EQ(run_command({"git", "add", "-A"}, tree, quiet).status, 0);
    EXPECT_EQ(run_command({"git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "one"}, tree, quiet).status, 0);
    // After the commit: changed, untracked and ignored files.
    for (int i = 0; i < 6; ++i)
        file("tree/D10/S" + std::to_string(2 * i + 1) + kinds[(10 + 2 * i + 1) % 4], "changed\r\n");
    file("tree/D12/NEW.TXT", "untracked\r\n");
    file("tree/D5/IGN.TXT", "ignored\r\n");
    file("tree/X.BAK", "ignored\r\n");
    EXPECT_EQ(mkfifo(dir.at("tree/LNK/P.TXT").c_str(), 0644), 0);
    return files;
}

TEST(ReadAhead, EveryModeGivesOnManyCoresWhatItGivesOnOne)
{
    if (std::thread::hardware_concurrency() < 4)
        GTEST_SKIP() << "fewer than four cores: no directory is listed ahead";
    test_dir dir;
    const std::vector<made_file> files = merged_tree(dir);
    const std::vector<std::vector<std::string>> modes = {
        {"-c", "-r", "tree"},
        {"-a", "-r", "tree"},
        {"--diff", "-r", "tree"},
        {"-z", "-c", "-r", "tree"},
        {"-t", "-r", "tree"},
        {"-c", "--any-date", "-v", "-r", "tree"},
        {"-a", "-k", "-r", "-e", "OLD", "-e", "D1*/S*", "tree"},
        {"-c", "-r", "tree/D3", "tree/BIG/F0007.TXT", "tree/BIG", "tree/LNK/SOFT.TXT", "tree/LNK/HARD.TXT", "tree"},
        {"-c", "--git", "-r", "tree"},
        {"-a", "--git", "-r", "tree"},
        {"--diff", "--git", "-r", "tree/D10", "tree/D5/IGN.TXT", "tree"},
        {"--git", "-r", "tree"},
    };
    for (const std::vector<std::string>& args : modes) {
        SCOPED_TRACE(joined(args));
        const run_result parallel = expect_same_on_many_cores_as_on_one(dir, files, args).run;
        EXPECT_FALSE(dir.exists("tree/$$$")) << "no scratch directory is left";
        EXPECT_EQ(parallel.out.find("SKIPME"), std::string::npos) << "an excluded subtree is never reported";
    }
}

}  // namespace
