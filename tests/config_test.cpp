// Configuration files: their lines into the record (kinds, excludes, ignore-case),
// bad lines with their numbers, the search upwards, files that may not be
// trusted, and the rule of exclude patterns with a '/'.
#include "fsport/config_file.h"
#include "harness.h"
#include "updater/config.h"
#include "updater/excludes.h"
#include "updater/file_kinds.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Checks the configuration parser, the exclude matcher and the upward search for a file by what
// they store and what they print, word for word. The cases share this one record. parse and load
// make the same call twice: in a child whose standard error is captured, then in this process with
// standard error silenced, so that the record can be looked at afterwards. Every later parse or
// load writes to the same record, so checks on it belong directly after the call they are about.
config_rules rules;

// Runs a call with standard error sent nowhere: its reports are looked at in a child.
template <typename call>
auto quietly(call c)
{
    // What is still buffered goes out before the descriptor is redirected; afterwards it would end
    // in /dev/null.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int nowhere = open("/dev/null", O_WRONLY);
    // Redirecting the descriptor itself also silences code that writes to it without stdio.
    // Descriptor 2 is then a second handle on /dev/null, so the first can be closed.
    dup2(nowhere, STDERR_FILENO);
    close(nowhere);
    // The result is kept in a variable because standard error has to be put back before returning;
    // the call must therefore return a value.
    const auto result = c();
    dup2(saved, STDERR_FILENO);
    close(saved);
    return result;
}

// The verdict comes from the parse in this process, the text from the one in the child.
struct parse_run {
    bool good;
    std::string err;
};

// The text is passed by pointer and length, so a NUL byte inside it reaches the parser, as the
// "exclude A\0B" row needs. The name given is "cfg", which is why the expected reports begin with
// "lmstamp: cfg:".
parse_run parse(const std::string& text)
{
    bool good = false;
    // The exit status carries the verdict, 0 for good and 1 for bad. What the child writes to the
    // record is lost with its process, hence the second parse below. _Exit leaves without running
    // the test program's exit handlers.
    const run_result run = run_in_child([&] {
        rules = config_rules{};
        std::_Exit(config_parse("cfg", text.data(), text.size(), &rules) ? 0 : 1);
    });
    // Emptied first, so that no kinds or excludes of an earlier text are counted with this one.
    rules = config_rules{};
    good = quietly([&] { return config_parse("cfg", text.data(), text.size(), &rules); });
    // The two parses must agree, or the captured text would not belong to the record the caller
    // looks at.
    EXPECT_EQ(run.status, good ? 0 : 1);
    return {good, run.err};
}

// The kind's format is itself the printf format and takes two strings, first the tag, then the
// date. The result is cut at 127 characters.
std::string tag_of(const config_kind& kind)
{
    char line[128];
    std::snprintf(line, sizeof line, kind.format, date_tag, "05-Mar-1998");
    return line;
}

