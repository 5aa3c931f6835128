// The check of a recognised file's first line, seen from outside: the whole output,
// the exit status and the file's bytes after a run over prepared files.
#include "harness.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The day must agree with tag_c and with the date in head(): a file with this time and that tag is
// up to date.
const time_t march_5_1998 = utc(1998, 3, 5, 13, 47, 59);
const std::string tag_c = "/* +++Date last modified: 05-Mar-1998 */";
// The trailing space is part of what is searched for, so a tag with its date right after the colon
// is not found.
const std::string head_text = "+++Date last modified: ";

std::string head(const std::string& name, const std::string& first_line)
{
    return check_head(name, first_line, 5, 3, 1998, "05-Mar-1998");
}

// What a run prints when it rewrites a file. pos is the offset from which the old bytes are kept:
// 0 when there is no tag line, else just past that line's newline.
std::string rewrite_lines(const std::string& name, long pos)
{
    return "pos=" + std::to_string(pos) + "\nTemporary file name=$$$/" + name + "\n" + col(name) + " > Saving date tag\n";
}

// A lone file of the C kind, last written on 5 March 1998, in a fresh directory.
struct one_file {
    test_dir dir;
    std::string name;
    one_file(const std::string& file, const std::string& bytes, time_t mtime = march_5_1998) : name(file)
    {
        dir.write(name, bytes, mtime);
        dir.add_scratch_dir();
    }
};

TEST(TagCheck, ATagLineThatBeginsTheFileIsUpToDateWithEitherLineEnd)
{
    // LF, CR LF with a blank line after the tag, and CR LF with text right after it: neither the
    // line end nor a missing blank line makes the file out of date. The expected output ends the
    // tag in a bare LF each time, since the CR is not shown.
    for (const std::string& bytes : {tag_c + "\n\nint x;\n", tag_c + "\r\n\r\nint x;\r\n", tag_c + "\r\nint x;\r\n"}) {
        one_file f("FOO.C", bytes);
        const run_result run = run_lmstamp(f.dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, expected_walk(f.dir, {{"FOO.C", head("FOO.C", tag_c + "\n") + "FOO.C        : Up to date\n"}}));
        EXPECT_EQ(f.dir.read("FOO.C"), bytes);
        EXPECT_EQ(f.dir.mtime("FOO.C").tv_sec, march_5_1998);
    }
}

