// The quoting of names and the escaping of file text, against what GNU ls's
// --quoting-style=shell-escape prints for the same names in a UTF-8 locale (but
// for the bidirectional controls, which it prints as they are and the tool never
// does).
#include "support/quote.h"

#include <gtest/gtest.h>
#include <string>

namespace {

void append(void* out, const char* piece, std::size_t length)
{
    static_cast<std::string*>(out)->append(piece, length);
}

std::string shown(const std::string& name, bool always = false)
{
    std::string out;
    put_name(name.data(), name.size(), always, append, &out);
    return out;
}

std::string escaped(const std::string& text)
{
    std::string out;
    put_text(text.data(), text.size(), append, &out);
    return out;
}

TEST(Quote, NamesAreShownAsTheShellWouldReadThemBack)
{
    const struct {
        std::string name, shown;
    } cases[] = {
        {"A.C", "A.C"},
        {"MY FILE.TXT", "MY FILE.TXT"},      // printable: as it is
        {"ok \xc3\xa9", "ok \xc3\xa9"},      // UTF-8 letters too
        {"\xf0\x9f\x98\x80ok", "\xf0\x9f\x98\x80ok"},
        {"it's", "it's"},
        {"A.C\nB.C", "'A.C'$'\\n''B.C'"},
        {"\nlead", "''$'\\n''lead'"},
        {"\x1b[31mX", "''$'\\033''[31mX'"},
        {"tab\tx", "'tab'$'\\t''x'"},
        {"r\rx", "'r'$'\\r''x'"},
        {"del\x7f", "'del'$'\\177'"},
        {"a\x7f\x1b" "b", "'a'$'\\177\\033''b'"},
        {"x\n\ny", "'x'$'\\n\\n''y'"},
        {"\x01\x02", "''$'\\001\\002'"},
        {"bad\xffx", "'bad'$'\\377''x'"},
        {"\xc3", "''$'\\303'"},                     // a sequence cut short
        {"\xc0\xaf", "''$'\\300\\257'"},            // an overlong slash
        {"\xed\xa0\x80", "''$'\\355\\240\\200'"},   // a surrogate
        {"c1\xc2\x85x", "'c1'$'\\302\\205''x'"},    // a C1 control
        {"bidi\xe2\x80\xaex", "'bidi'$'\\342\\200\\256''x'"},
        {"iso\xe2\x81\xa6x", "'iso'$'\\342\\201\\246''x'"},
        {"a'b\nc", "'a'\\''b'$'\\n''c'"},
        {"'\tq", "''\\'''$'\\t''q'"},
        {"a\\b\n", "'a\\b'$'\\n'"},
        // Names that would read as quoting are quoted themselves.
        {"'q", "\"'q\""},
        {"\"dq", "'\"dq'"},
        {"'A.C'$'\\n''B.C'", "''\\''A.C'\\''$'\\''\\n'\\'''\\''B.C'\\'''"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown(c.name), c.shown) << c.name;
}

TEST(Quote, DiagnosticsQuoteEveryName)
{
    EXPECT_EQ(shown("src/A.C", true), "'src/A.C'");
    EXPECT_EQ(shown("MY FILE.TXT", true), "'MY FILE.TXT'");
    EXPECT_EQ(shown("it's", true), "\"it's\"");
    EXPECT_EQ(shown("$'x", true), "'$'\\''x'");
    EXPECT_EQ(shown("A\nB", true), "'A'$'\\n''B'");
}

TEST(Quote, FileTextKeepsTabsAndItsLastLineFeedAndEscapesTheRest)
{
    EXPECT_EQ(escaped("int x;\n"), "int x;\n");
    EXPECT_EQ(escaped("a\tb\n"), "a\tb\n");
    EXPECT_EQ(escaped("\x1b]0;title\x07\n"), "\\033]0;title\\a\n");
    EXPECT_EQ(escaped("over\rwrite\n"), "over\\rwrite\n");
    EXPECT_EQ(escaped("c1 \xc2\x9b" "2J\n"), "c1 \\302\\2332J\n");
    EXPECT_EQ(escaped("\xc9\xcd\xbb box\n"), "\xc9\xcd\xbb box\n") << "old code pages stay as they are";
    EXPECT_EQ(escaped("no end"), "no end");
    EXPECT_EQ(escaped("\n"), "\n");
}

}  // namespace
