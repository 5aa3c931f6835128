// The tag-line grammar with the kinds' comment marks and with marks of one's own,
// the marks the kinds' table yields, and the text forms and first lines beneath.
#include "fsport/text_form.h"
#include "updater/file_kinds.h"
#include "updater/tag_line.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Passes the length along with the pointer, so a NUL inside the text reaches is_tag_line as a
// character and does not cut the line short; two of the rejected lines below depend on that.
// Without marks of its own, a call uses the kinds' table.
bool tag_line(const std::string& text, const comment_marks* marks = kind_marks, int count = kind_mark_count)
{
    return is_tag_line(text.data(), text.size(), marks, count);
}

TEST(TagLine, TheKindsYieldTheirSevenStylesOnce)
{
    std::vector<std::pair<std::string, std::string>> styles;
    for (int i = 0; i < kind_mark_count; ++i)
        styles.emplace_back(kind_marks[i].opener, kind_marks[i].closer);
    // The comparison covers order as well as content, so reordering the table fails here too.
    // Openers and closers keep the blanks they are written with, and the pair of empty strings
    // stands for a tag line with no comment around it.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"", ""}, {";  ", ""}, {"# ", ""}, {"@REM ", ""}, {"/* ", " */"}, {"// ", ""}, {"| ", ""}};
    EXPECT_EQ(styles, expected);
}

TEST(TagLine, TheTagLineOfEveryKindIsOneWhateverItsDate)
{
    // The last two dates stretch the year: -1 gives a second hyphen, as in 31-Dec--0001, and 10000
    // has five digits. Both make a date of 12 characters instead of 11.
    for (const file_kind& kind : file_kinds)
        for (const char* date : {"05-Mar-1998", "01-Jan-1990", "29-Feb-2000", "31-Dec--0001", "01-Jan-10000"}) {
            char line[64];
            std::snprintf(line, sizeof line, kind.format, date_tag, date);
            std::string text = line;
            // Keeps only what precedes the first newline, since the grammar judges a line without
            // its end. A format without a newline would make find return npos, and erase would
            // then throw.
            text.erase(text.find('\n'));
            EXPECT_TRUE(tag_line(text)) << kind.pattern << ": " << text;
        }
}

TEST(TagLine, BlanksOneOpenerTheTagTextADateOneCloserAndNothingElse)
{
    const std::string tag = "+++Date last modified: ";
    // The blanks around the marks may be missing or be tabs, @REM matches in either letter case,
    // and an opener and a closer may each stand without the other.
    for (const std::string& line : {
             tag + "05-Mar-1998",
             " \t;  " + tag + "05-Mar-1998 \t",
             ";" + tag + "05-Mar-1998",
             "#" + tag + "05-Mar-1998",
             "@REM " + tag + "05-Mar-1998",
             "@rem\t" + tag + "05-Mar-1998",
             "@Rem" + tag + "05-Mar-1998",
             "/* " + tag + "05-Mar-1998 */",
             "/*" + tag + "05-Mar-1998*/  ",
             "/* " + tag + "05-Mar-1998",
             tag + "05-Mar-1998 */",
             "// " + tag + "05-Mar-1998",
             "|" + tag + "05-Mar-1998",
             tag + "31-Feb-1998",  // the form counts, not the calendar
             tag + "01-Jan--0001",
             tag + "01-Jan-10000",
         }) {
        EXPECT_TRUE(tag_line(line)) << line;
    }
    // The list needs one element type, so lines not built from tag are wrapped in std::string. The
    // near misses show the limits: a second opener or closer fails, the tag text and the month are
    // case-sensitive, the day has exactly two digits, the year at least four even after a minus,
    // and a vertical tab or a 0xA0 byte is no blank.
    for (const std::string& line : {
             std::string(""),
             "int x; /* " + tag + "05-Mar-1998 */",
             "/* " + tag + "05-Mar-1998 */ int x;",
             "/* /* " + tag + "05-Mar-1998 */",
             "/* " + tag + "05-Mar-1998 */ */",
             "; # " + tag + "05-Mar-1998",
             std::string("+++date last modified: 05-Mar-1998"),
             std::string("+++Date last modified:05-Mar-1998"),
             tag + " 05-Mar-1998",
             tag,
             tag + "5-Mar-1998",
             tag + "005-Mar-1998",
             tag + "05-mar-1998",
             tag + "05-MAR-1998",
             tag + "05-Mar-98",
             tag + "05-Mar-199",
             tag + "05-Mar--199",
             tag + "05/Mar/1998",
             tag + "05-Mar-1998x",
             tag + "05-Mar-1998 -",
             "REM " + tag + "05-Mar-1998",
             "@REMARK " + tag + "05-Mar-1998",
             "** " + tag + "05-Mar-1998",
             std::string("\0", 1) + tag + "05-Mar-1998",
             tag + "05-Mar-1998" + std::string("\0", 1),
             "\v" + tag + "05-Mar-1998",
             "\xA0" + tag + "05-Mar-1998",
         }) {
        EXPECT_FALSE(tag_line(line)) << testing::PrintToString(line);
    }
}

