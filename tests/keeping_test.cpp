// What a stamped file keeps, judged by what the file system shows rather than by
// what its calls answered. A file system that answers "success" and keeps
// nothing is played by strace (a call injected with retval=0 is never made); an
// inherited ACL, inherited inode flags, scratch directories of other users and a
// time changed behind the tool's back are made for real.
#include "harness.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const time_t written = utc(1998, 3, 5, 13, 47, 59);
const time_t cloned = utc(2020, 6, 1, 8, 30, 0);
const std::string tag_c = "/* +++Date last modified: 05-Mar-1998 */\r\n\r\n";
const std::string tag_text = "+++Date last modified: 05-Mar-1998\r\n\r\n";

std::vector<std::string> traced(const std::string& call, const std::string& inject)
{
    return {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e", "inject=" + call + ":" + inject};
}

// A path as the shell takes it, whatever it holds ($$$ among it).
std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

struct stat status_of(const std::string& path)
{
    struct stat s {};
    EXPECT_EQ(lstat(path.c_str(), &s), 0) << path;
    return s;
}

// A file system that answers "success" and keeps nothing, one call at a time:
// the file is left as it was, and the report says what did not stick.
TEST(SuccessThatKeepsNothing, IsReportedAndTheFileIsLeftAsItWas)
{
    struct row {
        const char* what;
        std::string call, inject;
        std::vector<std::string> args;
        bool needs_root;
        uid_t owner;
        std::string err;  // a pattern
        int status;
    } rows[] = {
        {"times dropped while stamping", "utimensat", "retval=0", {"--all"}, false, 0,
         "lmstamp: cannot stamp 'A\\.C': this file system did not keep the time of '\\$\\$\\$/A\\.C' \\(it shows "
         "[0-9]{2}-[A-Z][a-z]{2}-[0-9]{4} [0-9:]{8}\\)\nlmstamp: 0 stamped, 0 up to date, 1 failed\n",
         1},
        {"times dropped while restoring", "utimensat", "retval=0", {"--restore-times"}, false, 0,
         "lmstamp: cannot set the time of 'A\\.C': this file system did not keep it \\(it shows 05-Mar-1998 13:47:59\\)\n"
         "lmstamp: 0 times set, 0 up to date, 0 without a tag, 1 failed\n",
         1},
        {"a mode ignored", "fchmod", "retval=0", {"--all"}, false, 0,
         "lmstamp: cannot stamp 'A\\.C': its mode cannot be kept on this file system\n"
         "lmstamp: 0 stamped, 0 up to date, 1 failed\n",
         1},
        {"a mode ignored, in the classic run", "fchmod", "retval=0", {}, false, 0,
         "Unable to replace A\\.C: its mode cannot be kept on this file system\n", 0},
        {"an owner ignored", "fchown", "retval=0", {"--all"}, true, 65534,
         "lmstamp: cannot stamp 'A\\.C': its owner cannot be kept\nlmstamp: 0 stamped, 0 up to date, 1 failed\n", 1},
        {"an owner refused by a server that maps users", "fchown", "error=EACCES", {"--all"}, true, 65534,
         "lmstamp: cannot stamp 'A\\.C': its owner cannot be kept\nlmstamp: 0 stamped, 0 up to date, 1 failed\n", 1},
        {"attributes that cannot be listed where some may be", "flistxattr", "error=EOPNOTSUPP", {"--all"}, false, 0,
         "lmstamp: cannot stamp 'A\\.C': its extended attributes cannot be seen on this file system "
         "\\(--no-attributes stamps it without them\\)\nlmstamp: 0 stamped, 0 up to date, 1 failed\n",
         1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.needs_root && geteuid() != 0) {
            std::printf("skipped '%s': giving a file to another user needs root\n", r.what);
            continue;
        }
        test_dir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // a scratch directory of 0755 is no more open
        // The restore row wants a tag of another day than the file's time.
        const bool restoring = r.args == std::vector<std::string>{"--restore-times"};
        dir.write("A.C", restoring ? "/* +++Date last modified: 01-Jan-1990 */\r\n\r\nint a;\r\n" : "int a;\r\n",
                  written);
        ASSERT_EQ(chmod(dir.at("A.C").c_str(), 0640), 0);
        if (r.owner != 0) {
            ASSERT_EQ(chown(dir.at("A.C").c_str(), r.owner, r.owner), 0);
        }
        if (r.args.empty())
            dir.add_scratch_dir();
        const struct stat before = status_of(dir.at("A.C"));
        const std::string bytes = dir.read("A.C");
        run_options options;
        options.args = r.args;
        options.wrapper = traced(r.call, r.inject);
        const run_result run = run_lmstamp(dir.path(), options);
        EXPECT_EQ(run.status, r.status) << run.err;
        EXPECT_TRUE(std::regex_match(run.err, std::regex(r.err))) << run.err;
        EXPECT_EQ(run.out.find("stamped"), std::string::npos) << run.out;
        EXPECT_EQ(dir.read("A.C"), bytes);
        const struct stat after = status_of(dir.at("A.C"));
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_FALSE(dir.exists("$$$/A.C"));
    }
}

TEST(SuccessThatKeepsNothing, AttributesThatCannotBeListedAreLeftBehindOnlyWhenTheUserSaysSo)
{
    test_dir dir;
    dir.write("A.C", "int a;\r\n", written);
    run_options options;
    options.args = {"--all", "--no-attributes"};
    options.wrapper = traced("flistxattr", "error=EOPNOTSUPP");
    const run_result run = run_lmstamp(dir.path(), options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "A.C: stamped 05-Mar-1998\n");
    EXPECT_EQ(dir.read("A.C"), tag_c + "int a;\r\n");
    EXPECT_EQ(dir.mtime("A.C").tv_sec, written - 1);
}

// The name is looked at again after the rename. A time changed there before the
// look is set once more through the name; one that still does not stick leaves
// the file stamped but not counted so, with a report.
TEST(TimesThatStick, ATimeLostAfterTheRenameIsSetAgainOrReported)
{
    struct row {
        const char* what;
        std::vector<std::string> also;  // a further injection
        int status;
        std::string err;
        time_t mtime;
    } rows[] = {
        {"set again through the name", {}, 0, "lmstamp: 1 stamped, 0 up to date, 0 failed\n", written - 1},
        {"set again, and dropped",
         {"-e", "inject=utimensat:retval=0:when=2"},
         1,
         "lmstamp: stamped 'A.C', but this file system did not keep its time (it shows 01-Jun-2020 08:30:00)\n"
         "lmstamp: 0 stamped, 0 up to date, 1 failed\n",
         cloned},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_dir dir;
        dir.write("A.C", "int a;\r\n", written);
        run_options options;
        options.args = {"--all"};
        options.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=statx,utimensat", "-e",
                           "inject=statx:delay_enter=1500000:when=1"};
        options.wrapper.insert(options.wrapper.end(), r.also.begin(), r.also.end());
        background_run run(dir.path(), options);
        // Once the stamped text is in place, another program gives the file another time.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (dir.read("A.C") == "int a;\r\n" && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(dir.read("A.C"), tag_c + "int a;\r\n");
        const timespec other[2] = {{cloned, 0}, {cloned, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, dir.at("A.C").c_str(), other, 0), 0);
        const run_result done = run.wait();
        EXPECT_EQ(done.status, r.status);
        EXPECT_EQ(done.err, r.err);
        EXPECT_EQ(done.out, r.status == 0 ? "A.C: stamped 05-Mar-1998\n" : "");
        EXPECT_EQ(dir.mtime("A.C").tv_sec, r.mtime);
        EXPECT_EQ(dir.read("A.C"), tag_c + "int a;\r\n");
    }
}

