// The walk that cannot be misled, seen from outside: no subtree is skipped in
// silence, nothing outside the tree is reached however the tree changes under the
// walk, each file is dealt with once however it is reached, and what is not a
// regular file is never opened.
#include "harness.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const time_t written = utc(1998, 3, 5, 13, 47, 59);
const std::string date = "05-Mar-1998";
const std::string tag_c = "/* +++Date last modified: 05-Mar-1998 */\r\n\r\n";

run_result lmstamp(const std::string& dir, std::vector<std::string> args, std::vector<std::string> wrapper = {})
{
    run_options options;
    options.args = std::move(args);
    options.wrapper = std::move(wrapper);
    return run_lmstamp(dir, options);
}

std::string slurp(const std::string& path)
{
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A tree deeper than PATH_MAX, made one level at a time relative to the last.
struct deep_tree {
    test_dir dir;
    std::string shown = "deep";  // the path of the deepest level, as the tool shows it
    int levels = 21;
    deep_tree()
    {
        dir.mkdir("deep");
        int fd = open(dir.at("deep").c_str(), O_RDONLY | O_DIRECTORY);
        const std::string name(200, 'd');
        for (int i = 0; i < levels; ++i) {
            EXPECT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
            const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            close(fd);
            fd = next;
            shown += "/" + name;
        }
        const int file = openat(fd, "DEEP.C", O_WRONLY | O_CREAT, 0644);
        EXPECT_EQ(write(file, "int deep;\r\n", 11), 11);
        const timespec times[2] = {{written, 0}, {written, 0}};
        EXPECT_EQ(futimens(file, times), 0);
        close(file);
        close(fd);
    }
    ~deep_tree()
    {
        // Beyond PATH_MAX by path: rm walks by descriptors.
        run_command({"rm", "-rf", dir.at("deep")}, dir.path());
    }
    std::string read_deepest()
    {
        int fd = open(dir.at("deep").c_str(), O_RDONLY | O_DIRECTORY);
        const std::string name(200, 'd');
        for (int i = 0; i < levels; ++i) {
            const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            close(fd);
            fd = next;
        }
        const int file = openat(fd, "DEEP.C", O_RDONLY);
        close(fd);
        char text[256];
        const ssize_t got = read(file, text, sizeof text);
        close(file);
        return got > 0 ? std::string(text, static_cast<size_t>(got)) : "";
    }
};

TEST(WalkTrust, ATreeDeeperThanPathMaxIsWalkedToTheBottom)
{
    deep_tree tree;
    ASSERT_GT(tree.shown.size(), 4096u);
    const run_result check = lmstamp(tree.dir.path(), {"-c", "-r", "deep"});
    EXPECT_EQ(check.status, 1) << check.err;
    EXPECT_EQ(check.out, tree.shown + "/DEEP.C: not up to date (" + date + ")\n");
    EXPECT_EQ(check.err, "lmstamp: 1 not up to date, 0 up to date, 0 failed\n");
    const run_result stamp = lmstamp(tree.dir.path(), {"-a", "-r", "deep"});
    EXPECT_EQ(stamp.status, 0) << stamp.err;
    EXPECT_EQ(tree.read_deepest(), tag_c + "int deep;\r\n");
}

TEST(WalkTrust, ADirectoryThatCannotBeSearchedIsReportedNotPassedOverAsAFile)
{
    test_dir dir;
    dir.mkdir("tree");
    dir.mkdir("tree/LOCKED");
    dir.mkdir("tree/LOCKED/SUB");
    dir.write("tree/LOCKED/A.C", "int a;\r\n", written);
    dir.write("tree/UP.C", tag_c, written);
    ASSERT_EQ(chmod(dir.at("tree/LOCKED").c_str(), 0644), 0);  // readable, not searchable
    const shared_copy tool;
    run_options options = unprivileged(tool, dir.path());
    chmod(dir.at("tree").c_str(), 0755);
    options.args = {"-c", "-r", "tree"};
    const run_result run = run_lmstamp(dir.path(), options);
    chmod(dir.at("tree/LOCKED").c_str(), 0755);
    EXPECT_EQ(run.status, 2) << "what could not be checked says so";
    EXPECT_EQ(run.out, "");
    // In listing order: the file's open and the subdirectory's look both refused.
    EXPECT_NE(run.err.find("lmstamp: cannot open 'tree/LOCKED/A.C': Permission denied\n"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("lmstamp: cannot read directory 'tree/LOCKED/SUB': Permission denied\n"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("lmstamp: 0 not up to date, 1 up to date, 2 failed\n"), std::string::npos) << run.err;
}

// The index (from 1) of the first call in a strace log that holds `text`.
int call_index(const std::string& log, const std::string& text)
{
    int index = 0;
    size_t at = 0;
    for (size_t end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        ++index;
        if (log.substr(at, end - at).find(text) != std::string::npos)
            return index;
    }
    return -1;
}

TEST(WalkTrust, AFailedListingOrLookOfASubdirectoryIsReportedWithStatusTwo)
{
    test_dir dir;
    dir.mkdir("tree");
    dir.mkdir("tree/sub");
    dir.write("tree/sub/A.C", "int a;\r\n", written);
    dir.write("tree/UP.C", tag_c, written);
    // The calls the walk makes, traced once, tell which to fail.
    for (const char* call : {"getdents64", "newfstatat"}) {
        SCOPED_TRACE(call);
        test_dir logs;
        lmstamp(dir.path(), {"-c", "-r", "tree"}, {"strace", "-qq", "-y", "-o", logs.at("log"), "-e",
                                                   std::string("trace=") + call});
        const int n = call_index(slurp(logs.at("log")), std::string(call) == "getdents64" ? "tree/sub>" : "\"sub\"");
        ASSERT_GT(n, 0) << slurp(logs.at("log"));
        const run_result run =
            lmstamp(dir.path(), {"-c", "-r", "tree"},
                    {"strace", "-qq", "-o", "/dev/null", "-e", std::string("trace=") + call, "-e",
                     std::string("inject=") + call + ":error=EIO:when=" + std::to_string(n)});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "lmstamp: cannot read directory 'tree/sub': Input/output error\n"
                           "lmstamp: 0 not up to date, 1 up to date, 1 failed\n");
    }
}

TEST(WalkTrust, ADirectorySwappedForALinkDuringTheWalkLeadsNowhere)
{
    test_dir dir;
    const std::string old_tag = "+++Date last modified: 01-Jan-1990\r\n\r\n";
    dir.mkdir("tree");
    dir.mkdir("tree/sub");
    dir.write("tree/sub/FILE.TXT", old_tag, written);
    dir.mkdir("outside");
    dir.mkdir("outside/sub");
    dir.write("outside/sub/FILE.TXT", old_tag, written);
    // The walk's look at tree/sub, found by a run traced once, is held back; meanwhile
    // tree/sub becomes a link to a directory outside the tree.
    test_dir logs;
    const std::vector<std::string> args = {"--restore-times", "--check", "-r", "tree"};
    lmstamp(dir.path(), args, {"strace", "-qq", "-o", logs.at("log"), "-e", "trace=newfstatat"});
    const int look = call_index(slurp(logs.at("log")), "sub\"");
    ASSERT_GT(look, 0) << slurp(logs.at("log"));
    run_options options;
    options.args = {"--restore-times", "-r", "tree"};
    options.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=newfstatat", "-e",
                       "inject=newfstatat:delay_exit=1500000:when=" + std::to_string(look)};
    background_run run(dir.path(), options);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(unlink(dir.at("tree/sub/FILE.TXT").c_str()), 0);
    ASSERT_EQ(rmdir(dir.at("tree/sub").c_str()), 0);
    ASSERT_EQ(symlink("../outside/sub", dir.at("tree/sub").c_str()), 0);
    const run_result done = run.wait();
    EXPECT_EQ(dir.mtime("outside/sub/FILE.TXT").tv_sec, written) << "nothing outside the tree is touched";
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, "lmstamp: cannot read directory 'tree/sub': it changed while being walked\n"
                        "lmstamp: 0 times set, 0 up to date, 0 without a tag, 1 failed\n");
}

