/*
 * Holds the two wildcard matchers, xstrcmp and its case-folding twin xstricmp, to a plain
 * recursive matcher kept here as the yardstick. A hand-written table fixes the edge cases, then
 * both are compared with the yardstick on every short pattern and name over small alphabets, and
 * xstrcmp on longer random ones. Names of ten megabytes show that the stack does not grow with the
 * input. A null operand ends the process, so that case runs in a child program whose report is
 * read back.
 */
#include "support/xstrcmp.h"

#include "harness.h"

#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

// The plain recursive definition of a match, to compare the matcher with.
int reference(const unsigned char* p, const unsigned char* s, bool nocase)
{
    // Subtracting 32 maps 'a' (97) to 'A' (65), and nothing outside a-z changes. With unsigned
    // bytes, values above 0x7F cannot turn negative and slip into a wrong comparison.
    auto fold = [nocase](unsigned char c) { return nocase && c >= 'a' && c <= 'z' ? c - 32 : c; };
    if (*p == '\0')
        return *s == '\0';
    // A star first stands for nothing; if the rest then fails, it swallows one byte of the name
    // and is tried again from the same place in the pattern. This can take exponential time and
    // recurses as deep as the name is long, so operands given to it must stay short.
    if (*p == '*') {
        if (reference(p + 1, s, nocase))
            return 1;
        // Without this stop the star would go on swallowing bytes past the terminator.
        if (*s == '\0')
            return 0;
        return reference(p, s + 1, nocase);
    }
    // The test for the end of the name must come first, as s + 1 would otherwise step past the
    // terminator.
    if (*p == '?')
        return *s != '\0' && reference(p + 1, s + 1, nocase);
    // No test for the end of the name is needed: *p is not zero here, so it differs from the
    // terminator and && stops the recursion.
    return fold(*p) == fold(*s) && reference(p + 1, s + 1, nocase);
}

int reference(const std::string& pat, const std::string& str, bool nocase)
{
    return reference(reinterpret_cast<const unsigned char*>(pat.c_str()),
                     reinterpret_cast<const unsigned char*>(str.c_str()), nocase);
}

// Every string over the alphabet of up to max_length bytes.
std::vector<std::string> all_strings(const std::string& alphabet, size_t max_length)
{
    std::vector<std::string> strings{""};
    // The strings from begin to end are those of the previous length, and each is extended by
    // every letter. The end is taken before the vector grows, so new strings wait for the next
    // round: "ab" with length 2 gives "", a, b, aa, ab, ba, bb.
    for (size_t begin = 0, length = 1; length <= max_length; ++length) {
        const size_t end = strings.size();
        for (size_t i = begin; i < end; ++i)
            for (char c : alphabet)
                strings.push_back(strings[i] + c);
        begin = end;
    }
    return strings;
}

struct table_row {
    const char* pattern;
    const char* name;
    // The results expected from xstrcmp and xstricmp, compared for equality: a match must return
    // exactly 1, not just something other than zero.
    int exact;
    int nocase;
};

const table_row match_table[] = {
    {"", "", 1, 1},
    {"", "A", 0, 0},
    {"*", "", 1, 1},
    {"*", "ABC", 1, 1},
    {"?", "", 0, 0},
    {"?", "A", 1, 1},
    {"?", "AB", 0, 0},
    {"*.*", "MAKEFILE", 0, 0},
    {"*.*", ".", 1, 1},
    {"*.*", "A.", 1, 1},
    {"*.C", "X.C", 1, 1},
    {"*.C", "X.c", 0, 1},
    {"*.c", "X.C", 0, 1},
    {"*.C", "X.CPP", 0, 0},
    {"*.C", "X.C.C", 1, 1},
    {"MAKEFILE.*", "MAKEFILE", 0, 0},
    {"MAKEFILE.*", "MAKEFILE.", 1, 1},
    {"*.(C)", "A.(C)", 1, 1},
    {"*.(C)", "A.C", 0, 0},
    {"**", "AB", 1, 1},
    {"A", "*", 0, 0},
    {"A*", "A*", 1, 1},
    {"[A]", "A", 0, 0},
    {"[A]", "[A]", 1, 1},
    // Only a-z fold; bytes above 0x7F match only themselves.
    {"\xE4", "\xC4", 0, 0},
    {"\xE4", "\xE4", 1, 1},
    {"*\xFF", "A\xFF", 1, 1},
    {"@", "`", 0, 0},
    {"[", "{", 0, 0},
    {"?\\", "a\\", 1, 1},
};

TEST(Matcher, TableOfCases)
{
    for (const table_row& row : match_table) {
        EXPECT_EQ(xstrcmp(row.pattern, row.name), row.exact) << "'" << row.pattern << "' vs '" << row.name << "'";
        EXPECT_EQ(xstricmp(row.pattern, row.name), row.nocase) << "'" << row.pattern << "' vs '" << row.name << "'";
    }
}