// One good text mixes what the parser has to accept: a UTF-8 byte order mark, both line endings,
// blank lines, comments, leading blanks, a tab between words and a pattern that occurs twice.
TEST(Config, LinesBecomeKindsExcludesAndIgnoreCase)
{
    const parse_run run = parse("\xEF\xBB\xBF# Pascal, BASIC, dBase and Fortran\r\n"
                                "kind *.PAS \"{ \" \" }\"\r\n"
                                "\r\n"
                                "   kind *.BAS \"REM \"   # a comment after the words\n"
                                "kind *.PRG \"* \" single\n"
                                "kind *.FOR \"C \" \"\" single\n"
                                "kind \"MY FILE.*\" \"\\\"\\\\ \"\n"
                                "exclude OLD/*\n"
                                "exclude \t*/BUILD/*\n"
                                "ignore-case\n"
                                "kind *.PAS \"(* \" \" *)\"\n");
    ASSERT_TRUE(run.good) << run.err;
    EXPECT_EQ(run.err, "");
    // This has to stop the test on failure: the loop below runs to kind_count, and a count above
    // six would read past the end of rows.
    ASSERT_EQ(rules.kind_count, 6);
    // The tag of a single kind ends in one newline, the others in two, which leaves a blank line
    // after the tag. An empty closer, written as "" or left out, adds nothing before the newline.
    struct row {
        const char* pattern;
        const char* opener;
        const char* closer;
        bool single;
        const char* tag;
    } rows[] = {
        {"*.PAS", "{ ", " }", false, "{ +++Date last modified: 05-Mar-1998 }\n\n"},
        {"*.BAS", "REM ", "", false, "REM +++Date last modified: 05-Mar-1998\n\n"},
        {"*.PRG", "* ", "", true, "* +++Date last modified: 05-Mar-1998\n"},
        {"*.FOR", "C ", "", true, "C +++Date last modified: 05-Mar-1998\n"},
        {"MY FILE.*", "\"\\ ", "", false, "\"\\ +++Date last modified: 05-Mar-1998\n\n"},
        {"*.PAS", "(* ", " *)", false, "(* +++Date last modified: 05-Mar-1998 *)\n\n"},
    };
    for (int i = 0; i < rules.kind_count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(rules.kinds[i].pattern, rows[i].pattern);
        EXPECT_STREQ(rules.kinds[i].opener, rows[i].opener);
        EXPECT_STREQ(rules.kinds[i].closer, rows[i].closer);
        EXPECT_EQ(rules.kinds[i].single, rows[i].single);
        EXPECT_EQ(tag_of(rules.kinds[i]), rows[i].tag);
    }
    ASSERT_EQ(rules.exclude_count, 2);
    EXPECT_STREQ(rules.excludes[0], "OLD/*");
    EXPECT_STREQ(rules.excludes[1], "*/BUILD/*");
    EXPECT_TRUE(rules.ignore_case);

    // The first kind that matches decides, whatever the case with ignore-case.
    EXPECT_EQ(config_classify(rules, "UNIT.PAS", false), &rules.kinds[0]);
    // The record says ignore-case at this point, yet the lower-case name finds nothing: only the
    // last argument decides how case is treated, so callers have to pass the setting on.
    EXPECT_EQ(config_classify(rules, "unit.pas", false), nullptr);
    EXPECT_EQ(config_classify(rules, "unit.pas", true), &rules.kinds[0]);
    EXPECT_EQ(config_classify(rules, "MY FILE.TXT", false), &rules.kinds[4]);
    EXPECT_EQ(config_classify(rules, "HELLO.C", true), nullptr);
}

