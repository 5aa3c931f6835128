// Files that are no text, under names of the kinds: a Word for DOS document
// (*.DOC) and UTF-16 without a byte-order mark, in Latin and other scripts, are
// left alone byte for byte in every mode, reported, and the walk goes on; NUL
// padding, and NUL bytes past what is looked at, are copied, and marked UTF-16
// keeps its rules.
#include "harness.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

const time_t written = utc(1998, 3, 5, 13, 47, 59);
const std::string tag_text = "+++Date last modified: 05-Mar-1998\r\n\r\n";

// UTF-16 without a mark, of either byte order.
std::string utf16(const std::u16string& text, bool big_endian)
{
    std::string bytes;
    // 'N' is 0x004E and becomes 4E 00 in little-endian order, 00 4E in big-endian order, so Latin
    // text has a NUL in every character. The braces build a string of exactly two bytes;
    // parentheses would be read as a count and a fill byte.
    for (char16_t unit : text) {
        const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
        bytes += big_endian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
}

// The header Word for DOS writes (its magic, then the text's length and zeros to
// 128 bytes), then the text.
std::string word_document()
{
    // The s suffix keeps the NUL bytes inside the literal; without it the string would end at the
    // first one.
    std::string header = "\x31\xBE\0\0\0\xAB\0\0\0\0\0\0\0\0"s;
    header += "\x80\x01\0\0"s;
    header.resize(128, '\0');
    return header + "Quarterly report\r\nFigures follow.\r\n";
}

// The signature of an OLE compound file (Word 97 to 2003), then its header's fields.
std::string word97_document()
{
    std::string bytes = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s;
    // Each resize pads with zeros up to the offset where the next piece has to stand.
    bytes.resize(24, '\0');
    bytes += "\x3E\0\x03\0\xFE\xFF\x09\0\x06\0"s;
    bytes.resize(512, '\0');
    return bytes + "\xEC\xA5\xC1\0\x41\0\x09\x04"s;
}

struct sample {
    const char* what;
    const char* name;
    std::string bytes;
};

// The samples differ in where the NULs fall and in which control bytes come before them. The
// Cyrillic and Chinese letters hold no NUL at all, so there only spaces and line ends supply one.
// Some first characters mimic controls: 0x041A in little-endian order begins with 1A, a Ctrl-Z,
// and 0x0A05 in big-endian order begins with 0A, a line feed, so a reader that stops at either
// would see no NUL before it.
const std::vector<sample> samples = {
    {"a Word for DOS document", "REPORT.DOC", word_document()},
    {"UTF-16 LE of Latin text, CR LF", "NOTES.TXT", utf16(u"Notes for the week\r\nMonday\r\n", false)},
    {"UTF-16 LE of Latin text, LF", "LF.TXT", utf16(u"Notes\nMonday\n", false)},
    {"UTF-16 LE of Cyrillic text", "CYRILLIC.TXT", utf16(u"Книга отзывов\r\nПривет\r\n", false)},
    {"UTF-16 LE of Chinese text, a character stored with a CR byte first", "HAN.TXT",
     utf16(u"不是上海\r\n第二行\r\n", false)},
    {"UTF-16 BE of Latin text", "BIG.TXT", utf16(u"Notes\r\nMonday\r\n", true)},
    {"UTF-16 LE whose first line is empty", "EMPTY.TXT", utf16(u"\r\nNotes\r\n", false)},
    {"a Word 97 document, whose signature holds a Ctrl-Z before its first NUL", "MEMO.DOC", word97_document()},
    {"UTF-16 LE beginning with a character stored with a Ctrl-Z byte first", "KOT.TXT",
     utf16(u"\u041A 1\nsecond\n", false)},
    {"UTF-16 BE of Cyrillic text with LF", "KOTBE.TXT", utf16(u"\u041A 1\nsecond\n", true)},
    {"UTF-16 LE whose first character is stored with a LF byte", "GURMUKHI.TXT", utf16(u"\u0A05 1\nsecond\n", false)},
    {"UTF-16 BE with lone CR line ends, a LF byte first", "CR.TXT", utf16(u"\u0A05 1\rsecond\r", true)},
};

std::string refusal(const std::string& path)
{
    return "lmstamp: cannot stamp '" + path + "': it is not text (it holds NUL bytes)\n";
}

TEST(NotText, IsLeftAloneByteForByteInEveryModeAndReported)
{
    for (const sample& s : samples) {
        SCOPED_TRACE(s.what);
        test_dir dir;
        dir.write(s.name, s.bytes, written);
        dir.write("A.C", "int a;\r\n", written);
        // The runs share one directory and follow one another, so A.C is stamped by the first
        // --all and is up to date for those after it. The refused file must come through all six
        // untouched.
        for (const std::vector<std::string>& args : {std::vector<std::string>{"--check"}, {"--all"}, {"--diff"},
                                                     {"--all", "-k"}, {"--restore-times"}, {"--check", "--any-date"}}) {
            SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
            run_options options;
            options.args = args;
            const run_result run = run_lmstamp(dir.path(), options);
            // Modes that write count the refusal as a failed file and end with 1. Checking modes
            // end with 2, even in the first run, where A.C is also out of date: the trouble
            // outranks that answer.
            EXPECT_EQ(run.status, args[0] == "--all" || args[0] == "--restore-times" ? 1 : 2) << run.err;
            // Only the first line is compared, as a summary may follow it. Were there no newline
            // at all, npos + 1 would wrap to 0 and the empty string would fail the comparison.
            EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), refusal(s.name)) << run.err;
            // Bytes and time are looked at after each run, so a change is blamed on the mode that
            // made it.
            EXPECT_EQ(dir.read(s.name), s.bytes);
            EXPECT_EQ(dir.mtime(s.name).tv_sec, written);
        }
        EXPECT_EQ(dir.read("A.C"), "/* +++Date last modified: 05-Mar-1998 */\r\n\r\nint a;\r\n")
            << "the other file is stamped beside it";
    }
}

