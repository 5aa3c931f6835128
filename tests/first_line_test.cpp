// First lines from outside: which are tag lines and replaced, which are the user's
// own text and kept with the tag in front, where a line ends (LF, CR LF, a lone
// CR) and UTF-16 text, in the classic run and with --all, --check and -k. Every
// run is compared byte for byte.
#include "harness.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace {

// The odd second and the fraction most tests add are deliberate: a stamped file ends up at the
// even second below, 13:47:58, which the tests check as written - 1.
const time_t written = utc(1998, 3, 5, 13, 47, 59);
const std::string head_text = "+++Date last modified: ";
// The second CR LF is the empty line that separates the tag from the text. The tag for X.NDX has
// none, so its row spells the tag out.
const std::string new_c = "/* +++Date last modified: 05-Mar-1998 */\r\n\r\n";
const std::string new_text = "+++Date last modified: 05-Mar-1998\r\n\r\n";
const std::string old_c = "/* +++Date last modified: 01-Jan-1990 */";
const std::string old_text = "+++Date last modified: 01-Jan-1990";

// The text in UTF-16 of the given byte order, its mark first.
std::string utf16(const std::u16string& text, bool big_endian, bool mark = true)
{
    // Without the mark the result can be appended to text that already has one, as the long UTF-16
    // row does for the part after the tag.
    std::string bytes = !mark ? "" : big_endian ? "\xFE\xFF" : "\xFF\xFE";
    // This goes unit by unit, so a character outside the 16-bit range stays a surrogate pair: its
    // two units keep their order and only the bytes within each unit follow big_endian.
    for (char16_t unit : text) {
        const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
        bytes += big_endian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
}
std::string le(const std::u16string& text, bool mark = true) { return utf16(text, false, mark); }
std::string be(const std::u16string& text, bool mark = true) { return utf16(text, true, mark); }

// A new tag with other line ends than CR LF, as -k writes it.
std::string ending(std::string tag, const std::string& end)
{
    // Stepping over the replacement keeps the search from finding it again; with CR LF as the end
    // the loop would otherwise never finish.
    for (size_t at = 0; (at = tag.find("\r\n", at)) != std::string::npos; at += end.size())
        tag.replace(at, 2, end);
    return tag;
}

// One file, and what must become of it in the different modes. The tests that walk this table
// share its rows, so a new row has to be right for the classic run, --all, --check and -k alike.
struct first_line_case {
    const char* what;
    std::string name;     // of the kind whose tag it gets
    std::string bytes;
    // At most the first 80 bytes, with CR LF shown as a single LF, the byte order mark left out
    // and UTF-16 turned into UTF-8. A lone CR does not end it: a file with CR only is shown up to
    // the limit, or whole if shorter.
    std::string shown;    // the first line as the classic run shows it
    // True only if the line is nothing but a tag: one comment opener at most, a date written like
    // 01-Jan-1990, and not too long. A line of 241 bytes passes, one of 271 does not, and
    // "1-Jan-90" or code before the tag makes it user text. When false, the whole old text follows
    // the new tag.
    bool tag_line;        // replaced, with one empty line after it
    // Counted in bytes of the old file, line end and mark included, but not the empty line that is
    // dropped. A plain tag is 34 bytes, so with CR LF the copy starts at 36. In UTF-16 it is 2 +
    // 36 * 2 = 74. Without a tag line it is 0, or 2 just behind a UTF-16 mark.
    long pos;             // where the copy of the old text starts
    // Here the tag ends in CR LF and an LF in the copied text becomes CR LF, while a lone CR stays
    // as it is. UTF-16 text is copied without any change to its line ends.
    std::string stamped;  // by default
    // The tag takes the end of the first line, be it LF, CR or CR LF, and the copied text keeps
    // its bytes. In a file with mixed ends only the first one counts.
    std::string kept;     // with -k
};

std::vector<first_line_case> cases()
{
    // 37 bytes of opener and tag, 200 blanks, 2 for the closing mark and 2 for CR LF make the 241
    // bytes named in its row. The next string has 30 blanks more and comes to 271.
    const std::string padded = "/* +++Date last modified: 01-Jan-1990" + std::string(200, ' ') + "*/";
    const std::string too_long = "/* +++Date last modified: 01-Jan-1990" + std::string(230, ' ') + "*/";
    // The tag text, then 44 dashes and a character whose two bytes straddle byte 80.
    const std::string astride = old_text + " " + std::string(44, '-') + "\xC2\xA9 more";
    // With 1006 bytes before its LF, the line end lies far beyond the part that is shown. The tool
    // has to look further to learn which end -k should copy.
    const std::string long_lf = "int x;" + std::string(1000, ' ') + "\nint y;\n";
    const std::u16string long_u16 = u"int x;" + std::u16string(1000, u' ') + u"\nint y;\n";
    const std::string new_bat = "@REM +++Date last modified: 05-Mar-1998\r\n\r\n";
    // The rows go from accepted tag lines to look-alikes, then to line ends and UTF-16. Where an
    // empty line follows a replaced tag, the expected text has just one, because the old one is
    // dropped and the new tag brings its own. A stray CR after an LF is not taken for that empty
    // line and is kept.
    return {
        // A tag line of each style, in a file of its kind.
        {"no comment marks", "X.TXT", old_text + "\r\n\r\nabc\r\n", old_text + "\n", true, 36, new_text + "abc\r\n",
         new_text + "abc\r\n"},
        {"semicolon", "X.ASM", ";  " + old_text + "\r\n\r\nmov ax, 1\r\n", ";  " + old_text + "\n", true, 39,
         ";  +++Date last modified: 05-Mar-1998\r\n\r\nmov ax, 1\r\n", ";  +++Date last modified: 05-Mar-1998\r\n\r\nmov ax, 1\r\n"},
        {"number sign", "X.MAK", "# " + old_text + "\r\n\r\nall:\r\n", "# " + old_text + "\n", true, 38,
         "# +++Date last modified: 05-Mar-1998\r\n\r\nall:\r\n", "# +++Date last modified: 05-Mar-1998\r\n\r\nall:\r\n"},
        {"@REM", "X.BAT", "@REM " + old_text + "\r\n\r\n@ECHO OFF\r\n", "@REM " + old_text + "\n", true, 41,
         new_bat + "@ECHO OFF\r\n", new_bat + "@ECHO OFF\r\n"},
        {"slash and star", "X.C", old_c + "\r\n\r\nint x;\r\n", old_c + "\n", true, 42, new_c + "int x;\r\n",
         new_c + "int x;\r\n"},
        {"two slashes", "X.CPP", "// " + old_text + "\r\n\r\nint x;\r\n", "// " + old_text + "\n", true, 39,
         "// +++Date last modified: 05-Mar-1998\r\n\r\nint x;\r\n", "// +++Date last modified: 05-Mar-1998\r\n\r\nint x;\r\n"},
        {"vertical bar, no empty line after it", "X.NDX", "| " + old_text + "\r\nA.C  a\r\n", "| " + old_text + "\n",
         true, 38, "| +++Date last modified: 05-Mar-1998\r\nA.C  a\r\n", "| +++Date last modified: 05-Mar-1998\r\nA.C  a\r\n"},
        // Blanks, case and marks within the rule.
        {"@rem in lower case between tabs", "X.BAT", "\t@rem\t" + old_text + " \r\n@ECHO OFF\r\n",
         "\t@rem\t" + old_text + " \n", true, 43, new_bat + "@ECHO OFF\r\n", new_bat + "@ECHO OFF\r\n"},
        {"marks without their spaces", "X.C", "/*" + old_text + "*/\r\nint x;\r\n", "/*" + old_text + "*/\n", true, 40,
         new_c + "int x;\r\n", new_c + "int x;\r\n"},
        {"another kind's style", "X.C", "# " + old_text + "\r\n\r\nint x;\r\n", "# " + old_text + "\n", true, 38,
         new_c + "int x;\r\n", new_c + "int x;\r\n"},
        {"a year before 1", "X.TXT", "+++Date last modified: 15-Mar--0044\r\nx\r\n",
         "+++Date last modified: 15-Mar--0044\n", true, 37, new_text + "x\r\n", new_text + "x\r\n"},
        {"a year after 9999", "X.TXT", "+++Date last modified: 01-Jan-12345\r\nx\r\n",
         "+++Date last modified: 01-Jan-12345\n", true, 37, new_text + "x\r\n", new_text + "x\r\n"},
        {"a tag line of 241 bytes", "X.C", padded + "\r\nint x;\r\n", padded.substr(0, 80), true, 241,
         new_c + "int x;\r\n", new_c + "int x;\r\n"},
        // The user's own text: kept whole, the new tag in front of it.
        {"the tag after code", "X.C", "int x; " + old_c + "\r\nint y;\r\n", "int x; " + old_c + "\n", false, 0,
         new_c + "int x; " + old_c + "\r\nint y;\r\n", new_c + "int x; " + old_c + "\r\nint y;\r\n"},
        {"the tag followed by other text", "X.C", old_c + " int x;\r\n", old_c + " int x;\n", false, 0,
         new_c + old_c + " int x;\r\n", new_c + old_c + " int x;\r\n"},
        {"a date not as the tool writes it", "X.C", "/* +++Date last modified: 1-Jan-90 */\r\n",
         "/* +++Date last modified: 1-Jan-90 */\n", false, 0, new_c + "/* +++Date last modified: 1-Jan-90 */\r\n",
         new_c + "/* +++Date last modified: 1-Jan-90 */\r\n"},
        {"two openers", "X.C", "/* // " + old_text + " */\r\n", "/* // " + old_text + " */\n", false, 0,
         new_c + "/* // " + old_text + " */\r\n", new_c + "/* // " + old_text + " */\r\n"},
        {"a long line, a character astride byte 80", "X.TXT", astride + "\r\nx\r\n", astride.substr(0, 80), false, 0,
         new_text + astride + "\r\nx\r\n", new_text + astride + "\r\nx\r\n"},
        {"a tag line of 271 bytes", "X.C", too_long + "\r\n", too_long.substr(0, 80), false, 0,
         new_c + too_long + "\r\n", new_c + too_long + "\r\n"},
        // Line ends.
        {"CR only", "X.TXT", "+++Date last modified: 01-Jan-2001\r\rHello\rWorld\r",
         "+++Date last modified: 01-Jan-2001\r\rHello\rWorld\r", true, 35, new_text + "Hello\rWorld\r",
         ending(new_text, "\r") + "Hello\rWorld\r"},
        {"CR only, no tag", "X.TXT", "Hello\rWorld\r", "Hello\rWorld\r", false, 0, new_text + "Hello\rWorld\r",
         ending(new_text, "\r") + "Hello\rWorld\r"},
        {"CR only, an empty first line", "X.TXT", "\rHello\r", "\rHello\r", false, 0, new_text + "Hello\r",
         ending(new_text, "\r") + "Hello\r"},
        {"LF", "X.C", old_c + "\n\nint x;\nint y;\n", old_c + "\n", true, 41, new_c + "int x;\r\nint y;\r\n",
         ending(new_c, "\n") + "int x;\nint y;\n"},
        {"LF, no tag", "X.C", "int x;\nint y;\n", "int x;\n", false, 0, new_c + "int x;\r\nint y;\r\n",
         ending(new_c, "\n") + "int x;\nint y;\n"},
        {"LF, a first line longer than the first bytes read", "X.C", long_lf, long_lf.substr(0, 80), false, 0,
         new_c + "int x;" + std::string(1000, ' ') + "\r\nint y;\r\n", ending(new_c, "\n") + long_lf},
        {"a lone CR ends the first line, LF the others", "X.C", old_c + "\rint x;\nint y;\r\n",
         old_c + "\rint x;\n", true, 41, new_c + "int x;\r\nint y;\r\n", ending(new_c, "\r") + "int x;\nint y;\r\n"},
        {"LF first, then a lone CR that ends no line", "X.C", old_c + "\n\rint y;\r\n", old_c + "\n", true, 41,
         new_c + "\rint y;\r\n", ending(new_c, "\n") + "\rint y;\r\n"},
        {"CR LF first, then LF", "X.C", "int x;\r\nint y;\nz", "int x;\n", false, 0, new_c + "int x;\r\nint y;\r\nz",
         new_c + "int x;\r\nint y;\nz"},
        {"a UTF-8 mark and CR only", "X.TXT", "\xEF\xBB\xBF" + old_text + "\rx\r", old_text + "\rx\r", true, 38,
         "\xEF\xBB\xBF" + new_text + "x\r", "\xEF\xBB\xBF" + ending(new_text, "\r") + "x\r"},
        // UTF-16: the tag in the file's encoding, the rest exactly as it was.
        {"UTF-16 LE with a tag", "X.TXT", le(u"+++Date last modified: 01-Jan-1990\r\n\r\nHi\r\n"), old_text + "\n", true,
         74, le(u"+++Date last modified: 05-Mar-1998\r\n\r\nHi\r\n"), le(u"+++Date last modified: 05-Mar-1998\r\n\r\nHi\r\n")},
        {"UTF-16 BE with a tag, CR only", "X.TXT", be(u"+++Date last modified: 01-Jan-1990\r\rA\rB\r"),
         old_text + "\r\rA\rB\r", true, 72, be(u"+++Date last modified: 05-Mar-1998\r\n\r\nA\rB\r"),
         be(u"+++Date last modified: 05-Mar-1998\r\rA\rB\r")},
        {"UTF-16 BE without a tag, LF", "X.TXT", be(u"Hi \u00E9\U0001F600\nthere\n"), "Hi \xC3\xA9\xF0\x9F\x98\x80\n",
         false, 2, be(u"+++Date last modified: 05-Mar-1998\r\n\r\nHi \u00E9\U0001F600\nthere\n"),
         be(u"+++Date last modified: 05-Mar-1998\n\nHi \u00E9\U0001F600\nthere\n")},
        {"UTF-16 LE, the tag after code", "X.C", le(u"int x; /* +++Date last modified: 01-Jan-1990 */\n"),
         "int x; " + old_c + "\n", false, 2,
         le(u"/* +++Date last modified: 05-Mar-1998 */\r\n\r\nint x; /* +++Date last modified: 01-Jan-1990 */\n"),
         le(u"/* +++Date last modified: 05-Mar-1998 */\n\nint x; /* +++Date last modified: 01-Jan-1990 */\n")},
        {"UTF-16 LE, units that hold the bytes of LF and CR", "X.TXT", le(u"\u0A0D\u0D0A\u1A00\nx\n"),
         "\xE0\xA8\x8D\xE0\xB4\x8A\xE1\xA8\x80\n", false, 2,
         le(u"+++Date last modified: 05-Mar-1998\r\n\r\n\u0A0D\u0D0A\u1A00\nx\n"),
         le(u"+++Date last modified: 05-Mar-1998\n\n\u0A0D\u0D0A\u1A00\nx\n")},
        {"UTF-16 LE, a first line longer than the first bytes read", "X.C", le(long_u16),
         "int x;" + std::string(74, ' '), false, 2,
         le(u"/* +++Date last modified: 05-Mar-1998 */\r\n\r\n") + le(long_u16, false),
         le(u"/* +++Date last modified: 05-Mar-1998 */\n\n") + le(long_u16, false)},
    };
}

// Runs the tool with options in the given directory. The classic run has none, and the tests start
// it by calling run_lmstamp directly.
run_result lmstamp(const test_dir& dir, std::vector<std::string> args)
{
    run_options options;
    options.args = std::move(args);
    return run_lmstamp(dir.path(), options);
}

// The classic lines of a file that gets its tag, the first line shown as read.
// The first line as the classic lines show it: a lone CR escaped, so that no text
// of the file can move the terminal.
std::string as_shown(const std::string& line)
{
    // The replacement is a backslash and the letter r. Only the dollar sign is special in this
    // replacement format, so the backslash comes out as it is.
    return std::regex_replace(line, std::regex("\r"), "\\r");
}

// Builds the classic output for one row, from the header through the verdict and the copy position
// to the saving message. It assumes the fixed file time of 5 March 1998, so it fits only files
// written with that time.
std::string classic_block(const first_line_case& c)
{
    const std::string shown = as_shown(c.shown);
    // If the shown line brings its own LF, the one added after "not found in" leaves an empty line
    // in the output. A line cut at 80 bytes has no LF and gets only the added one.
    return check_head(c.name, shown, 5, 3, 1998, "05-Mar-1998") + col(c.name) + " : Not up to date\n" +
           (c.tag_line ? "Found tag\n" : head_text + " not found in " + shown + "\n") + "pos=" +
           std::to_string(c.pos) + "\nTemporary file name=$$$/" + c.name + "\n" + col(c.name) + " > Saving date tag\n";
}

TEST(FirstLine, TheClassicRunReplacesOnlyATagLineAndKeepsEveryOtherByte)
{
    for (const first_line_case& c : cases()) {
        SCOPED_TRACE(c.what);
        test_dir dir;
        dir.write(c.name, c.bytes, written, 950000000);
        // The classic run names its temporary file under $$$, so this directory must be there
        // before it starts. The tests with --all and -k do without it.
        dir.add_scratch_dir();
        const run_result run = run_lmstamp(dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, expected_walk(dir, {{c.name, classic_block(c)}}, c.name));
        EXPECT_EQ(dir.read(c.name), c.stamped);
        // The time is cut, not rounded: 59.95 seconds becomes 58, one less than written. The day
        // stays the same, so the tag just written still matches its file.
        EXPECT_EQ(dir.mtime(c.name).tv_sec, written - 1);
        // A second run must recognise the tag the first one wrote and leave the bytes alone,
        // otherwise each run would add or rewrite a tag.
        const run_result again = run_lmstamp(dir.path());
        EXPECT_EQ(again.status, 0);
        EXPECT_NE(again.out.find(col(c.name) + " : Up to date\n"), std::string::npos) << again.out;
        EXPECT_EQ(dir.read(c.name), c.stamped);
    }
}

TEST(FirstLine, AllStampsAsTheClassicRunDoesAndCheckChangesNothing)
{
    for (const first_line_case& c : cases()) {
        SCOPED_TRACE(c.what);
        test_dir dir;
        dir.write(c.name, c.bytes, written, 950000000);
        // The check has to come before --all, since it needs the unstamped file. Status 1 says
        // that something is out of date. The fraction of the time is compared as well, because a
        // file rewritten with a time in whole seconds would otherwise pass.
        const run_result check = lmstamp(dir, {"--check"});
        EXPECT_EQ(check.status, 1);
        EXPECT_EQ(check.out, c.name + ": not up to date (05-Mar-1998)\n");
        EXPECT_EQ(dir.read(c.name), c.bytes);
        EXPECT_EQ(dir.mtime(c.name).tv_nsec, 950000000);

        const run_result all = lmstamp(dir, {"--all"});
        EXPECT_EQ(all.status, 0);
        EXPECT_EQ(all.out, c.name + ": stamped 05-Mar-1998\n");
        EXPECT_EQ(all.err, "lmstamp: 1 stamped, 0 up to date, 0 failed\n");
        EXPECT_EQ(dir.read(c.name), c.stamped);
        EXPECT_EQ(lmstamp(dir, {"--check"}).status, 0) << "up to date after its stamp";
    }
}

TEST(FirstLine, KeepLineEndsWritesTheTagWithTheFirstLinesEndAndCopiesTheRestExactly)
{
    for (const first_line_case& c : cases()) {
        SCOPED_TRACE(c.what);
        test_dir dir;
        dir.write(c.name, c.bytes, written);
        const run_result run = lmstamp(dir, {"-k"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "lmstamp: 1 stamped, 0 up to date, 0 failed\n");
        EXPECT_EQ(dir.read(c.name), c.kept);
        EXPECT_EQ(dir.mtime(c.name).tv_sec, written - 1);
        // The check must also accept a tag that ends in LF or a lone CR, not only the CR LF form.
        const run_result again = lmstamp(dir, {"-c", "-k"});
        EXPECT_EQ(again.status, 0) << again.out;
    }
}

TEST(FirstLine, Utf32TextIsLeftAloneForGoodInEveryMode)
{
    using namespace std::string_literals;
    const std::string up_to_date = new_text + "fine\r\n";
    // The s suffix keeps the zero bytes, at which a plain literal would be cut short. The
    // little-endian mark FF FE 00 00 starts with the UTF-16 mark FF FE, so looking at two bytes
    // only would mistake this text for UTF-16.
    for (const std::string& bytes : {"\xFF\xFE\0\0+\0\0\0\n\0\0\0"s, "\0\0\xFE\xFF\0\0\0+\0\0\0\n"s}) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        test_dir dir;
        dir.write("WIDE.TXT", bytes, written, 950000000);
        dir.write("FINE.TXT", up_to_date, written);
        dir.add_scratch_dir();
        const run_result classic = run_lmstamp(dir.path());
        // The classic run ends with 0 although it could not read a file, while the option modes
        // below report the same file in their status.
        EXPECT_EQ(classic.status, 0) << "reported and passed over";
        EXPECT_EQ(classic.err, "Unable to read WIDE.TXT: it is UTF-32 text\n");
        // FINE.TXT shows that the walk goes on after the unreadable file. Its first 34 characters
        // are the tag without its line ends, and the tag's date matches the file time, so it is up
        // to date.
        EXPECT_EQ(classic.out,
                  expected_walk(dir, {{"WIDE.TXT", "Found WIDE.TXT\nOpened WIDE.TXT\n"},
                                      {"FINE.TXT", check_head("FINE.TXT", new_text.substr(0, 34) + "\n", 5, 3, 1998,
                                                              "05-Mar-1998") +
                                                       "FINE.TXT     : Up to date\n"}}));
        // With -c a failure gives 2, because 1 already means that a file is not up to date. The
        // modes that write give 1. Each summary must count the good file too.
        const struct {
            std::vector<std::string> args;
            int status;
            std::string summary;
        } modes[] = {{{"-a"}, 1, "lmstamp: 0 stamped, 1 up to date, 1 failed\n"},
                     {{"-c"}, 2, "lmstamp: 0 not up to date, 1 up to date, 1 failed\n"},
                     {{"-k"}, 1, "lmstamp: 0 stamped, 1 up to date, 1 failed\n"},
                     {{"-t"}, 1, "lmstamp: 0 times set, 1 up to date, 0 without a tag, 1 failed\n"}};
        for (const auto& mode : modes) {
            SCOPED_TRACE(mode.args[0]);
            const run_result run = lmstamp(dir, mode.args);
            EXPECT_EQ(run.status, mode.status);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "lmstamp: cannot read 'WIDE.TXT': it is UTF-32 text\n" + mode.summary);
        }
        // Checked after the classic run and all four modes, so a change made by any of them shows
        // up here.
        EXPECT_EQ(dir.read("WIDE.TXT"), bytes);
        EXPECT_EQ(dir.mtime("WIDE.TXT").tv_sec, written);
        EXPECT_EQ(dir.mtime("WIDE.TXT").tv_nsec, 950000000);
    }
}