TEST(Config, BadLinesAreEachReportedWithTheirNumbers)
{
    // Both are exactly as long as allowed, 64 and 16 bytes. The rows that add one more letter give
    // 65 and 17 and must fail.
    const std::string long_pattern(64, 'P'), long_marker(16, 'M');
    struct row {
        std::string line;
        std::string fault;  // empty: the line is good
    } rows[] = {
        {"kind *.PAS", "kind needs a pattern and an opener in double quotes"},
        {"kind *.PAS {", "kind needs a pattern and an opener in double quotes"},
        {"kind *.PAS \"{ \" }", "after the opener, only a closer in double quotes and 'single' may follow"},
        {"kind *.PAS \"{ \" \" }\" single single", "after the opener, only a closer in double quotes and 'single' may follow"},
        {"kind *.PAS \"{ \" single \" }\"", "after the opener, only a closer in double quotes and 'single' may follow"},
        {"kind *.PAS \"{ ", "a quoted text does not end"},
        {"kind *.PAS \"{ \"\" }\"", "a blank must follow a closing quote"},
        {"kind *.PAS \"\\n\"", "a backslash in quotes goes only before '\"' or '\\'"},
        {"kind *.P\"AS \"{ \"", "a quote inside a word"},
        {"kind SRC/*.PAS \"{ \"", "a kind's pattern is matched against names, which hold no '/'"},
        {"kind \"\" \"{ \"", "an empty pattern"},
        {"kind " + long_pattern + " \"{ \"", ""},
        {"kind " + long_pattern + "P \"{ \"", "a pattern is longer than 64 bytes"},
        {"kind *.PAS \"" + long_marker + "\" \"" + long_marker + "\"", ""},
        {"kind *.PAS \"" + long_marker + "M\"", "an opener is longer than 16 bytes"},
        {"kind *.PAS \"{ \" \"" + long_marker + "M\"", "a closer is longer than 16 bytes"},
        {"kind *.PAS \"100% \"", "an opener is printable ASCII in double quotes, without '%'"},
        {"kind *.PAS \"\xC2\xA7 \"", "an opener is printable ASCII in double quotes, without '%'"},
        {"kind *.PAS \"{ \" \"%s\"", "a closer is printable ASCII in double quotes, without '%'"},
        {"kind *.PAS \"{\t\"", "an opener is printable ASCII in double quotes, without '%'"},
        {"exclude", "exclude needs one pattern"},
        {"exclude A B", "exclude needs one pattern"},
        {"exclude " + long_pattern + "P", "a pattern is longer than 64 bytes"},
        {"exclude \"MY OLD/*\"", ""},
        {"ignore-case yes", "ignore-case takes nothing after it"},
        {"ignorecase", "not a setting: kind, exclude or ignore-case"},
        {"\"kind\" *.PAS \"{ \"", "not a setting: kind, exclude or ignore-case"},
        {"exclude A\x01" "B", "a control character"},
        {std::string("exclude A\0B", 11), "a control character"},
        {"exclude " + std::string(1100, 'x'), "a line is longer than 1024 bytes"},
        {"a b c d e f g h i", "too many words"},
    };
    // All at once: every bad line is reported, with its own number.
    std::string text, expected;
    int number = 0;
    for (const row& r : rows) {
        // The number goes up before it is tested, so row 1 ends in a newline, row 2 in CR LF, and
        // so on by turns. Good rows take a number too, though they add nothing to the expected
        // text.
        text += r.line + (++number % 2 == 0 ? "\r\n" : "\n");
        if (!r.fault.empty())
            expected += "lmstamp: cfg:" + std::to_string(number) + ": " + r.fault + "\n";
    }
    // One bad line makes the whole text bad, but the parser must still go on to the last line.
    const parse_run all = parse(text);
    EXPECT_FALSE(all.good);
    EXPECT_EQ(all.err, expected);
    // And each line alone, so that no fault hides behind another.
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        // The comment in front puts the tested line at number 2. No newline follows it, so a last
        // line that simply ends is covered as well.
        const parse_run one = parse("# first\n" + r.line);
        EXPECT_EQ(one.good, r.fault.empty());
        EXPECT_EQ(one.err, r.fault.empty() ? "" : "lmstamp: cfg:2: " + r.fault + "\n");
    }
}

TEST(Config, TheRoomForKindsAndExcludesIsBounded)
{
    std::string kinds, excludes;
    // Fills the room to the last place, with a different pattern on each line; this must still be
    // accepted.
    for (int i = 0; i < config_kind_room; ++i)
        kinds += "kind *." + std::to_string(i) + " \"; \"\n";
    for (int i = 0; i < config_exclude_room; ++i)
        excludes += "exclude OLD" + std::to_string(i) + "\n";
    EXPECT_TRUE(parse(kinds + excludes).good);
    EXPECT_EQ(rules.kind_count, config_kind_room);
    EXPECT_EQ(rules.exclude_count, config_exclude_room);
    // With room for 64 kinds and 256 excludes, the two lines too many are 64 + 256 + 1 = 321 and
    // 322. The second is reported although the first has already failed. The limits stand as
    // digits in the expected messages, so a change of the constants needs a change here.
    const parse_run over = parse(kinds + excludes + "kind *.X \"; \"\nexclude X\n");
    EXPECT_FALSE(over.good);
    EXPECT_EQ(over.err, "lmstamp: cfg:" + std::to_string(config_kind_room + config_exclude_room + 1) +
                            ": more than 64 kinds\nlmstamp: cfg:" +
                            std::to_string(config_kind_room + config_exclude_room + 2) + ": more than 256 excludes\n");
}