TEST(NotText, TheClassicRunPassesItOverAsAFileWithNoTextAndGoesOn)
{
    for (const sample& s : samples) {
        SCOPED_TRACE(s.what);
        test_dir dir;
        dir.add_scratch_dir();
        dir.write(s.name, s.bytes, written);
        // This file already carries the right tag, so its "Up to date" line shows that the walk
        // went on without anything having to be rewritten.
        dir.write("ZZ.TXT", "+++Date last modified: 05-Mar-1998\r\n\r\nup to date\r\n", written);
        const run_result run = run_lmstamp(dir.path());
        // Unlike --all, the classic run does not count the refused file as a failure: it complains
        // on standard error and still ends with 0.
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "Unable to read " + std::string(s.name) + ": it is not text (it holds NUL bytes)\n");
        EXPECT_EQ(run.out,
                  expected_walk(dir, {{s.name, "Found " + std::string(s.name) + "\nOpened " + s.name + "\n"},
                                      {"ZZ.TXT", check_head("ZZ.TXT", "+++Date last modified: 05-Mar-1998\n", 5, 3,
                                                            1998, "05-Mar-1998") +
                                                     "ZZ.TXT       : Up to date\n"}}));
        EXPECT_EQ(dir.read(s.name), s.bytes);
        EXPECT_EQ(dir.mtime(s.name).tv_sec, written);
    }
}

TEST(NotText, NulPaddingNulBytesFurtherOnAndMarkedUtf16KeepTodaysRules)
{
    struct row {
        const char* what;
        std::string bytes, stamped;
    } rows[] = {
        {"NUL padding after a Ctrl-Z", "text\r\n\x1A\0\0\0"s, tag_text + "text\r\n\x1A\0\0\0"s},
        {"NUL padding without a Ctrl-Z", "text\r\nmore\r\n\0\0\0"s, tag_text + "text\r\nmore\r\n\0\0\0"s},
        {"a Ctrl-Z ending a one-line text, NUL padding after it", "text\x1A\0\0\0"s, tag_text + "text\x1A\0\0\0"s},
        {"a NUL beyond the first bytes looked at", "text\r\n"s + std::string(600, 'x') + "\0y\r\n"s,
         tag_text + "text\r\n"s + std::string(600, 'x') + "\0y\r\n"s},
        {"marked UTF-16 LE", "\xFF\xFE"s + utf16(u"Notes\r\n", false),
         "\xFF\xFE"s + utf16(u"+++Date last modified: 05-Mar-1998\r\n\r\nNotes\r\n", false)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_dir dir;
        dir.write("T.TXT", r.bytes, written);
        run_options options;
        options.args = {"--all"};
        const run_result run = run_lmstamp(dir.path(), options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(dir.read("T.TXT"), r.stamped);
    }
}

}  // namespace
