// The rewrite of a file that needs a tag, seen from outside: the new bytes, the
// restored last-write time, the mode, and what a failure leaves behind.
#include "harness.h"

#include <cctype>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The second is odd on purpose: a rewrite stores 13:47:58, so a time that still ends in 59 shows
// that the file was not rewritten.
const time_t march_5_1998 = utc(1998, 3, 5, 13, 47, 59);
// The second line end is the empty line that follows the tag in a C file. It belongs to the stamp,
// which is why the cases below drop one empty line of the old text instead of ending up with two.
const std::string tag_c = "/* +++Date last modified: 05-Mar-1998 */\r\n\r\n";
const std::string old_c = "/* +++Date last modified: 01-Jan-1990 */";
const std::string head_text = "+++Date last modified: ";

std::string rewrite_lines(const std::string& name, long pos)
{
    // These lines are printed in the order of the work: the offset where copying starts, the
    // scratch path, then the notice of saving. A run that fails to open the scratch file stops
    // before the third line, so that test spells out the first two itself.
    return "pos=" + std::to_string(pos) + "\nTemporary file name=$$$/" + name + "\n" + col(name) + " > Saving date tag\n";
}

// The whole output for a file of 5 March 1998 that gets a tag, up to the end of the run.
std::string stamping_block(const std::string& name, const std::string& first_line, bool tag_present, long pos)
{
    // The date is fixed, so this fits only files last modified on 5 March 1998. In the branch
    // without a tag, first_line usually brings its own newline and the one added here makes a
    // blank line: "int x;\n" gives "not found in int x;", an empty line, then "pos=0". A first
    // line cut at 80 characters or ended by Ctrl-Z has no newline, and the blank line is then
    // absent.
    return check_head(name, first_line, 5, 3, 1998, "05-Mar-1998") + col(name) + " : Not up to date\n" +
           (tag_present ? "Found tag\n" : head_text + " not found in " + first_line + "\n") + rewrite_lines(name, pos);
}

struct stamp_case {
    const char* what;
    std::string name;
    std::string bytes;
    // CR LF arrives here as a single newline, at most 80 characters are taken, and a Ctrl-Z ends
    // the text. A line that fills the 80 characters or has no line end therefore carries no
    // newline.
    std::string first_line;  // as read
    bool tag_present;
    // Byte offset in the old file just past the old tag and its line end, or 0 when there is no
    // tag. The 40 characters of old_c plus CR LF give 42; with a bare end of file it is 40. An
    // empty line dropped after the tag is not counted.
    long pos;
    std::string stamped;
};

