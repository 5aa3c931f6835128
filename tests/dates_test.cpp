// Tags that survive a copy, line ends kept as the file has them, and a byte-order
// mark kept first: from outside, bytes and times compared exactly.
#include "harness.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the tool on small directories and compares its exit status, output, file bytes and
// last-write times with expected values. A test writes files through test_dir, calls run_lmstamp
// directly for a run without arguments or lmstamp for one with them, then reads the files back.
// Two tests share a collection that is stamped first and then has its times overwritten, so that
// the tags alone still hold the days. Snapshots from files_and_times show what a run changed or
// left alone.
const time_t written = utc(1998, 3, 5, 13, 47, 59);
// Names the day of written, in the form a .C file carries. The two must change together, along
// with the 05-Mar-1998 texts typed out in the byte-order mark test.
const std::string tag_c = "/* +++Date last modified: 05-Mar-1998 */";

run_result lmstamp(const std::string& dir, std::vector<std::string> args)
{
    run_options options;
    options.args = std::move(args);
    return run_lmstamp(dir, options);
}

// Every regular file under a directory with its bytes and last-write time.
std::map<std::string, std::string> files_and_times(const std::string& root)
{
    std::map<std::string, std::string> state;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // Paths with a part that starts with $$$ are left out, so a scratch directory never counts
        // as a difference between two snapshots.
        if (!entry.is_regular_file() || entry.path().string().find("/$$$") != std::string::npos)
            continue;
        struct stat s;
        stat(entry.path().c_str(), &s);
        std::ifstream file(entry.path(), std::ios::binary);
        // The value is seconds, a dot, nanoseconds, a space, then the raw bytes. The time part
        // holds no space itself, so the first space marks where the bytes begin, even if they
        // contain spaces too.
        state[entry.path()] = std::to_string(s.st_mtim.tv_sec) + "." + std::to_string(s.st_mtim.tv_nsec) + " " +
                              std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }
    return state;
}

// Every time set to now, as a clone or a plain copy leaves them.
void touch_all(const std::string& root)
{
    // A null times pointer makes utimensat set access and modification time to the current moment.
    // The bytes stay as they are, so the tags survive.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            utimensat(AT_FDCWD, entry.path().c_str(), nullptr, 0);
}

// A collection stamped on three different days, in two directories.
void stamped_collection(const test_dir& dir)
{
    dir.mkdir("src");
    dir.write("src/MAIN.C", "int main;\r\n", utc(1994, 6, 14, 9, 0, 0));
    dir.write("src/UTIL.H", "int util;\r\n", utc(2001, 12, 31, 23, 59, 58));
    dir.write("README.TXT", "read me\r\n", utc(1989, 1, 2, 0, 0, 1));
    // A name without an extension gets no tag, which is why the tests count three files although
    // four are written.
    dir.write("notes", "no kind\n", utc(1989, 1, 2));
    // A failed ASSERT returns from this helper only; the calling test would still run on.
    ASSERT_EQ(lmstamp(dir.path(), {"-a", "-r"}).status, 0);
}

// The order matters: the stamped bytes are recorded before the touch, both checks run on the
// touched times, and only then are the times restored. MAIN.C, for example, is written at 09:00 on
// 14 June 1994, gets the present time, and ends at 12:00 on its tag's day: the day comes back, the
// hour does not.
TEST(RestoreTimes, AfterACloneTheTagsGiveTheTimesBackAndEverythingIsUpToDate)
{
    test_dir dir;
    stamped_collection(dir);
    const auto stamped = files_and_times(dir.path());
    touch_all(dir.path());

    const run_result plain_check = lmstamp(dir.path(), {"-c", "-r"});
    EXPECT_EQ(plain_check.status, 1) << "with the copy's times, every tag looks stale";
    // Taken just before the dry run, so the comparison after it covers that run alone.
    const auto copied = files_and_times(dir.path());
    const run_result dry = lmstamp(dir.path(), {"-r", "--restore-times", "--check"});
    EXPECT_EQ(dry.status, 1);
    EXPECT_EQ(dry.err, "lmstamp: 3 times to set, 0 up to date, 0 without a tag, 0 failed\n");
    EXPECT_NE(dry.out.find("src/MAIN.C: time would be set to 14-Jun-1994\n"), std::string::npos) << dry.out;
    EXPECT_EQ(files_and_times(dir.path()), copied) << "a check sets nothing";

    const run_result restored = lmstamp(dir.path(), {"-r", "--restore-times"});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_NE(restored.out.find("README.TXT: time set to 02-Jan-1989\n"), std::string::npos) << restored.out;
    EXPECT_NE(restored.out.find("src/UTIL.H: time set to 31-Dec-2001\n"), std::string::npos) << restored.out;
    EXPECT_EQ(dir.mtime("src/MAIN.C").tv_sec, utc(1994, 6, 14, 12, 0, 0)) << "noon UTC of the tag's day";

    // A run without arguments must agree as well: noon on 2 January 1989 falls on the day in
    // README.TXT's tag, so nothing is saved.
    const run_result classic = run_lmstamp(dir.path());
    EXPECT_EQ(classic.status, 0);
    EXPECT_NE(classic.out.find("README.TXT   : Up to date\n"), std::string::npos) << classic.out;
    EXPECT_EQ(classic.out.find("Saving"), std::string::npos);
    const run_result check = lmstamp(dir.path(), {"-c", "-r"});
    EXPECT_EQ(check.status, 0) << check.out;
    // Drops the time in front of the first space. Times cannot be compared here, because restoring
    // gives noon rather than the hours the files were written at.
    auto bytes = [](const std::string& record) { return record.substr(record.find(' ')); };
    const auto now = files_and_times(dir.path());
    for (const auto& [path, before] : stamped)
        EXPECT_EQ(bytes(now.at(path)), bytes(before)) << path << ": the bytes are as they were";
    // A second restore finds the days already right, so it prints no line per file and counts all
    // three as up to date.
    const run_result again = lmstamp(dir.path(), {"-r", "-t"});
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "lmstamp: 0 times set, 3 up to date, 0 without a tag, 0 failed\n");
}