TEST(Excludes, APatternWithASlashIsMatchedAgainstThePath)
{
    struct row {
        const char* pattern;
        const char* path;
        bool directory;
        bool excluded;
    } rows[] = {
        {"*.BAK", "src/OLD.BAK", false, true},      // no '/': the name
        {"OLD", "src/OLD", true, true},
        {"OLD", "OLD/A.C", false, false},
        {"OLD/*", "OLD/A.C", false, true},           // a '/': the path from the base
        {"OLD/*", "OLD/SUB/A.C", false, true},       // '*' takes '/' too
        {"OLD/*", "src/OLD/A.C", false, false},
        {"OLD/*", "OLD", true, true},                // all beneath it would be excluded
        {"OLD/*", "OLD", false, false},              // a file named OLD is not beneath
        {"OLD/*.C", "OLD", true, false},             // not all of it
        {"*/BUILD/*", "src/BUILD/X.C", false, true},
        {"*/BUILD/*", "src/BUILD", true, true},
        {"*/BUILD/*", "BUILD/X.C", false, false},
        {"*/BUILD/", "a/b/BUILD", true, true},
        {"*/BUILD/", "a/b/BUILD", false, false},
        {"./OLD/*", "./OLD/A.C", false, true},
        {"/OLD/*", "OLD/A.C", false, true},
        {"O?D/A.C", "OLD/A.C", false, true},
        {"old/*", "OLD/A.C", false, false},          // exactly, as -e
    };
    for (const row& r : rows)
        EXPECT_EQ(exclude_matches(r.pattern, r.path, r.directory), r.excluded)
            << r.pattern << " " << r.path << (r.directory ? "/" : "");
    const char* patterns[] = {"*.BAK", "OLD/*"};
    // One matching pattern is enough, here the second. The count alone says how many are looked
    // at, so with 0 nothing is excluded although the array has entries.
    EXPECT_TRUE(excluded_by(patterns, 2, "OLD/X.C", false));
    EXPECT_FALSE(excluded_by(patterns, 2, "NEW/X.C", false));
    EXPECT_FALSE(excluded_by(patterns, 0, "OLD/X.C", false));
}

// A tree whose top has .git, so that no search leaves the test's directory.
struct tree {
    test_dir dir;
    tree()
    {
        dir.mkdir(".git");
        // Three levels below the top, so that a search from src/deep can meet a file in deep, src,
        // proj or the top itself.
        std::filesystem::create_directories(dir.at("proj/src/deep"));
    }
    // The mode is set by chmod after writing, because the umask would cut bits from a mode given
    // at creation, and the tests need 0666 and 0664 exactly.
    void config(const std::string& at, const std::string& text, mode_t mode = 0644) const
    {
        dir.write(at, text);
        chmod(dir.at(at).c_str(), mode);
    }
};

struct load_run {
    config_load_result result;
    std::string err;
};

// One load, as the first of a run.
load_run load(const std::string& directory, const char* named = nullptr)
{
    // The child starts with whatever earlier loads in this process left behind, so it begins a run
    // of its own; otherwise a notice given once in a run could be absent from the captured text.
    // The exit status carries the result's number.
    const run_result run = run_in_child([&] {
        config_loads_begin();
        std::_Exit(static_cast<int>(config_load(directory.c_str(), named, &rules)));
    });
    config_loads_begin();
    const config_load_result result = quietly([&] { return config_load(directory.c_str(), named, &rules); });
    EXPECT_EQ(run.status, static_cast<int>(result));
    return {result, run.err};
}

