// What the safe replace holds against from outside: another run in the same
// directory, another program writing the file, another user's files in the
// scratch directory, attributes and owners that must be kept, names the file
// shares, signals, limits and failures that come late. Races are made repeatable
// by delaying one system call of the tool under strace.
#include "harness.h"
#include "stamp_model.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A stamped file is expected to end with the time written - 1 and an untouched one keeps written,
// so the time alone tells them apart. wait_for_finished_copy leans on this to recognise a copy
// that is done.
const time_t written = utc(1998, 3, 5, 13, 47, 59);
// The date is the day of written, so the two must change together. The blank line after the tag
// belongs to the stamp, and the line ends are CR LF like those of the files most tests here write.
const std::string tag_c = "/* +++Date last modified: 05-Mar-1998 */\r\n\r\n";
const std::string tag_text = "+++Date last modified: 05-Mar-1998\r\n\r\n";

// strace in front of the tool, with one of its calls (or of a set, "a,b") delayed or failed.
std::vector<std::string> traced(const std::string& call, const std::string& inject)
{
    // The same set of calls goes into trace= and inject=, so traced("fsync", "error=EIO:when=2")
    // yields "trace=fsync" and "inject=fsync:error=EIO:when=2". strace's own log goes to /dev/null
    // and -qq quiets its notices, because the tests compare the tool's standard error to the byte.
    // Delays are in microseconds, and without a when= part every matching call is hit.
    return {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e", "inject=" + call + ":" + inject};
}

// Sets the wrapper and leaves every other option at its default, so a wrapped run differs from a
// plain one only by what strace does to it.
run_options with_wrapper(const std::vector<std::string>& wrapper)
{
    run_options options;
    options.wrapper = wrapper;
    return options;
}

// Waits until the tool's copy stands in the scratch directory with the file's
// time already given back: it is then at the sync, just before the rename.
bool wait_for_finished_copy(const test_dir& dir, const std::string& name, time_t time)
{
    // The limit turns a run that never gets as far as its copy into a failed assertion in the
    // caller instead of a test that hangs.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct stat copy;
    while (std::chrono::steady_clock::now() < give_up) {
        // A failing lstat only means that the copy is not there yet, so it is no error. While the
        // tool is still writing, the copy carries the present time; it matches only once the old
        // time is set, which is why callers pass written - 1 and not written.
        if (lstat(dir.at("$$$/" + name).c_str(), &copy) == 0 && copy.st_mtim.tv_sec == time)
            return true;
        // The step must stay small against the injected delays of a second or more, or the window
        // in which the caller has to act would be over before it is noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The test itself plays the other run: it holds an flock on the scratch directory, first for a
// moment and then for the whole life of a run. The lock belongs to this open of the directory, so
// the tool, which opens it anew, has to compete for it.
TEST(Concurrency, ASecondRunWaitsForTheLockAndGivesUpAfterABoundedTime)
{
    test_dir dir;
    dir.write("FOO.C", "int x;\r\n", written);
    dir.add_scratch_dir();
    const int scratch = open(dir.at("$$$").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(scratch, LOCK_EX), 0);

    // Held for a moment: the run waits, then stamps.
    {
        background_run run(dir.path());
        // This gives the run time to start and reach the lock. If the machine is slower than that,
        // the check that follows still holds, since nothing can be replaced before the lock is let
        // go.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_EQ(dir.read("FOO.C"), "int x;\r\n") << "nothing replaced while another holds the lock";
        ASSERT_EQ(flock(scratch, LOCK_UN), 0);
        const run_result done = run.wait();
        EXPECT_EQ(done.status, 0) << done.err;
        EXPECT_EQ(done.err, "");
        EXPECT_EQ(dir.read("FOO.C"), tag_c + "int x;\r\n");
    }
    // Held all along: the run gives up, says why, and changes nothing.
    dir.write("BAR.C", "int y;\r\n", written);
    // FOO.C is stamped by now, so the run that is to give up needs BAR.C as fresh work; without it
    // there would be no change whose absence could be checked.
    ASSERT_EQ(flock(scratch, LOCK_EX), 0);
    const auto start = std::chrono::steady_clock::now();
    const run_result given_up = run_lmstamp(dir.path());
    // This is an upper bound with room to spare, not the tool's exact waiting time: it fails a run
    // that waits for as long as the lock is held.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
    close(scratch);
    EXPECT_EQ(given_up.status, 1);
    EXPECT_EQ(given_up.err, "Unable to lock $$$: another run is stamping here\n");
    EXPECT_EQ(dir.read("BAR.C"), "int y;\r\n");
    EXPECT_FALSE(dir.exists("$$$/BAR.C"));
}

// The delays set the order. The first run stands 1.5 s before its rename; the second starts once
// the first copy is finished and is held 2.5 s at its first write, so the first rename falls about
// a second earlier. The second must then see that FOO.C is no longer the file it began with.
TEST(Concurrency, ASecondRunNeverPutsItsCopyOverTheFirstRunsWork)
{
    // The first run is held just before its rename; the second starts meanwhile,
    // its writes held up too, so that its copy is unfinished when the first renames.
    test_dir dir;
    dir.write("FOO.C", "int x;\r\nint y;\r\n", written);
    dir.add_scratch_dir();
    background_run first(dir.path(), with_wrapper(traced("renameat,renameat2", "delay_enter=1500000")));
    ASSERT_TRUE(wait_for_finished_copy(dir, "FOO.C", written - 1));
    background_run second(dir.path(), with_wrapper(traced("write", "delay_enter=2500000:when=1")));
    const run_result one = first.wait();
    struct stat after_first;
    // The status is taken before the second run is waited for, so the mode checked below is that
    // of the file the first run put in place.
    ASSERT_EQ(stat(dir.at("FOO.C").c_str(), &after_first), 0);
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(dir.read("FOO.C"), tag_c + "int x;\r\nint y;\r\n") << "the first run's own copy, whole";
    EXPECT_EQ(after_first.st_mode & 07777, 0644u);

    const run_result two = second.wait();
    EXPECT_EQ(two.status, 1);
    EXPECT_EQ(two.err, "Unable to replace FOO.C: it changed while being stamped\n");
    EXPECT_EQ(dir.read("FOO.C"), tag_c + "int x;\r\nint y;\r\n");
    // The text and the time are still those of the first run's stamp, so the second gave way
    // without touching either.
    EXPECT_EQ(dir.mtime("FOO.C").tv_sec, written - 1);
    EXPECT_FALSE(dir.exists("$$$/FOO.C"));
}

// No call is delayed here: two hundred pairs of runs meet as chance has it. Which run wins is left
// open; what is checked is what must hold for any outcome, namely whole files, honest exit codes
// and an empty scratch directory.
TEST(Concurrency, RacingPairsOfRunsLeaveEveryFileWholeAndNeverClaimSuccessFalsely)
{
    // The three contents cover a file without a tag, one whose lines end in LF alone, and one with
    // an old tag to be replaced.
    const std::map<std::string, std::string> files = {
        {"A.C", "int a;\r\n"}, {"B.TXT", "bee\n"}, {"C.H", "/* +++Date last modified: 01-Jan-1990 */\r\n\r\nint c;\r\n"}};
    std::map<std::string, std::string> stamped;
    for (const auto& [name, bytes] : files) {
        // The text file takes the bare tag and the two C files take it inside a comment. The model
        // works out the stamped bytes from this, so they do not come from the tool under test.
        const char* format = name == "B.TXT" ? "%s%s\n\n" : "/* %s%s */\n\n";
        ASSERT_EQ(stamp_model::expected(bytes, format, "05-Mar-1998", &stamped[name]), stamp_model::verdict::stamped);
    }
    test_dir dir;
    dir.add_scratch_dir();
    int failures_reported = 0;
    for (int pair = 0; pair < 200; ++pair) {
        // Every round starts again from the unstamped bytes and the old time; otherwise the pairs
        // would soon find everything up to date and no longer race.
        for (const auto& [name, bytes] : files)
            dir.write(name, bytes, written);
        run_result results[2];
        {
            background_run a(dir.path()), b(dir.path());
            results[0] = a.wait();
            results[1] = b.wait();
        }
        // Exit code 0 must go with a silent standard error and exit code 1 with a message. A run
        // that lost the race may fail, but it may neither hide that nor die from a signal.
        for (const run_result& r : results) {
            ASSERT_EQ(r.signal, 0);
            if (r.status == 0) {
                ASSERT_EQ(r.err, "") << "pair " << pair << ": a run that says it succeeded reported a failure";
            } else {
                ASSERT_EQ(r.status, 1);
                ASSERT_NE(r.err, "") << "pair " << pair;
                ++failures_reported;
            }
        }
        for (const auto& [name, bytes] : files) {
            // Both states are allowed, because a run stamps one file at most and may also give
            // way. A mixture, a cut-off file or a doubled tag equals neither string and fails.
            const std::string now = dir.read(name);
            ASSERT_TRUE(now == bytes || now == stamped[name]) << "pair " << pair << ": " << name << " is neither";
            struct stat status;
            ASSERT_EQ(stat(dir.at(name).c_str(), &status), 0);
            ASSERT_EQ(status.st_mode & 07777, 0644u) << name;
        }
        // Six entries are the three files, the scratch directory, "." and "..".
        ASSERT_LE(dir.listing().size(), 6u) << "no copy is left in the scratch directory";
        ASSERT_TRUE(std::filesystem::is_empty(dir.at("$$$")));
    }
    // The count depends on timing and is printed, not checked; a zero here would tell that the
    // runs hardly met.
    std::printf("200 racing pairs: %d runs gave way with a report\n", failures_reported);
}

// The run is held for a second at its first fsync, when its copy is complete but not yet in place.
// A line appended to the original in that window would be lost if the rename went ahead.
TEST(OtherWriters, AWriteDuringTheRunIsKeptAndTheStampIsGivenUp)
{
    test_dir dir;
    dir.write("A.TXT", "line one\r\n", written);
    dir.add_scratch_dir();
    background_run run(dir.path(), with_wrapper(traced("fsync", "delay_enter=1000000:when=1")));
    ASSERT_TRUE(wait_for_finished_copy(dir, "A.TXT", written - 1));
    {
        // The inner block closes the stream, so the new bytes have reached the file before the run
        // goes on to its last look at it.
        std::ofstream append(dir.at("A.TXT"), std::ios::app | std::ios::binary);
        append << "EDIT\r\n";
    }
    const run_result done = run.wait();
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, "Unable to replace A.TXT: it changed while being stamped\n");
    EXPECT_EQ(dir.read("A.TXT"), "line one\r\nEDIT\r\n");
    EXPECT_FALSE(dir.exists("$$$/A.TXT"));
}

// The counterpart of the test above: here the original stays as it is and the copy is exchanged.
// After the rename the name in the scratch directory leads to another file than the one the tool
// wrote, so trusting the name would put foreign text into A.TXT.
TEST(OtherWriters, ACopySwappedInTheScratchDirectoryIsNeverPutInPlace)
{
    test_dir dir;
    dir.write("A.TXT", "mine\r\n", written);
    dir.add_scratch_dir();
    dir.write("planted", "someone else's text\r\n");
    background_run run(dir.path(), with_wrapper(traced("fsync", "delay_enter=1000000:when=1")));
    ASSERT_TRUE(wait_for_finished_copy(dir, "A.TXT", written - 1));
    // The rename swaps the directory entry in one step, so at no moment does the run find the name
    // missing.
    ASSERT_EQ(rename(dir.at("planted").c_str(), dir.at("$$$/A.TXT").c_str()), 0);
    const run_result done = run.wait();
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, "Unable to replace A.TXT: it changed while being stamped\n");
    EXPECT_EQ(dir.read("A.TXT"), "mine\r\n");
    EXPECT_EQ(dir.read("$$$/A.TXT"), "someone else's text\r\n") << "what is not its own, the run leaves alone";
}

TEST(ScratchDirectory, IsMadePrivateAndOneOfAnotherUserIsRefused)
{
    // Each row prepares the scratch directory in its own way, or not at all, and gives the exit
    // code, the message and the mode the directory must have after the run. In the refused case
    // the mode stays 0777: a directory of another user is not altered either.
    struct row {
        const char* what;
        std::function<void(const test_dir&)> prepare;
        int status;
        std::string err;
        mode_t scratch_mode;
    } rows[] = {
        {"made under umask 000", [](const test_dir&) {}, 0, "", 0700},
        {"the user's own, open to all",
         [](const test_dir& d) {
             d.mkdir("$$$");
             chmod(d.at("$$$").c_str(), 01777);
         },
         0, "", 0700},
        {"another user's",
         [](const test_dir& d) {
             d.mkdir("$$$");
             chmod(d.at("$$$").c_str(), 0777);
             // An ASSERT inside a lambda leaves only the lambda. If chown failed, the row would
             // still run and then fail on its expected results.
             ASSERT_EQ(chown(d.at("$$$").c_str(), 65534, 65534), 0);
         },
         1, "Unable to use $$$: it belongs to another user\n", 0777},
    };
    // The skip covers the whole table, so without root the two rows that need no other user do not
    // run either.
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a directory to another user needs root";
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_dir dir;
        dir.write("FOO.C", "int x;\r\n", written);
        r.prepare(dir);
        run_options options;
        // With an empty umask nothing is masked away from the mode the tool asks for, so the 0700
        // of the first row has to come from the tool itself.
        options.in_child = [] { umask(0); };
        const run_result run = run_lmstamp(dir.path(), options);
        EXPECT_EQ(run.status, r.status);
        EXPECT_EQ(run.err, r.err);
        struct stat scratch;
        ASSERT_EQ(lstat(dir.at("$$$").c_str(), &scratch), 0);
        EXPECT_EQ(scratch.st_mode & 07777, r.scratch_mode);
        EXPECT_EQ(dir.read("FOO.C"), r.status == 0 ? tag_c + "int x;\r\n" : "int x;\r\n");
    }
}