// An ACL the copy inherits from a default ACL of the scratch directory or of the
// file's own directory goes; the original's own is what the copy ends with.
TEST(NothingMoreOpen, TheCopyEndsWithTheOriginalsAclAndNoInheritedOne)
{
    struct row {
        const char* what;
        std::string file_acl;      // setfacl -m, on the original; "" for none
        bool default_on_scratch;   // a default ACL on $$$, else on the directory itself
    } rows[] = {
        {"inherited from the scratch directory", "", true},
        {"inherited from the directory", "", false},
        {"beside the original's own", "u:daemon:r", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_dir dir;
        dir.write("A.C", "int a;\r\n", written);
        ASSERT_EQ(chmod(dir.at("A.C").c_str(), 0640), 0);
        if (!r.file_acl.empty()) {
            ASSERT_EQ(std::system(("setfacl -m " + r.file_acl + " " + quoted(dir.at("A.C"))).c_str()), 0);
        }
        const std::string acl = command_output("getfacl -cp " + quoted(dir.at("A.C")));
        const std::string inheriting = r.default_on_scratch ? dir.at("$$$") : dir.path();
        if (r.default_on_scratch)
            dir.add_scratch_dir();
        ASSERT_EQ(std::system(("setfacl -d -m u:nobody:rwx,g::rwx,o::rwx " + quoted(inheriting)).c_str()), 0);
        run_options options;
        options.args = {"--all"};
        const run_result run = run_lmstamp(dir.path(), options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(dir.read("A.C"), tag_c + "int a;\r\n");
        EXPECT_EQ(command_output("getfacl -cp " + quoted(dir.at("A.C"))), acl);
        EXPECT_EQ(status_of(dir.at("A.C")).st_mode & 07777, 0640u);
    }
}

// The inode flags an owner may set are kept, and one the copy inherits from the
// scratch directory that the original lacks goes.
TEST(Keeping, TheOwnersFileFlagsAreKeptAndInheritedOnesDropped)
{
    test_dir probe;
    probe.write("F", "");
    if (std::system(("chattr +d " + quoted(probe.at("F")) + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "the temporary directory's file system has no chattr flags";
    struct row {
        const char* what;
        std::string file_flags, scratch_flags, expected;  // as lsattr shows the letters
    } rows[] = {
        {"noatime, nodump and sync kept", "+A +d +S", "", "SdA"},
        {"sync inherited from the scratch directory dropped", "+d", "+S", "d"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_dir dir;
        dir.write("A.C", "int a;\r\n", written);
        ASSERT_EQ(std::system(("chattr " + r.file_flags + " " + quoted(dir.at("A.C"))).c_str()), 0);
        if (!r.scratch_flags.empty()) {
            dir.add_scratch_dir();
            ASSERT_EQ(std::system(("chattr " + r.scratch_flags + " " + quoted(dir.at("$$$"))).c_str()), 0);
        }
        run_options options;
        options.args = {"--all"};
        const run_result run = run_lmstamp(dir.path(), options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(dir.read("A.C"), tag_c + "int a;\r\n");
        std::string letters;
        for (const char flag : command_output("lsattr -d " + quoted(dir.at("A.C"))).substr(0, 22))
            if (flag == 'A' || flag == 'S' || flag == 'd' || flag == 't' || flag == 'u')
                letters += flag;
        EXPECT_EQ(letters, r.expected);
    }
}

// The scratch directory is never more open than the directory that holds it; one
// of another user is taken only when that user owns the directory too.
TEST(NothingMoreOpen, TheScratchDirectoryIsNoMoreOpenThanItsDirectory)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "directories of other users need root to make";
    struct row {
        const char* what;
        mode_t dir_mode, scratch_mode;
        uid_t dir_owner, scratch_owner;
        std::vector<std::string> wrapper;
        int status;
        std::string err;
        mode_t scratch_after;
    } rows[] = {
        {"the user's own, readable by all in a private directory", 0700, 0755, 0, 0, {}, 0, "", 0700},
        {"of the directory's owner, no more open", 0755, 0755, 65534, 65534, {}, 0, "", 0755},
        {"of the directory's owner, more open", 0755, 0777, 65534, 65534, {}, 1,
         "Unable to use $$$: it belongs to another user\n", 0777},
        {"the user's own, where chmod keeps nothing", 0755, 0777, 0, 0, traced("fchmod", "retval=0:when=1"), 1,
         "Unable to use $$$: it is more open than its directory\n", 0777},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_dir dir;
        dir.write("A.C", "int a;\r\n", written);
        dir.add_scratch_dir();
        ASSERT_EQ(chmod(dir.at("$$$").c_str(), r.scratch_mode), 0);
        ASSERT_EQ(chown(dir.at("$$$").c_str(), r.scratch_owner, r.scratch_owner), 0);
        ASSERT_EQ(chmod(dir.path().c_str(), r.dir_mode), 0);
        ASSERT_EQ(chown(dir.path().c_str(), r.dir_owner, r.dir_owner), 0);
        run_options options;
        options.wrapper = r.wrapper;
        const run_result run = run_lmstamp(dir.path(), options);
        EXPECT_EQ(run.status, r.status);
        EXPECT_EQ(run.err, r.err);
        EXPECT_EQ(dir.read("A.C"), r.status == 0 ? tag_c + "int a;\r\n" : "int a;\r\n");
        EXPECT_EQ(status_of(dir.at("$$$")).st_mode & 07777, r.scratch_after);
    }
}

// A copy of a group that finds no room when the group is made durable is given
// up whole, leaving nothing behind, and once the others of its group have landed
// it is made again alone, and lands too.
TEST(Groups, ACopyThatFindsNoRoomLeavesNothingBehindAndIsTriedAgainAlone)
{
    test_dir dir;
    for (const char* name : {"A.C", "B.C", "C.C"})
        dir.write(name, "int x;\r\n", written);
    run_options options;
    options.args = {"--all"};
    options.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=syncfs,fsync", "-e",
                       "inject=syncfs:error=ENOSPC", "-e", "inject=fsync:error=ENOSPC:when=2"};
    const run_result run = run_lmstamp(dir.path(), options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "lmstamp: 3 stamped, 0 up to date, 0 failed\n");
    for (const char* name : {"A.C", "B.C", "C.C"})
        EXPECT_EQ(dir.read(name), tag_c + "int x;\r\n");
    EXPECT_FALSE(dir.exists("$$$")) << "no copy left, and the scratch directory this run made gone";
}

// A signal during an option run removes the scratch directory the run made, once
// the copy in it is gone; the one the classic run keeps stays.
TEST(Signals, AnInterruptRemovesTheEmptyScratchDirectoryThisRunMade)
{
    std::string big = "# +++Date last modified: 01-Jan-1990\r\n\r\n";
    while (big.size() < (40u << 20))
        big += "a line of a large makefile, long enough to take a while\r\n";
    for (const bool made_before : {false, true}) {
        SCOPED_TRACE(made_before ? "made before the run" : "made by the run");
        test_dir dir;
        dir.write("BIG.MAK", big, written);
        if (made_before)
            dir.add_scratch_dir();
        run_options options;
        options.args = {"--all"};
        background_run run(dir.path(), options);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!dir.exists("$$$/BIG.MAK") && std::chrono::steady_clock::now() < give_up) {
        }
        ASSERT_TRUE(dir.exists("$$$/BIG.MAK"));
        kill(run.pid(), SIGINT);
        const run_result done = run.wait();
        EXPECT_EQ(done.signal, SIGINT);
        EXPECT_EQ(dir.exists("$$$"), made_before);
        EXPECT_EQ(dir.read("BIG.MAK"), big);
    }
}

}  // namespace