TEST(Config, TheNearestFileAboveTheDirectoryIsReadAndExcludesAreFromItsPlace)
{
    tree t;
    t.config("proj/.lmstamp", "exclude src/OLD/*\nexclude */BUILD/*\nexclude *.BAK\n");
    const load_run found = load(t.dir.at("proj/src/deep"));
    ASSERT_EQ(found.result, config_load_result::loaded) << found.err;
    EXPECT_EQ(found.err, "");
    EXPECT_TRUE(rules.present);
    // The search reports the file by its resolved absolute path, so the expected one is made
    // canonical too; the test's directory may itself lie behind a link.
    EXPECT_EQ(std::string(rules.path), std::filesystem::canonical(t.dir.at("proj")).string() + "/.lmstamp");
    // This is the way from the file's directory down to the operand, with a '/' at the end, so
    // that it can be put in front of a path below the operand.
    EXPECT_STREQ(rules.below, "src/deep/");
    // Paths below the operand, matched from the file's own directory.
    EXPECT_FALSE(config_excludes(rules, "OLD/A.C", false)) << "src/deep/OLD/A.C is not src/OLD/A.C";
    EXPECT_TRUE(config_excludes(rules, "BUILD/A.C", false));
    EXPECT_TRUE(config_excludes(rules, "./X/A.BAK", false));
    const load_run from_src = load(t.dir.at("proj/src"));
    ASSERT_EQ(from_src.result, config_load_result::loaded);
    EXPECT_STREQ(rules.below, "src/");
    EXPECT_TRUE(config_excludes(rules, "OLD/A.C", false));
    EXPECT_TRUE(config_excludes(rules, "OLD", true));

    // A nearer one is the one, alone: nothing of the farther one is merged.
    t.config("proj/src/.lmstamp", "ignore-case\n");
    ASSERT_EQ(load(t.dir.at("proj/src/deep")).result, config_load_result::loaded);
    EXPECT_TRUE(rules.ignore_case);
    EXPECT_EQ(rules.exclude_count, 0);
    EXPECT_STREQ(rules.below, "deep/");

    // The top of a work tree ends the search; the current directory shortens the name.
    t.dir.mkdir("proj/src/deep/repo");
    t.dir.mkdir("proj/src/deep/repo/.git");
    // The directory with .git is searched itself but nothing above it, so the file in proj/src,
    // two levels up, is not found.
    EXPECT_EQ(load(t.dir.at("proj/src/deep/repo")).result, config_load_result::none);
    // Run in a child because chdir changes the whole process. Status 9 tells a failed chdir from a
    // wrong result, which gives 1.
    const run_result shown = run_in_child([&] {
        if (chdir(t.dir.at("proj").c_str()) != 0)
            std::_Exit(9);
        std::_Exit(config_load("src", nullptr, &rules) == config_load_result::loaded && std::string(rules.path) ==
                   "src/.lmstamp" ? 0 : 1);
    });
    EXPECT_EQ(shown.status, 0);
}