TEST(FirstLine, TagsOfCrOnlyAndUtf16TextGiveTheirDatesBack)
{
    const struct {
        std::string name, bytes;
    } rows[] = {
        {"CR.TXT", "+++Date last modified: 01-Jan-1990\r\rtext\r"},
        {"LE.TXT", le(u"+++Date last modified: 01-Jan-1990\r\n\r\ntext\r\n")},
        {"BE.C", be(u"/* +++Date last modified: 01-Jan-1990 */\n\nint x;\n")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test_dir dir;
        dir.write(r.name, r.bytes, written);
        // The tag says 1990 and the file time 1998, so this passes only because --any-date ignores
        // the mismatch. It must run before -t, which makes the two agree.
        EXPECT_EQ(lmstamp(dir, {"-c", "--any-date"}).status, 0) << "a well-formed tag";
        const run_result run = lmstamp(dir, {"-t"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, r.name + ": time set to 01-Jan-1990\n");
        // A tag holds a day but no hour; the time set is noon UTC of that day. The file's bytes
        // must not change, as only its time is being restored.
        EXPECT_EQ(dir.mtime(r.name).tv_sec, utc(1990, 1, 1, 12, 0, 0));
        EXPECT_EQ(dir.read(r.name), r.bytes);
        EXPECT_EQ(lmstamp(dir, {"-c"}).status, 0) << "up to date with its time back";
    }
}

TEST(FirstLine, Utf16TextWithNoTextGetsItsTagAloneInItsEncoding)
{
    for (bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian);
        test_dir dir;
        // An empty text leaves just the two-byte mark, so one file has two bytes and the other
        // three.
        const std::string mark = utf16(u"", big_endian);
        dir.write("ONLY.TXT", mark, written);
        dir.write("PADDED.TXT", mark + "\x1A", written);  // half a unit: no text
        dir.add_scratch_dir();
        const run_result classic = run_lmstamp(dir.path());
        EXPECT_EQ(classic.status, 0);
        // The order in which a directory lists its files is not fixed, so the expected messages
        // are built from the real listing instead of being written out.
        std::string reports;  // in listing order, and the walk goes on
        for (const std::string& name : dir.listing())
            if (name == "ONLY.TXT" || name == "PADDED.TXT")
                reports += "Unable to read " + name + ": No data available\n";
        EXPECT_EQ(classic.err, reports);
        const run_result run = lmstamp(dir, {"-a", "-k"});
        EXPECT_EQ(run.status, 0) << run.err;
        // There is no first line whose end -k could copy, so the tag gets CR LF. It has 38 units,
        // which with the mark makes 2 + 76 = 78 bytes.
        const std::string tag = utf16(u"+++Date last modified: 05-Mar-1998\r\n\r\n", big_endian);
        EXPECT_EQ(dir.read("ONLY.TXT"), tag);
        // The odd byte is no complete unit, but it is still the user's data and must follow the
        // tag unchanged as byte 79.
        EXPECT_EQ(dir.read("PADDED.TXT"), tag + "\x1A");
        EXPECT_EQ(lmstamp(dir, {"-c"}).status, 0);
    }
}

}  // namespace