TEST(RestoreTimes, AFileWithoutAWellFormedTagIsLeftAlone)
{
    // Impossible dates, other styles and other text are no tag to take a day from.
    const std::vector<std::string> lines = {
        "/* +++Date last modified: 31-Feb-1998 */", "/* +++Date last modified: 05-Foo-1998 */",
        "/* +++Date last modified: 29-Feb-1900 */", "/* +++Date last modified: 00-Jan-1998 */",
        "/* +++Date last modified: 5-Mar-1998 */",  "/* +++Date last modified: 05-mar-1998 */",
        "// +++Date last modified: 05-Mar-1998",    "/* +++Date last modified: 05-Mar-1998 */ int x;",
        "int x; /* +++Date last modified: 05-Mar-1998 */", "",
    };
    // Each text becomes the first line of its own FOO.C in a fresh directory, which keeps the
    // count at one file. The empty text gives a file that begins with a blank line. Lacking a tag
    // is counted but is no failure, so the status stays 0.
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        test_dir dir;
        dir.write("FOO.C", line + "\r\nint x;\r\n", written);
        const auto before = files_and_times(dir.path());
        const run_result run = lmstamp(dir.path(), {"--restore-times"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "lmstamp: 0 times set, 0 up to date, 1 without a tag, 0 failed\n");
        EXPECT_EQ(files_and_times(dir.path()), before);
    }
    // A leap day that exists is a date like any other.
    test_dir leap;
    // 2000 divides by 400 and so has a 29 February; 1900, in the list above, divides by 100 but
    // not by 400 and has none.
    leap.write("FOO.C", "/* +++Date last modified: 29-Feb-2000 */\r\n", written);
    const run_result run = lmstamp(leap.path(), {"-t"});
    EXPECT_EQ(run.out, "FOO.C: time set to 29-Feb-2000\n");
    EXPECT_EQ(leap.mtime("FOO.C").tv_sec, utc(2000, 2, 29, 12, 0, 0));
}