// Whether a thread of any process holds the directory open (listing threads may
// keep descriptor tables of their own, so each task's is looked at).
bool held_open_anywhere(const std::string& path)
{
    std::error_code ignored;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string pid = process.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        for (const auto& task : std::filesystem::directory_iterator(process.path() / "task", ignored))
            for (const auto& fd : std::filesystem::directory_iterator(task.path() / "fd", ignored))
                if (std::filesystem::read_symlink(fd.path(), ignored) == path)
                    return true;
    }
    return false;
}

// A subdirectory that listing threads opened ahead, then moved out of the tree (or
// removed) and replaced by a link before the walk comes to it, is judged as the walk
// alone judges it: by what its name is when the walk gets there. The walk is held
// up in a large directory listed before it by the first write of standard output,
// and the swap waits for the directory to be open; where it never is (a slow build),
// the case shows nothing of the kind and only the tree's bounds are checked.
TEST(WalkTrust, ADirectoryOpenedAheadAndSwappedBeforeTheWalkComesIsNotWalkedWhereItLies)
{
    if (std::thread::hardware_concurrency() < 4)
        GTEST_SKIP() << "fewer than four cores: no directory is listed ahead";
    const std::string old_tag = "+++Date last modified: 01-Jan-1990\r\n";
    const struct {
        const char* what;
        bool moved;  // out of the tree, else removed
        bool linked; // a link to a directory outside in its place
        std::string reason;
    } cases[] = {
        {"moved away, a link in its place", true, true, "it changed while being walked"},
        {"removed, a link in its place", false, true, "it changed while being walked"},
        {"removed", false, false, "No such file or directory"},
    };
    int exercised = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_dir dir;
        dir.mkdir("tree");
        for (const char* name : {"A", "B", "C", "D", "E", "F"})
            dir.mkdir(std::string("tree/") + name);
        // The first directory listed holds the walk; the last is swapped.
        std::vector<std::string> order;
        for (const std::string& name : dir.listing_of("tree"))
            if (name[0] != '.')
                order.push_back(name);
        const std::string first = order.front(), last = order.back();
        for (int i = 0; i < 3000; ++i)
            dir.write("tree/" + first + "/F" + std::to_string(i) + ".TXT", "+++Date last modified: 05-Mar-1998\r\n",
                      written);
        dir.write("tree/" + last + "/FILE.TXT", old_tag, written);
        dir.mkdir("outside");
        dir.mkdir("outside/SUB");
        dir.write("outside/SUB/FILE.TXT", old_tag, written);
        run_options options;
        options.args = {"--restore-times", "-v", "-r", "tree"};
        options.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=write", "-e",
                           "inject=write:delay_enter=1500000:when=1"};
        background_run run(dir.path(), options);
        const std::string swapped = dir.at("tree/" + last);
        bool opened_ahead = false;
        for (int waits = 0; waits < 1000 && !(opened_ahead = held_open_anywhere(swapped)); ++waits)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (c.moved) {
            ASSERT_EQ(rename(swapped.c_str(), dir.at("outside/MOVED").c_str()), 0);
        } else {
            ASSERT_GT(std::filesystem::remove_all(swapped), 0u);
        }
        if (c.linked) {
            ASSERT_EQ(symlink("../outside/SUB", swapped.c_str()), 0);
        }
        const run_result done = run.wait();
        EXPECT_EQ(dir.mtime("outside/SUB/FILE.TXT").tv_sec, written) << "nothing outside the tree is touched";
        if (dir.exists("outside/MOVED/FILE.TXT")) {
            EXPECT_EQ(dir.mtime("outside/MOVED/FILE.TXT").tv_sec, written) << "nor what was moved out of it";
        }
        if (!opened_ahead)
            continue;
        ++exercised;
        EXPECT_EQ(done.status, 1);
        EXPECT_EQ(done.err, "lmstamp: cannot read directory 'tree/" + last + "': " + c.reason +
                                "\nlmstamp: 0 times set, 3000 up to date, 0 without a tag, 1 failed\n");
    }
    if (exercised == 0)
        GTEST_SKIP() << "no directory was seen opened ahead while the walk was held";
}