TEST(Config, AFileThatMayNotBeTrustedIsNotReadAndALineSaysSo)
{
    tree t;
    const std::string shown = std::filesystem::canonical(t.dir.at("proj")).string() + "/.lmstamp";
    const std::string how = "; --config=" + shown + " reads it all the same, --no-config reads none\n";
    t.config("proj/.lmstamp", "exclude *\n", 0666);
    load_run run = load(t.dir.at("proj/src"));
    EXPECT_EQ(run.result, config_load_result::refused);
    EXPECT_EQ(run.err, "lmstamp: " + shown + ": not read, as others may write to it" + how);
    // The file's only line excludes everything, so a refused file that was applied all the same
    // would show in these two checks.
    EXPECT_FALSE(rules.present);
    EXPECT_EQ(rules.exclude_count, 0);

    // The cases below give files to other owners, which only root can do. Skipping here keeps the
    // checks already made above.
    if (geteuid() != 0)
        GTEST_SKIP() << "files of other users need root to make";
    t.config("proj/.lmstamp", "exclude *\n", 0664);
    ASSERT_EQ(chown(t.dir.at("proj/.lmstamp").c_str(), 0, 65534), 0);
    run = load(t.dir.at("proj/src"));
    EXPECT_EQ(run.result, config_load_result::refused) << "a group of others may write to it";
    EXPECT_EQ(run.err, "lmstamp: " + shown + ": not read, as others may write to it" + how);
    // Mode 0664 stays as it was and only the group changes, so the load that follows shows that
    // group write is accepted when the group is the user's own.
    ASSERT_EQ(chown(t.dir.at("proj/.lmstamp").c_str(), 0, 0), 0);
    EXPECT_EQ(load(t.dir.at("proj/src")).result, config_load_result::loaded) << "root's, in the user's group";

    t.config("proj/.lmstamp", "exclude *\n", 0644);
    // With mode 0644 nobody but the owner can write, so the refusal can only come from the
    // ownership.
    ASSERT_EQ(chown(t.dir.at("proj/.lmstamp").c_str(), 65534, 65534), 0);
    run = load(t.dir.at("proj/src"));
    EXPECT_EQ(run.result, config_load_result::refused);
    EXPECT_EQ(run.err, "lmstamp: " + shown + ": not read, as it belongs to another user" + how);

    // A link another user planted, to a file of the user's own, is theirs.
    t.config("mine", "exclude *\n");
    std::filesystem::remove(t.dir.at("proj/.lmstamp"));
    std::filesystem::create_symlink(t.dir.at("mine"), t.dir.at("proj/.lmstamp"));
    // lchown changes the link itself; chown would follow it and give away the file "mine" instead.
    ASSERT_EQ(lchown(t.dir.at("proj/.lmstamp").c_str(), 65534, 65534), 0);
    run = load(t.dir.at("proj/src"));
    EXPECT_EQ(run.result, config_load_result::refused);
    // With the link given back the same file loads, so it is the link's owner that counts, not
    // that it is a link.
    ASSERT_EQ(lchown(t.dir.at("proj/.lmstamp").c_str(), 0, 0), 0);
    EXPECT_EQ(load(t.dir.at("proj/src")).result, config_load_result::loaded);

    // Named on the command line, a file is read whoever owns it.
    t.config("theirs.cfg", "ignore-case\n");
    ASSERT_EQ(chown(t.dir.at("theirs.cfg").c_str(), 65534, 65534), 0);
    run = load(t.dir.at("proj/src"), t.dir.at("theirs.cfg").c_str());
    EXPECT_EQ(run.result, config_load_result::loaded) << run.err;
    EXPECT_TRUE(rules.ignore_case);
    // For a named file too, the path is counted from the directory that holds it, here the top of
    // the tree.
    EXPECT_STREQ(rules.below, "proj/src/");
}