TEST(RestoreTimes, ALinkIsNotFollowedToSetATime)
{
    test_dir dir;
    // The tag's day in 1990 differs from the file's own time in 1998. A run that followed the link
    // would move REAL.TXT to 1990, and the last check would catch it.
    dir.write("REAL.TXT", "+++Date last modified: 01-Jan-1990\r\n", written);
    ASSERT_EQ(symlink("REAL.TXT", dir.at("LINK.NFO").c_str()), 0);
    const run_result run = lmstamp(dir.path(), {"-t", "LINK.NFO"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "lmstamp: cannot set the time of 'LINK.NFO': it is a symbolic link\n"
                       "lmstamp: 0 times set, 0 up to date, 0 without a tag, 1 failed\n");
    EXPECT_EQ(dir.mtime("REAL.TXT").tv_sec, written);
}

// After the touch the tags name days in 1989, 1994 and 2001 while the files carry the present
// time. A plain check of the same state gives status 1 in the restore test; with --any-date it
// gives 0.
TEST(AnyDate, ACheckAsksOnlyThatEveryFileCarriesItsTag)
{
    test_dir dir;
    stamped_collection(dir);
    touch_all(dir.path());
    const run_result run = lmstamp(dir.path(), {"--check", "--any-date", "-r"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.err, "lmstamp: 0 not up to date, 3 up to date, 0 failed\n");
    dir.write("src/NEW.C", "int fresh;\r\n");
    const run_result missing = lmstamp(dir.path(), {"-c", "--any-date", "-r"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("src/NEW.C: not up to date ("), std::string::npos) << missing.out;
    dir.write("src/BAD.H", "/* +++Date last modified: 31-Feb-1998 */\r\n");
    // BAD.H is named by itself because NEW.C is still there without a tag and would give status 1
    // on its own.
    const run_result bad = lmstamp(dir.path(), {"-c", "--any-date", "src/BAD.H"});
    EXPECT_EQ(bad.status, 1) << "an impossible date is no tag";
}

TEST(KeepLineEnds, OnlyTheTagLinesAreNewAndTheyEndAsTheFirstLineDoes)
{
    // Each row pairs a file's bytes with its bytes after the stamp. Only the first line end
    // decides how the tag and the blank line after it end: LF first gives LF, even with CR LF or a
    // lone CR further down. With no line end to go by, as in the empty file, CR LF is used. An old
    // tag is replaced without adding a second blank line.
    struct row {
        const char* what;
        std::string bytes;
        std::string stamped;
    } rows[] = {
        {"LF only", "int x;\nint y;\n", tag_c + "\n\nint x;\nint y;\n"},
        {"CR LF", "int x;\r\nint y;\r\n", tag_c + "\r\n\r\nint x;\r\nint y;\r\n"},
        {"mixed, first line LF", "int x;\nint y;\r\nz\r", tag_c + "\n\nint x;\nint y;\r\nz\r"},
        {"mixed, first line CR LF", "int x;\r\nint y;\nz", tag_c + "\r\n\r\nint x;\r\nint y;\nz"},
        {"no line end", "int x;", tag_c + "\r\n\r\nint x;"},
        {"old tag, LF", "/* +++Date last modified: 01-Jan-1990 */\n\nint x;\n", tag_c + "\n\nint x;\n"},
        {"old tag, CR LF, Ctrl-Z tail", "/* +++Date last modified: 01-Jan-1990 */\r\n\r\nx\n\x1A\n",
         tag_c + "\r\n\r\nx\n\x1A\n"},
        {"empty", "", tag_c + "\r\n\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_dir dir;
        dir.write("FOO.C", r.bytes, written);
        const run_result run = lmstamp(dir.path(), {"-k", "-a"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(dir.read("FOO.C"), r.stamped);
        // A time of 13:47:59 becomes 13:47:58. The day is unchanged, so the tag still matches in
        // the check that follows.
        EXPECT_EQ(dir.mtime("FOO.C").tv_sec, written - 1);
        const run_result again = lmstamp(dir.path(), {"-c", "-k"});
        EXPECT_EQ(again.status, 0) << "up to date after its stamp: " << again.out;
    }
}

TEST(ByteOrderMark, StaysFirstWithTheTagAfterItAndIsUpToDateNextTime)
{
    const std::string mark = "\xEF\xBB\xBF";
    test_dir dir;
    dir.write("BOM.C", mark + "int x;\r\n", written);
    // The expected output names $$$/BOM.C as the temporary file, so the scratch directory is made
    // before the run.
    dir.add_scratch_dir();
    const run_result classic = run_lmstamp(dir.path());
    EXPECT_EQ(classic.status, 0);
    // The pos=3 in this text equals the three bytes of the mark, and the line shown is int x;
    // without them.
    EXPECT_EQ(classic.out, expected_walk(dir, {{"BOM.C", check_head("BOM.C", "int x;\n", 5, 3, 1998, "05-Mar-1998") +
                                                             "BOM.C        : Not up to date\n"
                                                             "+++Date last modified:  not found in int x;\n\n"
                                                             "pos=3\nTemporary file name=$$$/BOM.C\n"
                                                             "BOM.C        > Saving date tag\n"}},
                                       "BOM.C"))
        << "the line is read, and shown, after the mark";
    EXPECT_EQ(dir.read("BOM.C"), mark + tag_c + "\r\n\r\nint x;\r\n");
    const run_result again = run_lmstamp(dir.path());
    EXPECT_NE(again.out.find("Read " + tag_c + "\n"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("BOM.C        : Up to date\n"), std::string::npos) << again.out;

    // These runs do not ask to keep line ends, so the LF ends of OLD.TXT come out as CR LF.
    // ONLY.TXT holds nothing but the mark and still gets a tag and a blank line after it.
    test_dir all;
    all.write("OLD.TXT", mark + "+++Date last modified: 01-Jan-1990\n\ntext\n", written);
    all.write("ONLY.TXT", mark, written);
    const run_result run = lmstamp(all.path(), {"-a"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(all.read("OLD.TXT"), mark + "+++Date last modified: 05-Mar-1998\r\n\r\ntext\r\n");
    EXPECT_EQ(all.read("ONLY.TXT"), mark + "+++Date last modified: 05-Mar-1998\r\n\r\n");
    EXPECT_EQ(lmstamp(all.path(), {"-c"}).status, 0);
    // Up to date here means the same day: the files were written in the afternoon, not at noon,
    // yet no time is to be set.
    const run_result kept = lmstamp(all.path(), {"-t", "-c"});
    EXPECT_EQ(kept.err, "lmstamp: 0 times to set, 2 up to date, 0 without a tag, 0 failed\n");
}

}  // namespace