TEST(TagCheck, OnlyAWholeLeadingPartOfTheTagLineIsUpToDate)
{
    // Each first line as read; the file holds it with CR LF where it ends in one.
    struct row {
        // A row with tag_present loses its first line to the new tag; one without keeps it. The
        // marks before the tag may differ from the file's kind (// in a .C file) or lack their
        // space, but code before the tag, a lower-case d or a missing space before the date means
        // no tag. A space after the closing mark still counts as a tag, though not as up to date.
        std::string bytes;
        std::string first_line;
        bool up_to_date;
        bool tag_present;
    } rows[] = {
        {"/* ", "/* ", true, false},  // a leading part with no newline
        {"/* +++Date", "/* +++Date", true, false},
        {"/* +++Date last modified: 04-Mar-1998 */\r\n", "/* +++Date last modified: 04-Mar-1998 */\n", false, true},
        {"// +++Date last modified: 05-Mar-1998\r\n", "// +++Date last modified: 05-Mar-1998\n", false, true},
        {"/* +++date last modified: 05-Mar-1998 */\r\n", "/* +++date last modified: 05-Mar-1998 */\n", false, false},
        {"/* +++Date last modified:05-Mar-1998 */\r\n", "/* +++Date last modified:05-Mar-1998 */\n", false, false},
        {"/* +++Date last modified: 05-Mar-1998 */ \r\n", "/* +++Date last modified: 05-Mar-1998 */ \n", false, true},
        {"/*+++Date last modified: 04-Mar-1998*/\r\n", "/*+++Date last modified: 04-Mar-1998*/\n", false, true},
        {"x = 1; /* +++Date last modified: 01-Jan-1990 */\n", "x = 1; /* +++Date last modified: 01-Jan-1990 */\n", false, false},
        {"int x;\r\n", "int x;\n", false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.bytes);
        one_file f("FOO.C", r.bytes);
        const run_result run = run_lmstamp(f.dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        std::string block = head("FOO.C", r.first_line);
        if (r.up_to_date) {
            block += "FOO.C        : Up to date\n";
        } else {
            block += "FOO.C        : Not up to date\n";
            // first_line brings its own newline and the message adds another, so an empty line
            // follows it in the output.
            block += r.tag_present ? "Found tag\n" : head_text + " not found in " + r.first_line + "\n";
            // For the 04-Mar-1998 row the tag takes 40 bytes, CR is at 40 and LF at 41, so pos is
            // 42. The rows with a tag all hold a newline, so find never comes back empty-handed
            // here.
            block += rewrite_lines("FOO.C", r.tag_present ? static_cast<long>(r.bytes.find('\n') + 1) : 0);
        }
        EXPECT_EQ(run.out, expected_walk(f.dir, {{"FOO.C", block}}, r.up_to_date ? "" : "FOO.C"));
    }
}

TEST(TagCheck, FirstLinesOfEightyCharactersAndMoreAreShownInPartAndJudgedWhole)
{
    // 37 bytes up to the date, 60 spaces and 3 for the closing mark make 100, so the mark lies
    // outside the 80 characters shown. Only spaces stand between date and mark, so it is still a
    // tag line; the equals signs in the next string make that one ordinary text.
    const std::string padded_tag = "/* +++Date last modified: 01-Jan-1990" + std::string(60, ' ') + " */";
    const std::string tag_and_more = "/* +++Date last modified: 01-Jan-1990 " + std::string(60, '=') + " */";
    const std::string long_text(100, 'x');
    // The boundary case: the 80 characters fill the part shown, so the line end is left out just
    // as for a longer line.
    const std::string exactly_80(80, 'y');
    struct row {
        std::string line;
        bool tag_line;
    } rows[] = {{padded_tag, true}, {tag_and_more, false}, {long_text, false}, {exactly_80, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        one_file f("LONG.C", r.line + "\r\nnext\r\n");
        const run_result run = run_lmstamp(f.dir.path());
        const std::string seen = r.line.substr(0, 80);  // no newline: the next line runs on
        std::string block = head("LONG.C", seen) + "LONG.C       : Not up to date\n";
        // pos counts the whole line, not the part shown: 100 bytes and CR LF give 102 for the
        // padded tag.
        block += r.tag_line ? "Found tag\n" + rewrite_lines("LONG.C", static_cast<long>(r.line.size() + 2))
                            : head_text + " not found in " + seen + "\n" + rewrite_lines("LONG.C", 0);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, expected_walk(f.dir, {{"LONG.C", block}}, "LONG.C"));
        // The new tag and a blank line come first, then the old first line unless it was a tag. It
        // must come back in full, with the bytes past the eightieth.
        EXPECT_EQ(f.dir.read("LONG.C"), tag_c + "\r\n\r\n" + (r.tag_line ? "" : r.line + "\r\n") + "next\r\n");
    }
}

TEST(TagCheck, ABlankFirstLineIsFollowedByAnEmptyOutputLine)
{
    one_file f("BLANK.TXT", "\r\ntext\r\n");
    const run_result run = run_lmstamp(f.dir.path());
    EXPECT_EQ(run.status, 0);
    // Written out because a .TXT tag has no comment marks. Of the two newlines after "not found
    // in", the first is the blank line read and the second belongs to the message; after "Read"
    // there is just the line's own.
    EXPECT_EQ(run.out,
              expected_walk(f.dir,
                            {{"BLANK.TXT", "Found BLANK.TXT\nOpened BLANK.TXT\nRead \nff_day=5, ff_mo=3, ff_yr=1998\n"
                                           "datebuf=05-Mar-1998\nBLANK.TXT    : Not up to date\n"
                                           "+++Date last modified:  not found in \n\n" +
                                               rewrite_lines("BLANK.TXT", 0)}},
                            "BLANK.TXT"));
}

TEST(TagCheck, ANulByteInTheFirstLineMakesTheFileNoTextThatIsLeftAlone)
{
    // The lengths are given because a string made from the literal alone would stop at its first
    // NUL. The NUL stands after a valid leading part, before a tag and between a tag and its line
    // end (40 + 1 + 2 = 43 bytes).
    for (const std::string& bytes :
         {std::string("/* \0", 4),  // as a C string it would be up to date
          std::string("\0/* +++Date last modified: 01-Jan-1990 */\r\n", 43),
          std::string("/* +++Date last modified: 05-Mar-1998 */\0\r\n", 43)}) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        one_file f("NUL.C", bytes);
        const run_result run = run_lmstamp(f.dir.path());
        EXPECT_EQ(run.status, 0) << "passed over, as a file with no text";
        EXPECT_EQ(run.err, "Unable to read NUL.C: it is not text (it holds NUL bytes)\n");
        EXPECT_EQ(run.out, expected_walk(f.dir, {{"NUL.C", "Found NUL.C\nOpened NUL.C\n"}}));
        EXPECT_EQ(f.dir.read("NUL.C"), bytes);
        EXPECT_EQ(f.dir.mtime("NUL.C").tv_sec, march_5_1998);
    }
    // NUL bytes after the first line are the file's own, and copied.
    const std::string padded("int x;\r\n\0\0\x1A\0", 12);
    one_file f("PAD.C", padded);
    const run_result run = run_lmstamp(f.dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The byte 0x1A is copied like the rest when it comes after the first line; as a file's first
    // byte it leaves nothing to read, as the next test shows.
    EXPECT_EQ(f.dir.read("PAD.C"), tag_c + "\r\n\r\n" + padded);
}

TEST(TagCheck, AFileWithNoFirstLineIsReportedAndTheWalkGoesOn)
{
    // Nothing can ever be read from it, so stopping there would block every file
    // after it for good.
    for (const std::string& bytes : {std::string(""), std::string("\x1A" "after the end\r\n")}) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        test_dir dir;
        dir.write("EMPTY.C", bytes, march_5_1998);
        // The test does not choose where EMPTY.C comes in the walk; with four other files, some
        // are likely to come after it.
        for (const char* other : {"A.TXT", "B.TXT", "C.TXT", "D.TXT"})
            dir.write(other, "+++Date last modified: 05-Mar-1998\n", march_5_1998);
        dir.add_scratch_dir();
        const run_result run = run_lmstamp(dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "Unable to read EMPTY.C: No data available\n");
        std::map<std::string, std::string> blocks = {{"EMPTY.C", "Found EMPTY.C\nOpened EMPTY.C\n"}};
        for (const char* other : {"A.TXT", "B.TXT", "C.TXT", "D.TXT"})
            blocks[other] = check_head(other, "+++Date last modified: 05-Mar-1998\n", 5, 3, 1998, "05-Mar-1998") +
                            col(other) + " : Up to date\n";
        EXPECT_EQ(run.out, expected_walk(dir, blocks)) << "every entry is visited";
        EXPECT_EQ(dir.read("EMPTY.C"), bytes);
    }
}