TEST(Config, AFileInADirectoryThatMayNotBeTrustedIsPassedOverOnceAndTheSearchGoesOn)
{
    tree t;
    t.config(".lmstamp", "ignore-case\n");  // at the top of the work tree
    t.config("proj/.lmstamp", "exclude *\n");
    const std::string shown = std::filesystem::canonical(t.dir.at("proj")).string() + "/.lmstamp";
    const std::string notice = "lmstamp: " + shown + ": passed over, as others may write to its directory; --config=" +
                               shown + " reads it\n";
    struct row {
        const char* what;
        mode_t mode;
        uid_t owner;
        gid_t group;
        const char* why;  // null: the file in it is read
    } rows[] = {
        {"the user's own", 0755, 0, 0, nullptr},
        {"open to all, as /tmp is", 01777, 0, 0, "others may write to its directory"},
        {"open to all, as a FAT stick mounted with umask=000", 0777, 0, 0, "others may write to its directory"},
        {"written by a group that is not the user's", 0775, 0, 65534, "others may write to its directory"},
        {"another user's", 0755, 65534, 65534, "its directory belongs to another user"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Only this row is left out, so the rows on modes alone still run for an ordinary user.
        if ((r.owner != 0 || r.group != 0) && geteuid() != 0)
            continue;  // directories of other users need root to make
        // Owner and group 0 in a row stand for the user running the test. Without root, the user's
        // own ids are used, which chown permits.
        ASSERT_EQ(chown(t.dir.at("proj").c_str(), geteuid() == 0 ? r.owner : geteuid(),
                        geteuid() == 0 ? r.group : getegid()), 0);
        ASSERT_EQ(chmod(t.dir.at("proj").c_str(), r.mode), 0);
        const load_run run = load(t.dir.at("proj/src"));
        // Every row loads some file; its content tells which. One exclude means the file in proj,
        // ignore-case the one at the top.
        ASSERT_EQ(run.result, config_load_result::loaded) << run.err;
        if (r.why == nullptr) {
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(rules.exclude_count, 1);
            continue;
        }
        EXPECT_EQ(run.err, "lmstamp: " + shown + ": passed over, as " + r.why + "; --config=" + shown + " reads it\n");
        EXPECT_TRUE(rules.ignore_case) << "the one further up is read";
        EXPECT_EQ(rules.exclude_count, 0);
    }

    // Said once in a run, however many searches meet it; and where none is further up, none is read.
    ASSERT_EQ(chown(t.dir.at("proj").c_str(), geteuid(), getegid()), 0);
    ASSERT_EQ(chmod(t.dir.at("proj").c_str(), 01777), 0);
    std::filesystem::remove(t.dir.at(".lmstamp"));
    // Both searches climb through proj within one run. The load helper would not do here, as it
    // begins a new run at each call.
    const run_result twice = run_in_child([&] {
        config_loads_begin();
        const bool none = config_load(t.dir.at("proj/src").c_str(), nullptr, &rules) == config_load_result::none &&
                          config_load(t.dir.at("proj/src/deep").c_str(), nullptr, &rules) == config_load_result::none;
        std::_Exit(none ? 0 : 1);
    });
    EXPECT_EQ(twice.status, 0);
    EXPECT_EQ(twice.err, notice);
}

TEST(Config, AFileThatCannotBeReadOrParsedStopsTheRun)
{
    tree t;
    const std::string shown = std::filesystem::canonical(t.dir.at("proj")).string() + "/.lmstamp";
    // The first line is good and the second is not, so the kind_count check below shows that the
    // good kind is dropped as well.
    t.config("proj/.lmstamp", "kind *.PAS \"{ \" \" }\"\nexclude\n");
    load_run run = load(t.dir.at("proj/src"));
    EXPECT_EQ(run.result, config_load_result::failed);
    EXPECT_EQ(run.err, "lmstamp: " + shown + ":2: exclude needs one pattern\n");
    EXPECT_FALSE(rules.present);
    EXPECT_EQ(rules.kind_count, 0) << "nothing of a bad file is kept";

    std::string comments;
    // Each line is 1 + 62 + 1 = 64 bytes, so 1024 of them make 64 KiB exactly. They are all
    // comments, so nothing but the size can matter.
    while (comments.size() < config_text_room)
        comments += "#" + std::string(62, '-') + "\n";
    ASSERT_EQ(comments.size(), static_cast<size_t>(config_text_room));
    t.config("proj/.lmstamp", comments);
    EXPECT_EQ(load(t.dir.at("proj/src")).result, config_load_result::loaded) << "as large as it may be";
    // One byte more, and only a blank line, so the failure can come from the size alone.
    t.config("proj/.lmstamp", comments + "\n");
    run = load(t.dir.at("proj/src"));
    EXPECT_EQ(run.result, config_load_result::failed);
    EXPECT_EQ(run.err, "lmstamp: " + shown + ": larger than 64 KiB\n");

    std::filesystem::remove(t.dir.at("proj/.lmstamp"));
    t.dir.mkdir("proj/.lmstamp");
    run = load(t.dir.at("proj/src"));
    EXPECT_EQ(run.result, config_load_result::failed);
    EXPECT_EQ(run.err, "lmstamp: " + shown + ": not a regular file\n");

    // The directory named .lmstamp is still in place, but the report speaks only of the named
    // file: naming one replaces the search.
    run = load(t.dir.at("proj/src"), t.dir.at("gone.cfg").c_str());
    EXPECT_EQ(run.result, config_load_result::failed);
    EXPECT_EQ(run.err, "lmstamp: " + t.dir.at("gone.cfg") + ": No such file or directory\n");
}

}  // namespace