TEST(Keeping, AclEntriesAndExtendedAttributesAreKeptAndAccessIsNotWidened)
{
    test_dir dir;
    dir.write("A.C", "int a;\r\n", written);
    ASSERT_EQ(chmod(dir.at("A.C").c_str(), 0640), 0);
    // With a named user the group bits of the mode show the ACL mask. The mask joins rw- for
    // nobody with r-- for the group, so stat now gives 0660 instead of 0640. For that reason the
    // mode is read back below and compared before and after, not against a constant.
    ASSERT_EQ(std::system(("setfacl -m u:nobody:rw,g::r " + dir.at("A.C")).c_str()), 0);
    ASSERT_EQ(std::system(("setfattr -n user.note -v kept " + dir.at("A.C")).c_str()), 0);
    const std::string acl = command_output("getfacl -cp " + dir.at("A.C"));
    // Makes sure that the file system really took the entry; otherwise the later comparison could
    // pass with no ACL on either side.
    ASSERT_NE(acl.find("user:nobody:rw-"), std::string::npos) << acl;
    struct stat before;
    ASSERT_EQ(stat(dir.at("A.C").c_str(), &before), 0);

    const run_result run = run_lmstamp(dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(dir.read("A.C"), tag_c + "int a;\r\n");
    EXPECT_EQ(command_output("getfacl -cp " + dir.at("A.C")), acl);
    EXPECT_EQ(command_output("getfattr --only-values -n user.note " + dir.at("A.C")), "kept");
    struct stat after;
    ASSERT_EQ(stat(dir.at("A.C").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
}

// An ACL is stored as an extended attribute, so setfacl gives the tool something to copy, and
// strace makes every fsetxattr fail. The stamp has to be given up, since a file without its ACL
// could grant other access than before.
TEST(Keeping, AFileWhoseAttributesCannotBeCopiedIsNotReplaced)
{
    test_dir dir;
    dir.write("A.C", "int a;\r\n", written);
    ASSERT_EQ(std::system(("setfacl -m u:nobody:rw " + dir.at("A.C")).c_str()), 0);
    dir.add_scratch_dir();
    const run_result run = run_lmstamp(dir.path(), with_wrapper(traced("fsetxattr", "error=EOPNOTSUPP")));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Unable to copy the extended attributes of A.C: Operation not supported\n");
    EXPECT_EQ(dir.read("A.C"), "int a;\r\n");
    EXPECT_FALSE(dir.exists("$$$/A.C"));
}

// The tool runs as an unprivileged user in a directory that user may write. It could rename its
// copy over root's files, but the copy would belong to the wrong owner. Such files are reported
// and skipped with exit code 0, and the walk still reaches the one file the user owns.
TEST(Keeping, AFileWhoseOwnerCannotBeKeptIsReportedLeftAloneAndTheWalkGoesOn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "files of another user need root to make";
    const shared_copy tool;
    test_dir dir;
    // The modes are one that nobody may not write, one that everybody may write, and one with the
    // set-user-ID and set-group-ID bits. That a file is writable must not be taken as leave to
    // change its owner.
    const std::map<std::string, mode_t> roots = {{"A.C", 0644}, {"B.C", 0666}, {"C.C", 06755}};
    for (const auto& [name, mode] : roots) {
        dir.write(name, "int x;\r\n", written);
        ASSERT_EQ(chmod(dir.at(name).c_str(), mode), 0);
    }
    dir.write("MINE.TXT", "read-only, but nobody's own\r\n", written);
    ASSERT_EQ(chown(dir.at("MINE.TXT").c_str(), 65534, 65534), 0);
    // Replacing a file needs write permission on its directory and not on the file, so mode 0444
    // does not stop the stamp, and the new file must carry that mode again.
    ASSERT_EQ(chmod(dir.at("MINE.TXT").c_str(), 0444), 0);
    run_options options = unprivileged(tool, dir.path());
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);  // nobody may write the directory

    // One file per run: runs until nothing is left that can be stamped.
    std::string reports;
    // The directory's order decides what a run meets before it stamps MINE.TXT and ends. If
    // MINE.TXT comes first, the first run reports nothing and a later one passes it as up to date
    // and reaches the others; hence the reports are gathered over all runs.
    for (int i = 0; i < 3; ++i) {
        const run_result run = run_lmstamp(dir.path(), options);
        ASSERT_EQ(run.status, 0) << run.err;
        reports += run.err;
    }
    for (const auto& [name, mode] : roots) {
        SCOPED_TRACE(name);
        EXPECT_NE(reports.find("Unable to replace " + name + ": its owner cannot be kept\n"), std::string::npos) << reports;
        struct stat after;
        ASSERT_EQ(stat(dir.at(name).c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, 0u);
        EXPECT_EQ(after.st_mode & 07777, mode);
        EXPECT_EQ(dir.read(name), "int x;\r\n");
    }
    EXPECT_EQ(dir.read("MINE.TXT"), tag_text + "read-only, but nobody's own\r\n") << "stamped, as sed -i would";
    struct stat mine;
    ASSERT_EQ(stat(dir.at("MINE.TXT").c_str(), &mine), 0);
    EXPECT_EQ(mine.st_mode & 07777, 0444u);
    EXPECT_EQ(mine.st_uid, 65534u);
}

// Renaming a copy over A.TXT would leave other-name with the old text and split the two. The link
// count of 2 is what the message gives as the reason, and the exit code stays 0.
TEST(Keeping, AFileWithOtherNamesIsReportedLeftWholeAndTheWalkGoesOn)
{
    test_dir dir;
    dir.write("A.TXT", "shared text\r\n", written);
    ASSERT_EQ(link(dir.at("A.TXT").c_str(), dir.at("other-name").c_str()), 0);
    dir.write("B.TXT", "alone\r\n", written);
    dir.add_scratch_dir();
    std::string reports;
    // Two runs are needed because B.TXT may be listed first: the first run then ends with its
    // stamp, and only the second comes to A.TXT.
    for (int i = 0; i < 2; ++i) {
        const run_result run = run_lmstamp(dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        reports += run.err;
    }
    EXPECT_NE(reports.find("Unable to replace A.TXT: it has 2 names\n"), std::string::npos) << reports;
    EXPECT_EQ(dir.read("B.TXT"), tag_text + "alone\r\n");
    struct stat a, other;
    ASSERT_EQ(stat(dir.at("A.TXT").c_str(), &a), 0);
    ASSERT_EQ(stat(dir.at("other-name").c_str(), &other), 0);
    EXPECT_EQ(a.st_ino, other.st_ino) << "the names still share one file";
    EXPECT_EQ(dir.read("A.TXT"), "shared text\r\n");
}

TEST(Dates, YearsFarFromNowArePrintedWholeAndKeptInTheFilesTime)
{
    if (!std::filesystem::is_directory("/dev/shm"))
        GTEST_SKIP() << "needs a tmpfs, which keeps such times";
    // Each time is one second past midnight UTC on the first of January. The stamp sets it back by
    // one second, to midnight exactly, so the date stays the same and the second run finds the
    // file up to date. The year 65536 would turn into 0 if it were held in 16 bits.
    struct row {
        time_t mtime;
        std::string datebuf, year;
    } rows[] = {
        {2146819420801LL, "01-Jan-70000", "70000"},
        {2005949145601LL, "01-Jan-65536", "65536"},
        {253402300801LL, "01-Jan-10000", "10000"},
        {-62198755199LL, "01-Jan--0001", "-1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.datebuf);
        test_dir dir("/dev/shm");
        dir.write("OLD.TXT", "text\r\n", r.mtime);
        dir.add_scratch_dir();
        const run_result run = run_lmstamp(dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("ff_day=1, ff_mo=1, ff_yr=" + r.year + "\ndatebuf=" + r.datebuf + "\n"), std::string::npos)
            << run.out;
        EXPECT_EQ(dir.read("OLD.TXT"), "+++Date last modified: " + r.datebuf + "\r\n\r\ntext\r\n");
        EXPECT_EQ(dir.mtime("OLD.TXT").tv_sec, r.mtime - 1);
        const run_result again = run_lmstamp(dir.path());
        EXPECT_NE(again.out.find("OLD.TXT      : Up to date\n"), std::string::npos) << again.out;
    }
}

// The failure shows only in the exit code and the message; the stamp is kept, since the file
// itself was written in full.
TEST(Reports, AFailedWriteToStandardOutputIsReportedAndTheStampStays)
{
    struct row {
        const char* what;
        std::function<void()> in_child;
        std::string reason;
    } rows[] = {
        {"full device", [] { dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO); }, "No space left on device"},
        {"closed", [] { close(STDOUT_FILENO); }, "Bad file descriptor"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_dir dir;
        dir.write("FOO.C", "int x;\r\n", written);
        dir.add_scratch_dir();
        run_options options;
        options.in_child = r.in_child;
        const run_result run = run_lmstamp(dir.path(), options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "lmstamp: write error: " + r.reason + "\n");
        // With standard output closed, descriptor 1 is the lowest free number and the next file
        // opened may get it. Comparing every byte shows that no progress text ended up in the
        // stamped file.
        EXPECT_EQ(dir.read("FOO.C"), tag_c + "int x;\r\n") << "stamped whole, with no progress text in it";
    }
}

TEST(Reports, AFailedDirectorySyncAfterTheRenameSaysTheFileIsStamped)
{
    test_dir dir;
    dir.write("FOO.C", "int x;\r\n", written);
    dir.add_scratch_dir();
    // The first fsync is the copy's, as the tests that delay it rely on; the second is the
    // directory's, after the rename. Adding another fsync before it would make this test fail a
    // different call.
    const run_result run = run_lmstamp(dir.path(), with_wrapper(traced("fsync", "error=EIO:when=2")));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "FOO.C is stamped, but the directory could not be synced: Input/output error\n");
    EXPECT_EQ(dir.read("FOO.C"), tag_c + "int x;\r\n");
}

TEST(Reports, AFailedLookAtTheNameStopsTheStamp)
{
    // The calls of a clean run tell which status call looks at the name itself.
    test_dir dir, logs;
    // Puts the file back to its unstamped bytes and time, so that the second run makes the same
    // calls in the same order as the first and the counted number still fits. The scratch
    // directory is made only once.
    auto prepare = [&] {
        dir.write("FOO.C", "int x;\r\n", written);
        if (!dir.exists("$$$"))
            dir.add_scratch_dir();
    };
    prepare();
    ASSERT_EQ(run_lmstamp(dir.path(), with_wrapper({"strace", "-qq", "-o", logs.at("log"), "-e", "trace=newfstatat"}))
                  .status,
              0);
    std::ifstream log(logs.at("log"));
    int call = 0, look = 0;
    // Each line of the log is one newfstatat call, so the line number is the number that when=
    // counts. If the third line is the first to name FOO.C without following links, look becomes 3
    // and the second run fails exactly that call.
    for (std::string line; std::getline(log, line) && look == 0;) {
        ++call;
        if (line.find("\"FOO.C\"") != std::string::npos && line.find("AT_SYMLINK_NOFOLLOW") != std::string::npos)
            look = call;
    }
    // A zero would mean that no such call was logged, and the injection below would then have
    // nothing to aim at.
    ASSERT_GT(look, 0);
    prepare();
    const run_result run =
        run_lmstamp(dir.path(), with_wrapper(traced("newfstatat", "error=EIO:when=" + std::to_string(look))));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Unable to replace FOO.C: Input/output error\n");
    EXPECT_EQ(dir.read("FOO.C"), "int x;\r\n");
}

// Standard signals with a default action of ending the process must leave no unfinished copy
// behind and must still be seen by the parent as the cause of death, not as an ordinary exit code.
TEST(Signals, AnInterruptDuringTheCopyRemovesItAndEndsAsTheSignalWould)
{
    std::string big = "# +++Date last modified: 01-Jan-1990\r\n\r\n";
    // At least 40 MiB, that is 41943040 bytes, keep the copy going long enough for the signal to
    // arrive in the middle of it.
    while (big.size() < (40u << 20))
        big += "a line of a large makefile, long enough to take a while\r\n";
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        test_dir dir;
        dir.write("BIG.MAK", big, written);
        dir.add_scratch_dir();
        background_run run(dir.path());
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The loop spins without a pause so that the signal is sent as soon as the copy appears; a
        // sleep here could let the copy be finished and renamed first.
        while (!dir.exists("$$$/BIG.MAK") && std::chrono::steady_clock::now() < give_up) {
        }
        ASSERT_TRUE(dir.exists("$$$/BIG.MAK"));
        kill(run.pid(), signal_number);
        const run_result done = run.wait();
        EXPECT_EQ(done.signal, signal_number);
        EXPECT_FALSE(dir.exists("$$$/BIG.MAK")) << "the unfinished copy is removed";
        EXPECT_EQ(dir.read("BIG.MAK"), big);
    }
}

}  // namespace