std::vector<stamp_case> stamp_cases()
{
    // The part up to the space after the date has 38 characters, and 42 more make exactly 80, the
    // longest first line that is read. It starts like a tag but goes on with other text, so it
    // counts as ordinary content: pos stays 0 and the whole line is kept below the new tag.
    const std::string x80 = "/* +++Date last modified: 01-Jan-1990 " + std::string(42, '=');
    // Here only spaces stand between the date and the closing mark, so it is still a tag although
    // the mark lies beyond the 80 characters read. The line has 37 + 80 + 2 = 119 characters, and
    // with CR LF pos is 121: the unread rest of the line has to be skipped as well, or it would be
    // left in the stamped file.
    const std::string padded = "/* +++Date last modified: 01-Jan-1990" + std::string(80, ' ') + "*/";
    // One empty line at the start of the remaining text is dropped, but a second one stays. Bare
    // LF becomes CR LF up to the first Ctrl-Z; from there on the bytes are copied unchanged. In
    // the case with NUL bytes, the LF after \xFF gains a CR and the one after \x1A does not, so 17
    // bytes become 18. Those strings are built with an explicit length because a NUL would
    // otherwise end them early.
    return {
        {"text first line", "FOO.C", "int x;\r\nint y;\r\n", "int x;\n", false, 0, tag_c + "int x;\r\nint y;\r\n"},
        {"blank first line", "FOO.C", "\r\nint x;\r\n", "\n", false, 0, tag_c + "int x;\r\n"},
        {"only a blank line", "FOO.C", "\r\n", "\n", false, 0, tag_c},
        {"old tag, empty line", "FOO.C", old_c + "\r\n\r\nint x;\r\n", old_c + "\n", true, 42, tag_c + "int x;\r\n"},
        {"old tag, two empty lines", "FOO.C", old_c + "\r\n\r\n\r\nx\r\n", old_c + "\n", true, 42, tag_c + "\r\nx\r\n"},
        {"old tag, text", "FOO.C", old_c + "\r\nint x;\r\n", old_c + "\n", true, 42, tag_c + "int x;\r\n"},
        {"old tag alone", "FOO.C", old_c + "\r\n", old_c + "\n", true, 42, tag_c},
        {"old tag without line end", "FOO.C", old_c, old_c, true, 40, tag_c},
        {"tag of another style", "FOO.C", "// +++Date last modified: 05-Mar-1998\r\n\r\nx\r\n",
         "// +++Date last modified: 05-Mar-1998\n", true, 39, tag_c + "x\r\n"},
        {"kind with no empty line after its tag", "LIST.NDX", "| +++Date last modified: 01-Jan-1990\r\n\r\nA.C  x\r\n",
         "| +++Date last modified: 01-Jan-1990\n", true, 38, "| +++Date last modified: 05-Mar-1998\r\nA.C  x\r\n"},
        {"one character last line", "FOO.C", old_c + "\r\nx", old_c + "\n", true, 42, tag_c + "x"},
        {"old tag longer than 80", "FOO.C", padded + "\r\n\r\nint x;\r\n", padded.substr(0, 80), true, 121,
         tag_c + "int x;\r\n"},
        {"tag text and more, longer than 80", "FOO.C", x80 + std::string(18, '=') + " */\r\nint x;\r\n", x80, false, 0,
         tag_c + x80 + std::string(18, '=') + " */\r\nint x;\r\n"},
        {"tag text and more, exactly 80", "FOO.C", x80 + "\r\nint x;\r\n", x80, false, 0, tag_c + x80 + "\r\nint x;\r\n"},
        {"long lines elsewhere", "FOO.C", "int x;\r\n" + std::string(200, 'a') + "\r\n" + std::string(100, 'b'), "int x;\n",
         false, 0, tag_c + "int x;\r\n" + std::string(200, 'a') + "\r\n" + std::string(100, 'b')},
        {"LF line ends", "FOO.C", "int x;\nint y;\n", "int x;\n", false, 0, tag_c + "int x;\r\nint y;\r\n"},
        {"LF, blank first line, no last line end", "FOO.C", "\na\nb", "\n", false, 0, tag_c + "a\r\nb"},
        {"NUL, lone CR, high bytes, Ctrl-Z tail", "FOO.C",
         old_c + "\r\n\r\n" + std::string("A\0B\r\nC\rD\r\n\xE4\xFF\n\x1A\n\0\0", 17), old_c + "\n", true, 42,
         tag_c + std::string("A\0B\r\nC\rD\r\n\xE4\xFF\r\n\x1A\n\0\0", 18)},
        {"old tag ending at a Ctrl-Z", "FOO.C", old_c + std::string("\x1A\n\0pad", 6), old_c, true, 40,
         tag_c + std::string("\x1A\n\0pad", 6)},
        {"text ending at a Ctrl-Z", "NOTE.TXT", "abc\x1A\x1A", "abc", false, 0,
         "+++Date last modified: 05-Mar-1998\r\n\r\nabc\x1A\x1A"},
    };
}

TEST(Rewrite, StampsTheFileKeepingEveryByteAndItsTime)
{
    for (const stamp_case& c : stamp_cases()) {
        SCOPED_TRACE(c.what);
        test_dir dir;
        dir.write(c.name, c.bytes, march_5_1998, 950000000);
        dir.add_scratch_dir();
        const run_result run = run_lmstamp(dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, expected_walk(dir, {{c.name, stamping_block(c.name, c.first_line, c.tag_present, c.pos)}}, c.name));
        EXPECT_EQ(dir.read(c.name), c.stamped);
        EXPECT_EQ(dir.mtime(c.name).tv_sec, march_5_1998 - 1) << "rounded down to even seconds";
        EXPECT_EQ(dir.mtime(c.name).tv_nsec, 0);
        EXPECT_FALSE(dir.exists("$$$/" + c.name));

        // Stamping must settle in one run. The restored time is one second earlier but on the same
        // day, so the second run finds the date in the tag equal to the file's and leaves the
        // bytes alone.
        const run_result again = run_lmstamp(dir.path());
        EXPECT_EQ(again.status, 0);
        EXPECT_NE(again.out.find(col(c.name) + " : Up to date\n"), std::string::npos) << again.out;
        EXPECT_EQ(dir.read(c.name), c.stamped);
    }
}