TEST(TagCheck, TheDateIsTheUtcDateWhateverTheZone)
{
    struct row {
        // day and month are printed without a leading zero ("1") while datebuf pads the day
        // ("01-Jan-2000"), so both forms are held.
        time_t mtime;
        std::string day, month, year, datebuf;
    } rows[] = {
        {utc(1999, 12, 31, 23, 30, 0), "31", "12", "1999", "31-Dec-1999"},
        {utc(2000, 1, 1, 0, 0, 0), "1", "1", "2000", "01-Jan-2000"},
        {utc(2024, 2, 29, 12, 0, 0), "29", "2", "2024", "29-Feb-2024"},
        {utc(1975, 5, 5, 5, 5, 5), "5", "5", "1975", "05-May-1975"},
    };
    // Each zone would betray a local date: 23:30 UTC on 31 December is already 1 January in Tokyo,
    // and midnight UTC on 1 January is still 31 December in Los Angeles. The right/ zones count
    // leap seconds, 22 of them by 2000, enough to push that midnight back a day.
    for (const char* zone : {"TZ=Asia/Tokyo", "TZ=America/Los_Angeles", "TZ=right/Europe/Berlin"})
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(zone) + " " + r.datebuf);
            const std::string line = "+++Date last modified: " + r.datebuf + "\r\n";
            one_file f("DATE.TXT", line, r.mtime);
            run_options options;
            options.env = {zone};
            const run_result run = run_lmstamp(f.dir.path(), options);
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.out, expected_walk(f.dir, {{"DATE.TXT", "Found DATE.TXT\nOpened DATE.TXT\nRead " +
                                                                       line.substr(0, line.size() - 2) + "\nff_day=" +
                                                                       r.day + ", ff_mo=" + r.month + ", ff_yr=" + r.year +
                                                                       "\ndatebuf=" + r.datebuf + "\nDATE.TXT     : Up to date\n"}}));
        }
}

