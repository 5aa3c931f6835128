// Names that could forge output, in every mode: a name holding a newline, an
// escape sequence or bytes that are not UTF-8 never reaches standard output or
// error as it is (but with --null, which hands paths to xargs -0 as they are).
#include "harness.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const time_t written = utc(1998, 3, 5, 13, 47, 59);
const std::string date = "05-Mar-1998";
// Printed raw, this one name would fill three lines, the middle one reading like a genuine report
// that B.C was stamped.
const std::string forged = "A.C\nB.C: stamped 01-Jan-2000\nZ.C";
// Ordinary stretches stand in single quotes and control bytes in $'...', which the shell joins
// back into one word.
const std::string forged_shown = "'A.C'$'\\n''B.C: stamped 01-Jan-2000'$'\\n''Z.C'";
const std::string red = "\x1b[31mRED.TXT";
// The escape byte comes first in the name, so the quoted form opens with an empty pair of quotes.
const std::string red_shown = "''$'\\033''[31mRED.TXT'";
const std::string latin = "CAF\xC9.TXT";  // Latin-1, not UTF-8
// 311 is octal for 0xC9, that is 3 x 64 + 8 + 1 = 201.
const std::string latin_shown = "'CAF'$'\\311''.TXT'";

// Each name matches a pattern of the tool and none of the files is up to date, so every one has to
// be reported. Only the Latin-1 one carries a date tag, which --restore-times needs.
struct hostile_names {
    test_dir dir;
    hostile_names()
    {
        dir.write(forged, "int a;\r\n", written);
        dir.write(red, "text\r\n", written);
        dir.write(latin, "+++Date last modified: 01-Jan-1990\r\n\r\n", written);
        dir.add_scratch_dir();
    }
};

bool has_raw(const std::string& text, const std::string& name)
{
    return text.find(name) != std::string::npos;
}

TEST(Names, NoModePrintsANameThatCouldForgeALine)
{
    const std::vector<std::vector<std::string>> modes = {
        {}, {"-c"}, {"-c", "-q"}, {"-c", "-v"}, {"-t", "-c"}, {"-c", "-r", "."}, {"-a"},
    };
    for (const auto& args : modes) {
        SCOPED_TRACE(args.empty() ? "classic" : args[0] + (args.size() > 1 ? " " + args[1] : ""));
        // The classic run and -a change the files, so each mode starts from a fresh directory.
        hostile_names n;
        run_options options;
        options.args = args;
        const run_result run = run_lmstamp(n.dir.path(), options);
        for (const std::string& name : {forged, red, latin}) {
            EXPECT_FALSE(has_raw(run.out, name)) << run.out;
            EXPECT_FALSE(has_raw(run.err, name)) << run.err;
        }
        // Looking for the bare escape byte also catches a name that was printed only in part or
        // with other bytes altered.
        EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
        EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
    }
}

TEST(Names, EachModeShowsTheNameQuotedAsTheShellWouldReadItBack)
{
    hostile_names n;
    run_options options;
    options.args = {"-c"};
    const run_result check = run_lmstamp(n.dir.path(), options);
    EXPECT_NE(check.out.find(forged_shown + ": not up to date (" + date + ")\n"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(red_shown + ": not up to date (" + date + ")\n"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(latin_shown + ": not up to date (" + date + ")\n"), std::string::npos) << check.out;

    options.args = {"-c", "-q"};
    const run_result quiet = run_lmstamp(n.dir.path(), options);
    // Three files must give three newlines; the forged name, printed raw, would bring two more and
    // make it five.
    int lines = 0;
    for (char c : quiet.out)
        lines += c == '\n';
    EXPECT_EQ(lines, 3) << "one line for each file:\n" << quiet.out;

    options.args = {"-t", "-c"};
    const run_result times = run_lmstamp(n.dir.path(), options);
    // The whole output is compared: the other two files hold no date tag, so there is no time to
    // restore and nothing to print for them.
    EXPECT_EQ(times.out, latin_shown + ": time would be set to 01-Jan-1990\n");

    // The classic run: in the column lines and the copy's name alike.
    test_dir one;
    one.write(red, "text\r\n", written);
    one.add_scratch_dir();
    const run_result classic = run_lmstamp(one.path());
    EXPECT_NE(classic.out.find("Found " + red_shown + "\n"), std::string::npos) << classic.out;
    EXPECT_NE(classic.out.find(red_shown + " : Not up to date\n"), std::string::npos) << classic.out;
    // The directory and the name are quoted as one path, so the quotes open around $$$/ and no
    // empty pair comes before the escape byte.
    EXPECT_NE(classic.out.find("Temporary file name='$$$/'$'\\033''[31mRED.TXT'\n"), std::string::npos)
        << classic.out;
}

TEST(Names, DiagnosticsQuoteTheName)
{
    test_dir dir;
    dir.mkdir("d");
    dir.write("d/" + forged, "int a;\r\n", written);
    // A hard link gives the file a second name, which makes the tool refuse it and so print the
    // name in a diagnostic.
    ASSERT_EQ(link(dir.at("d/" + forged).c_str(), dir.at("d/OTHER").c_str()), 0);
    run_options options;
    options.args = {"-a", "d"};
    const run_result run = run_lmstamp(dir.path(), options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "lmstamp: cannot stamp 'd/A.C'$'\\n''B.C: stamped 01-Jan-2000'$'\\n''Z.C': it has 2 names\n"
                       "lmstamp: 0 stamped, 0 up to date, 1 failed\n");
}

TEST(Names, NullEndedPathsAreWrittenAsTheyAreForXargs)
{
    hostile_names n;
    run_options options;
    options.args = {"-c", "--null"};
    const run_result run = run_lmstamp(n.dir.path(), options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "") << "no summary, as with --quiet";
    std::vector<std::string> paths;
    // Only pieces that end in a NUL are collected, so a last path without its terminator would be
    // missing from the list.
    for (size_t at = 0, end; (end = run.out.find('\0', at)) != std::string::npos; at = end + 1)
        paths.push_back(run.out.substr(at, end - at));
    std::vector<std::string> expected;
    // The expected names are picked from the directory listing, so the order of the output is
    // checked as well as its content.
    for (const std::string& name : n.dir.listing())
        if (name == forged || name == red || name == latin)
            expected.push_back(name);
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(run.out.back(), '\0');
}

}  // namespace