TEST(Rewrite, TimesThePackedFormCannotHoldComeBackAsTheyWere)
{
    struct row {
        time_t mtime;
        std::string datebuf;
        int day, month, year;
    } rows[] = {{utc(1975, 6, 1, 10, 0, 3), "01-Jun-1975", 1, 6, 1975},
                {utc(1969, 7, 20, 20, 17, 41), "20-Jul-1969", 20, 7, 1969},
                {utc(2110, 1, 1, 0, 0, 1), "01-Jan-2110", 1, 1, 2110}};
    // The years lie on both sides of 1980 to 2107, the span of a DOS packed date, so the time
    // cannot make the round trip through that form.
    for (const row& r : rows) {
        SCOPED_TRACE(r.datebuf);
        test_dir dir;
        dir.write("OLD.TXT", "old text\r\n", r.mtime);
        dir.add_scratch_dir();
        const run_result run = run_lmstamp(dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(dir.read("OLD.TXT"), "+++Date last modified: " + r.datebuf + "\r\n\r\nold text\r\n");
        // Rounding goes down before 1970 too. The 1969 time is a negative odd number, and cutting
        // it towards zero would give 20:17:42 instead of the expected 20:17:40.
        EXPECT_EQ(dir.mtime("OLD.TXT").tv_sec, r.mtime - 1);
        const run_result again = run_lmstamp(dir.path());
        EXPECT_NE(again.out.find("OLD.TXT      : Up to date\n"), std::string::npos) << again.out;
    }
}

TEST(Rewrite, KeepsThePermissionBitsAndTheOwner)
{
    // 0444 is among the modes because a target without write permission must still be replaced. No
    // scratch directory is prepared in this test, so the run has to succeed without finding one.
    for (mode_t mode : {0640, 0600, 0444, 0755, 0604}) {
        SCOPED_TRACE(mode);
        test_dir dir;
        dir.write("FOO.C", "x\r\n", march_5_1998);
        ASSERT_EQ(chmod(dir.at("FOO.C").c_str(), mode), 0);
        // Giving a file to another user needs privilege, so ownership is checked only when the
        // tests run as root. The ids differ from root's own, which makes a copy left with its
        // creator's ids show up.
        const bool root = geteuid() == 0;
        if (root) {
            ASSERT_EQ(chown(dir.at("FOO.C").c_str(), 1234, 5678), 0);
        }
        const run_result run = run_lmstamp(dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        struct stat after;
        ASSERT_EQ(stat(dir.at("FOO.C").c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, mode);
        if (root) {
            EXPECT_EQ(after.st_uid, 1234u);
            EXPECT_EQ(after.st_gid, 5678u);
        }
        EXPECT_EQ(dir.read("FOO.C"), tag_c + "x\r\n");
    }
}

TEST(Rewrite, AStaleScratchFileIsReplaced)
{
    test_dir dir;
    dir.write("FOO.C", "int x;\r\n", march_5_1998);
    dir.add_scratch_dir();
    // The stale file is far longer than the new text, so reusing it without truncation would leave
    // a tail of j's in the result. Its mode is set to 0666 so that it differs from the target's
    // and would be noticed if it were carried over.
    dir.write("$$$/FOO.C", std::string(100000, 'j'));
    ASSERT_EQ(chmod(dir.at("$$$/FOO.C").c_str(), 0666), 0);
    const run_result run = run_lmstamp(dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(dir.read("FOO.C"), tag_c + "int x;\r\n");
    struct stat after;
    ASSERT_EQ(stat(dir.at("FOO.C").c_str(), &after), 0);
    // The test sets no mode on FOO.C, so 0644 is what dir.write gave it.
    EXPECT_EQ(after.st_mode & 07777, 0644u) << "the target's mode, not the stale file's";
    EXPECT_FALSE(dir.exists("$$$/FOO.C"));
}

TEST(Rewrite, AScratchPlaceThatCannotHoldTheCopyStopsTheRunAndLeavesTheTarget)
{
    test_dir outside;
    struct row {
        const char* what;
        std::function<void(const test_dir&)> prepare;
        std::string reason;
    } rows[] = {
        {"scratch is a file", [](const test_dir& d) { d.write("$$$", "not a directory"); }, "Not a directory"},
        {"a directory in the copy's place",
         [](const test_dir& d) {
             d.mkdir("$$$");
             d.mkdir("$$$/FOO.C");
         },
         "Is a directory"},
        {"scratch is a link out of here",
         [&](const test_dir& d) { ASSERT_EQ(symlink(outside.path().c_str(), d.at("$$$").c_str()), 0); },
         "Not a directory"},  // not followed, a link is no directory
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_dir dir;
        dir.write("FOO.C", "int x;\r\n", march_5_1998, 950000000);
        r.prepare(dir);
        const run_result run = run_lmstamp(dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "Unable to open temporary file $$$/FOO.C: " + r.reason + "\n");
        // The rewrite's lines up to the scratch path, then the run stops.
        EXPECT_EQ(run.out, expected_walk(dir, {{"FOO.C", check_head("FOO.C", "int x;\n", 5, 3, 1998, "05-Mar-1998") +
                                                             "FOO.C        : Not up to date\n" + head_text +
                                                             " not found in int x;\n\npos=0\nTemporary file name=$$$/FOO.C\n"}},
                                         "FOO.C"));
        EXPECT_EQ(dir.read("FOO.C"), "int x;\r\n");
        // Both parts of the time are compared because a completed rewrite would change both: the
        // odd second to an even one and the nanoseconds to 0.
        EXPECT_EQ(dir.mtime("FOO.C").tv_sec, march_5_1998);
        EXPECT_EQ(dir.mtime("FOO.C").tv_nsec, 950000000);
    }
    EXPECT_EQ(outside.listing().size(), 2u) << "nothing was written outside";
}

// Under a file-size limit, whose signal would end the process as it comes: the
// tool makes it a write failure that it reports.
TEST(Rewrite, AFailedWriteLeavesTheTargetWholeAndSaysWhy)
{
    test_dir dir;
    std::string big;
    // The loop yields 18890 bytes, and a CR for each of the 2000 lines plus the 44 bytes of the
    // tag brings the full copy to 20934. That is well over the limit of 8192 set below, so the
    // write fails partway.
    for (int i = 0; i < 2000; ++i)
        big += "line " + std::to_string(i) + "\n";  // bare LF: the copy is larger than the file
    dir.write("BIG.C", big, march_5_1998, 123456789);
    dir.add_scratch_dir();
    run_options options;
    // The limit belongs in the child, since setting it in the test process would restrict that
    // process's own files as well.
    options.in_child = [] {
        const rlimit limit{8192, 8192};
        setrlimit(RLIMIT_FSIZE, &limit);
        // An ignored signal stays ignored across exec, so without this reset a test started with
        // SIGXFSZ ignored would pass even if the tool did nothing about it. With the default
        // action, a signal of 0 below shows that the tool dealt with it.
        std::signal(SIGXFSZ, SIG_DFL);
    };
    const run_result run = run_lmstamp(dir.path(), options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.err, "Unable to write temporary file $$$/BIG.C: File too large\n");
    EXPECT_EQ(dir.read("BIG.C"), big);
    EXPECT_EQ(dir.mtime("BIG.C").tv_sec, march_5_1998);
    EXPECT_EQ(dir.mtime("BIG.C").tv_nsec, 123456789);
    EXPECT_FALSE(dir.exists("$$$/BIG.C")) << "the partial copy is removed";
}

TEST(Rewrite, ALinkIsNotReplacedByACopy)
{
    // The file is up to date as a text file; through the link it is read as a C
    // header, whose tag it lacks. So the link needs a stamp whatever the order of
    // the listing, and the file itself never does.
    test_dir dir;
    const std::string real = "+++Date last modified: 05-Mar-1998\r\n\r\nint x;\r\n";
    dir.write("REAL.TXT", real, march_5_1998);
    ASSERT_EQ(symlink("REAL.TXT", dir.at("LINK.H").c_str()), 0);
    dir.add_scratch_dir();
    const run_result run = run_lmstamp(dir.path());
    EXPECT_EQ(run.status, 0) << "reported like a file that cannot be opened";
    EXPECT_EQ(run.err, "Unable to replace LINK.H: it is a symbolic link; stamp REAL.TXT instead\n");
    EXPECT_NE(run.out.find("Temporary file name=$$$/LINK.H\n"), std::string::npos);
    EXPECT_EQ(run.out.find("LINK.H       > Saving date tag"), std::string::npos);
    // The walk went on: the file itself was checked, whichever came first.
    EXPECT_NE(run.out.find("REAL.TXT     : Up to date\n"), std::string::npos);
    // readlink does not add a terminating NUL. The zeroed array and the size reduced by one keep
    // the last byte 0, so the comparison reads a proper string.
    char target[64] = {};
    ASSERT_GT(readlink(dir.at("LINK.H").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "REAL.TXT");
    EXPECT_EQ(dir.read("REAL.TXT"), real);
    // Bytes alone would not reveal a rewrite with equal content; the odd second would, since a
    // rewrite makes it even.
    EXPECT_EQ(dir.mtime("REAL.TXT").tv_sec, march_5_1998);
    EXPECT_FALSE(dir.exists("$$$/LINK.H"));
}

TEST(Rewrite, OneFilePerRunInListingOrder)
{
    test_dir dir;
    dir.write("A.C", "int a;\r\n", march_5_1998);
    dir.write("B.C", "int b;\r\n", march_5_1998);
    dir.add_scratch_dir();
    // The order comes from the directory and need not be alphabetical, so it is read from the
    // listing before the first run. Whichever name comes up first fills first, and the other goes
    // to second.
    std::string first, second;
    for (const std::string& name : dir.listing())
        if (name == "A.C" || name == "B.C")
            (first.empty() ? first : second) = name;

    const run_result run1 = run_lmstamp(dir.path());
    EXPECT_EQ(run1.status, 0);
    // The content is rebuilt from the name: A.C holds "int a;" and B.C holds "int b;", so the
    // check works for either order.
    EXPECT_EQ(dir.read(first), tag_c + "int " + char(std::tolower(first[0])) + ";\r\n");
    EXPECT_EQ(dir.read(second), std::string("int ") + char(std::tolower(second[0])) + ";\r\n") << "not visited";
    EXPECT_EQ(run1.out.find("Found " + second), std::string::npos);

    // The first file is now up to date and does not end the walk, so this run gets on to the
    // second file and stamps it. The third run finds nothing left to save.
    const run_result run2 = run_lmstamp(dir.path());
    EXPECT_EQ(run2.status, 0);
    EXPECT_NE(run2.out.find(col(first) + " : Up to date\n"), std::string::npos);
    EXPECT_EQ(dir.read(second), tag_c + "int " + char(std::tolower(second[0])) + ";\r\n");

    const run_result run3 = run_lmstamp(dir.path());
    EXPECT_EQ(run3.status, 0);
    EXPECT_EQ(run3.out.find("Saving"), std::string::npos);
    EXPECT_EQ(run3.err, "");
}

TEST(Rewrite, LongestNamesAreKeptWhole)
{
    // Linux allows 255 bytes in one file name. The scratch copy keeps the name unchanged inside
    // $$$, so it still fits, whereas a suffix added to the longest name would not.
    for (size_t length : {251u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 2, 'N') + ".C";
        test_dir dir;
        dir.write(name, "int x;\r\n", march_5_1998);
        dir.add_scratch_dir();
        const run_result run = run_lmstamp(dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, expected_walk(dir, {{name, stamping_block(name, "int x;\n", false, 0)}}, name));
        EXPECT_EQ(dir.read(name), tag_c + "int x;\r\n");
    }
}

}  // namespace