TEST(WalkTrust, EachFileIsDealtWithOnceHoweverItIsReached)
{
    const struct {
        std::vector<std::string> args;
        std::string in;
        std::string out;
    } cases[] = {
        {{"-a", "src", "src/FOO.C"}, "", "src/FOO.C: stamped " + date + "\n"},
        {{"-a", "src/FOO.C", "src"}, "", "src/FOO.C: stamped " + date + "\n"},
        {{"-a", ".", "."}, "src", "./FOO.C: stamped " + date + "\n"},
        {{"-a", "FOO.C", "FOO.C"}, "src", "FOO.C: stamped " + date + "\n"},
        {{"-a", ".", "HERE"}, "src", "./FOO.C: stamped " + date + "\n"},
        {{"-c", "src", "src/FOO.C", "src/./FOO.C"}, "", "src/FOO.C: not up to date (" + date + ")\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        test_dir dir;
        dir.mkdir("src");
        dir.write("src/FOO.C", "int foo;\r\n", written);
        ASSERT_EQ(symlink(".", dir.at("src/HERE").c_str()), 0);
        const run_result run = lmstamp(c.in.empty() ? dir.path() : dir.at(c.in), c.args);
        EXPECT_EQ(run.status, c.args[0] == "-c" ? 1 : 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err.find("changed"), std::string::npos) << run.err;
        const std::string expected = c.args[0] == "-a" ? tag_c + "int foo;\r\n" : "int foo;\r\n";
        EXPECT_EQ(dir.read("src/FOO.C"), expected);
    }
}

TEST(WalkTrust, AFileOfTwoNamesInOneTreeIsReportedOnce)
{
    test_dir dir;
    dir.mkdir("tree");
    dir.mkdir("tree/a");
    dir.mkdir("tree/b");
    dir.write("tree/a/ONE.C", "int one;\r\n", written);
    ASSERT_EQ(link(dir.at("tree/a/ONE.C").c_str(), dir.at("tree/b/TWO.C").c_str()), 0);
    // No stamp could replace it (--all says so): the check says so too, of one of
    // its names, whichever the walk meets first.
    const run_result run = lmstamp(dir.path(), {"-c", "-r", "tree"});
    EXPECT_EQ(run.status, 2);
    const bool one = run.err == "lmstamp: cannot stamp 'tree/a/ONE.C': it has 2 names\n"
                                "lmstamp: 0 not up to date, 0 up to date, 1 failed\n";
    const bool two = run.err == "lmstamp: cannot stamp 'tree/b/TWO.C': it has 2 names\n"
                                "lmstamp: 0 not up to date, 0 up to date, 1 failed\n";
    EXPECT_TRUE(one || two) << run.err;
}

TEST(WalkTrust, AMissingOperandIsReportedWithItsOwnReason)
{
    test_dir dir;
    ASSERT_EQ(mkfifo(dir.at("PIPE.TXT").c_str(), 0644), 0);
    const run_result run = lmstamp(dir.path(), {"-c", "PIPE.TXT", "nothere"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "lmstamp: cannot read 'PIPE.TXT': not a regular file\n"
                       "lmstamp: cannot access 'nothere': No such file or directory\n"
                       "lmstamp: 0 not up to date, 0 up to date, 2 failed\n");
}

TEST(WalkTrust, WhatIsNotARegularFileIsNeverOpened)
{
    test_dir dir, logs;
    ASSERT_EQ(mkfifo(dir.at("PIPE.TXT").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/null", dir.at("NULL.TXT").c_str()), 0);
    ASSERT_EQ(symlink("PIPE.TXT", dir.at("LINKED.H").c_str()), 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-c"}, {"-c", "-r", "."}, {}}) {
        const run_result run =
            lmstamp(dir.path(), args, {"strace", "-f", "-qq", "-o", logs.at("log"), "-e", "trace=openat,open"});
        const std::string log = slurp(logs.at("log"));
        for (const char* name : {"PIPE.TXT", "NULL.TXT", "LINKED.H"})
            EXPECT_EQ(log.find(std::string("\"") + name + "\""), std::string::npos) << name << " opened:\n" << log;
        EXPECT_EQ(run.status, args.empty() ? 0 : 2) << run.err;
    }
}

TEST(WalkTrust, MoreDirectoriesThanTheRingHoldsAndMoreCopiesThanAGroupAllLand)
{
    test_dir dir;
    dir.mkdir("tree");
    for (int d = 0; d < 100; ++d) {
        dir.mkdir("tree/D" + std::to_string(d));
        dir.write("tree/D" + std::to_string(d) + "/A.C", "int a;\r\n", written);
    }
    dir.mkdir("flat");
    for (int i = 0; i < 150; ++i)
        dir.write("flat/F" + std::to_string(i) + ".C", "int f;\r\n", written);
    const run_result run = lmstamp(dir.path(), {"-a", "-q", "-r", "tree", "flat"});
    EXPECT_EQ(run.status, 0) << run.err;
    int lines = 0;
    for (char c : run.out)
        lines += c == '\n';
    EXPECT_EQ(lines, 250);
    for (int d = 0; d < 100; ++d)
        EXPECT_EQ(dir.read("tree/D" + std::to_string(d) + "/A.C"), tag_c + "int a;\r\n");
    for (int i = 0; i < 150; ++i)
        EXPECT_EQ(dir.read("flat/F" + std::to_string(i) + ".C"), tag_c + "int f;\r\n");
}

// In a root of its own (a chroot as root in a mount namespace), `-r /` shows and
// reads the entries of /, not those of the current directory.
TEST(WalkTrust, TheRootIsWalkedAsTheRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a root of its own needs root";
    test_dir dir;
    dir.write("ROOT.TXT", "at the root\r\n", written);
    dir.mkdir("cwd");
    dir.write("cwd/ROOT.TXT", "+++Date last modified: 05-Mar-1998\r\n\r\n", written);
    const std::string root = dir.path();
    run_options options;
    options.args = {"-c", "/ROOT.TXT", "/"};
    options.in_child = [root] {
        if (unshare(CLONE_NEWNS) != 0 || chroot(root.c_str()) != 0 || chdir("/cwd") != 0)
            _exit(125);
    };
    options.program = "/lmstamp";
    run_command({"cp", LMSTAMP_BINARY, dir.at("lmstamp")}, dir.path());
    const run_result run = run_lmstamp(dir.at("cwd"), options);
    ASSERT_NE(run.status, 125) << "could not make a root of its own";
    if (run.status == 127 && run.out.empty())
        GTEST_SKIP() << "this build of the tool needs libraries a bare root lacks";
    EXPECT_EQ(run.out, "/ROOT.TXT: not up to date (" + date + ")\n");
    EXPECT_EQ(run.status, 1) << run.err;
}

}  // namespace