TEST(Matcher, AgreesWithRecursiveDefinitionOnEveryShortPatternAndName)
{
    // Five letters give 3906 patterns of up to five bytes and 781 names of up to four, about three
    // million pairs. The alphabet contains '*' and '?', so names hold them too, as ordinary bytes.
    const std::vector<std::string> patterns = all_strings("ab.*?", 5);
    const std::vector<std::string> names = all_strings("ab.*?", 4);
    long matches = 0;
    for (const std::string& pat : patterns)
        for (const std::string& str : names) {
            const int expected = reference(pat, str, false);
            matches += expected;
            ASSERT_EQ(xstrcmp(pat.c_str(), str.c_str()), expected) << "'" << pat << "' vs '" << str << "'";
        }
    EXPECT_GT(matches, 100000);  // the sweep holds matches as well as failures
}

TEST(Matcher, FoldingAgreesWithRecursiveDefinition)
{
    // Both cases of one letter, the last letter of the folding range, and two bytes that are a
    // case pair in Latin-1 but must not fold.
    const std::string alphabet = "aAbz*?\xE4\xC4";
    const std::vector<std::string> patterns = all_strings(alphabet, 4);
    const std::vector<std::string> names = all_strings(alphabet, 3);
    for (const std::string& pat : patterns)
        for (const std::string& str : names) {
            ASSERT_EQ(xstricmp(pat.c_str(), str.c_str()), reference(pat, str, true)) << "'" << pat << "' vs '" << str << "'";
            ASSERT_EQ(xstrcmp(pat.c_str(), str.c_str()), reference(pat, str, false)) << "'" << pat << "' vs '" << str << "'";
        }
}

TEST(Matcher, AgreesWithRecursiveDefinitionOnLongerRandomOperands)
{
    // The seed is fixed, so a failing pair comes up again on the next run.
    std::mt19937 random(20261222);
    const std::string alphabet = "ab.*?";
    auto pick = [&](const std::string& from) {
        return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
    };
    auto make = [&](size_t max_length, const std::string& from) {
        std::string text(std::uniform_int_distribution<size_t>(0, max_length)(random), ' ');
        for (char& c : text)
            c = pick(from);
        return text;
    };
    for (int i = 0; i < 200000; ++i) {
        const std::string pat = make(10, alphabet);
        // Names built around the pattern match often; names at random rarely do.
        std::string str = make(14, "ab.");
        // On even rounds the name is made from the pattern, so it is sure to match: a star becomes
        // up to three bytes, a question mark one, and other bytes stay. "a*?" may give "ab.b", for
        // instance.
        if (i % 2 == 0) {
            str.clear();
            for (char c : pat)
                str += c == '*' ? make(3, "ab.") : std::string(1, c == '?' ? pick("ab.") : c);
        }
        ASSERT_EQ(xstrcmp(pat.c_str(), str.c_str()), reference(pat, str, false)) << "'" << pat << "' vs '" << str << "'";
    }
}

TEST(Matcher, NameOfTenMegabytesNeedsNoDeepStack)
{
    std::string name(10 * 1024 * 1024, 'a');
    EXPECT_EQ(xstrcmp("*a", name.c_str()), 1);
    EXPECT_EQ(xstrcmp("*b", name.c_str()), 0);
    EXPECT_EQ(xstrcmp("a*a*a*", name.c_str()), 1);
    EXPECT_EQ(xstricmp("*A", name.c_str()), 1);
    // With the last byte changed, the name also serves as a pattern without stars, so the pattern
    // is now ten megabytes long as well.
    name.back() = 'b';
    EXPECT_EQ(xstrcmp(name.c_str(), name.c_str()), 1);
    EXPECT_EQ(xstrcmp("***b", std::string(259, 'a').c_str()), 0);
}

// The line that a report names must hold the check of both operands.
void expect_assertion_report(const std::string& which)
{
    // The probe runs as a separate process, because the assertion would end the test program too.
    const run_result run = run_command(built_command({ASSERT_PROBE, which}), ".");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "") << "buffered output must be lost";
    std::smatch found;
    ASSERT_TRUE(std::regex_match(run.err, found,
                                 std::regex("Assertion failure: 'str && pat' on line ([0-9]+) in file 'xstrcmp.cpp'\n"
                                            "\nabnormal program termination\n")))
        << run.err;
    std::ifstream source(SOURCE_DIR "/support/xstrcmp.cpp");
    std::string line;
    // Reading as many lines as the reported number leaves that very line of the source in hand, so
    // the report is checked against the file itself and edits above the check do not break the
    // test.
    for (int number = std::stoi(found[1]); number > 0; --number)
        std::getline(source, line);
    EXPECT_NE(line.find("LMSTAMP_CHECK(str && pat)"), std::string::npos) << line;
}

TEST(Matcher, NullOperandEndsTheProcessWithTheAssertionReport)
{
    for (const char* which : {"xstrcmp-pattern", "xstrcmp-name", "xstricmp-pattern", "xstricmp-name"}) {
        SCOPED_TRACE(which);
        expect_assertion_report(which);
    }
}

}  // namespace