TEST(TagLine, MarksOfOnesOwnJoinWithoutChangingTheRule)
{
    const std::string tag = "+++Date last modified: 05-Mar-1998";
    const comment_marks own[] = {
        {"REM ", ""}, {"<!-- ", " -->"}, {"#", ""}, {"#!", ""}, {"+", ""}, {"0123456789ABCDEF", "FEDCBA9876543210"}};
    const int count = sizeof own / sizeof own[0];
    for (const std::string& line : {"REM " + tag, "rem " + tag, "<!--" + tag + "-->", "<!-- " + tag + " -->",
                                    "#! " + tag, "# " + tag, tag, "+ " + tag, "0123456789abcdef " + tag + " FEDCBA9876543210"})
        EXPECT_TRUE(tag_line(line, own, count)) << line;
    for (const std::string& line : {"/* " + tag + " */", "// " + tag, "<!-- " + tag + " */", "#!# " + tag})
        EXPECT_FALSE(tag_line(line, own, count)) << line;
}

// One input and the span expected of it. Both lengths are in bytes, not code units: the UTF-16
// text a, CR, LF has length 2 and end_length 4. When file_end is false, more bytes may follow
// data, so a line whose end is not yet certain is unknown.
struct span_case {
    std::string data;
    text_encoding encoding;
    bool file_end;
    std::size_t length;
    line_end end;
    std::size_t end_length;
};

TEST(TextForm, TheFirstLineEndsAtLfCrLfALoneCrOrTheEndOfTheText)
{
    using namespace std::string_literals;
    const text_encoding bytes = text_encoding::bytes, le = text_encoding::utf16le, be = text_encoding::utf16be;
    // Literals holding NULs need the s suffix, or the string would stop at the first one. A Ctrl-Z
    // gives text_end even when file_end is false, because nothing after it can change the line.
    const span_case cases[] = {
        {"abc\ndef", bytes, true, 3, line_end::lf, 1},
        {"abc\r\ndef", bytes, false, 3, line_end::crlf, 2},
        {"abc\rdef\n", bytes, true, 3, line_end::cr, 1},
        {"abc\r", bytes, true, 3, line_end::cr, 1},
        {"abc\r", bytes, false, 3, line_end::unknown, 0},  // a LF may come next
        {"abc", bytes, true, 3, line_end::text_end, 0},
        {"abc", bytes, false, 3, line_end::unknown, 0},
        {"ab\x1A\ncd", bytes, false, 2, line_end::text_end, 0},
        {"", bytes, true, 0, line_end::text_end, 0},
        {"\n", bytes, true, 0, line_end::lf, 1},
        {"\r\r\n", bytes, true, 0, line_end::cr, 1},
        {"a\0\r\0\n\0"s, le, false, 2, line_end::crlf, 4},
        {"\x0A\x0D\x0D\x0A\n\0"s, le, false, 4, line_end::lf, 2},  // units 0D0A and 0A0D are no line ends
        {"\0a\0\r\0b"s, be, false, 2, line_end::cr, 2},
        {"\0a\0\x1A"s, be, false, 2, line_end::text_end, 0},
        {"a\0b"s, le, true, 2, line_end::text_end, 0},  // half a unit is none
        {"a\0\r\0\n"s, le, true, 2, line_end::cr, 2},
    };
    for (const span_case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        // The mark length is 0 because the data starts at the text itself; the last field is the
        // size of a code unit, one byte or two.
        const text_form form{c.encoding, 0, c.encoding == bytes ? 1 : 2};
        const line_span span = first_line_span(form, reinterpret_cast<const unsigned char*>(c.data.data()),
                                               c.data.size(), c.file_end);
        EXPECT_EQ(span.length, c.length);
        EXPECT_EQ(span.end, c.end);
        EXPECT_EQ(span.end_length, c.end_length);
    }
}