TEST(TagCheck, WhatIsNoRegularFileIsAnOpenFailureAndTheWalkGoesOn)
{
    test_dir dir;
    dir.add_scratch_dir();
    dir.mkdir("DOCS.TXT");
    // Opening a FIFO to read normally waits for a writer, and none ever comes here; reading
    // /dev/zero would never end. Both must be turned down without such a wait or read.
    ASSERT_EQ(mkfifo(dir.at("PIPE.TXT").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/zero", dir.at("ZERO.TXT").c_str()), 0);
    ASSERT_EQ(symlink("NOWHERE.TXT", dir.at("GONE.TXT").c_str()), 0);
    dir.write("REAL.C", tag_c + "\r\n", march_5_1998);
    // A link to a regular file is followed. The link itself is made during the test, so the 1998
    // date expected for LINK.C can only come from REAL.C.
    ASSERT_EQ(symlink("REAL.C", dir.at("LINK.C").c_str()), 0);
    const run_result run = run_lmstamp(dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.signal, 0) << "it must not wait on the FIFO";
    const std::string up = head("REAL.C", tag_c + "\n") + "REAL.C       : Up to date\n";
    EXPECT_EQ(run.out, expected_walk(dir, {{"DOCS.TXT", "Found DOCS.TXT\n"},
                                           {"PIPE.TXT", "Found PIPE.TXT\n"},
                                           {"ZERO.TXT", "Found ZERO.TXT\n"},
                                           {"GONE.TXT", "Found GONE.TXT\n"},
                                           {"REAL.C", up},
                                           {"LINK.C", head("LINK.C", tag_c + "\n") + "LINK.C       : Up to date\n"}}));
    // One line each, in the order of the walk.
    std::string expected_err;
    // Taking the names from the listing puts the messages in the order of the walk, whatever it
    // is; REAL.C and LINK.C match no branch and add nothing.
    for (const std::string& name : dir.listing()) {
        if (name == "DOCS.TXT")
            expected_err += "Unable to open TOLVANE file DOCS.TXT: Is a directory\n";
        if (name == "PIPE.TXT" || name == "ZERO.TXT")
            expected_err += "Unable to open TOLVANE file " + name + ": No such device or address\n";
        if (name == "GONE.TXT")
            expected_err += "Unable to open TOLVANE file GONE.TXT: No such file or directory\n";
    }
    EXPECT_EQ(run.err, expected_err);
}

}  // namespace