TEST(TextForm, TheMarkTellsTheEncoding)
{
    using namespace std::string_literals;
    // The little-endian UTF-32 mark begins with the UTF-16 one, so the longer must be tried first:
    // FF FE 00 is still UTF-16, and only a fourth byte of 00 makes it UTF-32. An incomplete mark
    // counts as plain bytes with mark length 0.
    const struct {
        std::string bytes;
        text_encoding encoding;
        int mark_length;
    } cases[] = {
        {"", text_encoding::bytes, 0},
        {"abc", text_encoding::bytes, 0},
        {"\xEF\xBB\xBFx", text_encoding::bytes, 3},
        {"\xEF\xBB", text_encoding::bytes, 0},
        {"\xFF\xFE", text_encoding::utf16le, 2},
        {"\xFF\xFE\0"s, text_encoding::utf16le, 2},
        {"\xFF\xFEx\0"s, text_encoding::utf16le, 2},
        {"\xFE\xFF\0x"s, text_encoding::utf16be, 2},
        {"\xFF\xFE\0\0"s, text_encoding::utf32, 4},
        {"\0\0\xFE\xFF"s, text_encoding::utf32, 4},
        {"\0\0\xFF\xFE"s, text_encoding::bytes, 0},
        {"\xFF", text_encoding::bytes, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const text_form form = text_form_of(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(form.encoding, c.encoding);
        EXPECT_EQ(form.mark_length, c.mark_length);
    }
}

std::string utf16le(const std::u16string& text)
{
    std::string bytes;
    // Low byte first: the unit 20AC becomes AC 20. Units are not checked, so half a surrogate pair
    // passes through for the tests that need one. The braces matter, as parentheses would select
    // the constructor taking a count and a character.
    for (char16_t unit : text)
        bytes += std::string{static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    return bytes;
}

TEST(TextForm, AUtf16FirstLineIsShownInUtf8AsDosTextReadsIt)
{
    // Unlike first_line_span, a lone CR does not end the line here and is kept in the output. The
    // literal after \x1A is split because the b would otherwise be read as another hex digit.
    const struct {
        std::string data;
        int characters;
        std::string shown;
    } cases[] = {
        {utf16le(u"Hi\r\nthere"), 80, "Hi\n"},
        {utf16le(u"a\rb\nc"), 80, "a\rb\n"},
        {utf16le(u"a\x1A" "b"), 80, "a"},
        {utf16le(u"\u00E9\u20AC\U0001F600!"), 80, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!"},
        {utf16le(u"\xD800x"), 80, "\xEF\xBF\xBDx"},  // half a pair
        {utf16le(u"x\xDC00"), 80, "x\xEF\xBF\xBD"},
        {utf16le(std::u16string(100, u'y')), 80, std::string(80, 'y')},
        {utf16le(u"\U0001F600\U0001F600"), 1, "\xF0\x9F\x98\x80"},  // a pair is one character
        {utf16le(u"ab") + "c", 80, "ab"},
    };
    // The mark length is 2 although the data carries no mark: the function is handed the text
    // after the mark and skips nothing itself.
    const text_form form{text_encoding::utf16le, 2, 2};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        // Room for the largest limit used, 80 characters of up to four UTF-8 bytes each, plus the
        // closing NUL, which the returned length leaves out.
        char line[4 * 80 + 1];
        const std::size_t length = utf16_first_line(form, reinterpret_cast<const unsigned char*>(c.data.data()),
                                                    c.data.size(), c.characters, line);
        EXPECT_EQ(std::string(line, length), c.shown);
        EXPECT_EQ(line[length], '\0');
    }
    // The length 4 is spelled out because the text starts with a NUL. Its two units, 00E9 and
    // 000A, give three bytes of UTF-8 and a NUL, which fit the 8-byte buffer despite the limit of
    // 80.
    const std::string be = std::string("\0\xE9\0\n", 4);
    char line[8];
    utf16_first_line({text_encoding::utf16be, 2, 2}, reinterpret_cast<const unsigned char*>(be.data()), 4, 80, line);
    EXPECT_STREQ(line, "\xC3\xA9\n");
}

}  // namespace
