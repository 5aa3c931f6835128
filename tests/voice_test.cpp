// One voice from outside: in one pipe (2>&1 | cat) each file's own line comes
// before the lines on standard error about it and the summary last, while each
// stream alone keeps its bytes; and every diagnostic that names a path, whoever
// writes it (configuration, git, operands, the walk, a file, the command line),
// shows a hostile name quoted, never raw.
#include "tree_fixtures.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const time_t written = utc(1998, 3, 5, 13, 47, 59);

// A piece of what a run writes: to standard error or to standard output.
struct piece {
    bool to_err;
    std::string text;
};

// The pieces in the one order a shared pipe must show them, and each stream alone,
// each run in a tree of its own as `make` makes it.
using tree_maker = std::function<void(const test_dir&)>;
void expect_in_order(const tree_maker& make, const std::vector<std::string>& args, const std::vector<piece>& pieces)
{
    std::string merged, out, err;
    for (const piece& p : pieces) {
        merged += p.text;
        (p.to_err ? err : out) += p.text;
    }
    run_options shared;
    shared.in_child = [] { dup2(STDOUT_FILENO, STDERR_FILENO); };
    test_dir first, second;
    make(first);
    make(second);
    const run_result one_pipe = lmstamp_in(first, "", args, shared);
    EXPECT_EQ(one_pipe.out, merged);
    EXPECT_EQ(one_pipe.err, "");
    const run_result apart = lmstamp_in(second, "", args);
    EXPECT_EQ(apart.out, out);
    EXPECT_EQ(apart.err, err);
    EXPECT_EQ(apart.status, one_pipe.status);
}

// Operands walked in their order: one missing, then a file to stamp, a FIFO named
// like a kind, and another file to stamp, each in a directory of its own.
void three_directories(const test_dir& dir)
{
    for (const char* d : {"d1", "d2", "d3"})
        dir.mkdir(d);
    dir.write("d1/A.C", "int a;\r\n", written);
    EXPECT_EQ(mkfifo(dir.at("d2/PIPE.TXT").c_str(), 0644), 0);
    dir.write("d3/B.C", "int b;\r\n", written);
}

const piece gone{true, "lmstamp: cannot access 'gone': No such file or directory\n"};
const piece pipe_failure{true, "lmstamp: cannot read 'd2/PIPE.TXT': not a regular file\n"};

TEST(OneVoice, InOnePipeEachFilesLineComesBeforeTheLinesAboutItAndTheSummaryLast)
{
    {
        SCOPED_TRACE("--check");
        expect_in_order(three_directories, {"--check", "gone", "d1", "d2", "d3"},
                        {gone, {false, "d1/A.C: not up to date (05-Mar-1998)\n"}, pipe_failure,
                         {false, "d3/B.C: not up to date (05-Mar-1998)\n"},
                         {true, "lmstamp: 2 not up to date, 0 up to date, 2 failed\n"}});
    }
    {
        SCOPED_TRACE("--diff");
        test_dir t;
        three_directories(t);
        const std::string a = lmstamp_in(t, "", {"--diff", "d1"}).out, b = lmstamp_in(t, "", {"--diff", "d3"}).out;
        ASSERT_NE(a.find("+/* +++Date last modified: 05-Mar-1998 */\r\n"), std::string::npos) << a;
        ASSERT_NE(b.find("+++ b/d3/B.C\n"), std::string::npos) << b;
        expect_in_order(three_directories, {"--diff", "gone", "d1", "d2", "d3"},
                        {gone, {false, a}, pipe_failure, {false, b},
                         {true, "lmstamp: 2 not up to date, 0 up to date, 2 failed\n"}});
    }
    {
        SCOPED_TRACE("--all");
        expect_in_order(three_directories, {"--all", "gone", "d1", "d2", "d3"},
                        {gone, {false, "d1/A.C: stamped 05-Mar-1998\n"}, pipe_failure,
                         {false, "d3/B.C: stamped 05-Mar-1998\n"},
                         {true, "lmstamp: 2 stamped, 0 up to date, 2 failed\n"}});
    }
    {
        // Each step of a file is out before the failure it ends in, and the summary ends it all.
        SCOPED_TRACE("--all --verbose");
        test_dir t;
        three_directories(t);
        run_options shared;
        shared.in_child = [] { dup2(STDOUT_FILENO, STDERR_FILENO); };
        const run_result run = lmstamp_in(t, "", {"-v", "--all", "gone", "d1", "d2", "d3"}, shared);
        const std::string found = "Found d2/PIPE.TXT\n", summary = "lmstamp: 2 stamped, 0 up to date, 2 failed\n";
        ASSERT_NE(run.out.find(found), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find(pipe_failure.text), run.out.find(found) + found.size()) << run.out;
        EXPECT_LT(run.out.find("d1/A.C       > Saving date tag\n"), run.out.find(pipe_failure.text)) << run.out;
        EXPECT_EQ(run.out.rfind(summary), run.out.size() - summary.size()) << run.out;
        EXPECT_EQ(t.read("d1/A.C"), "/* +++Date last modified: 05-Mar-1998 */\r\n\r\nint a;\r\n");
    }
}

TEST(OneVoice, InOnePipeTheLinesOfAllFollowTheListingOfOneDirectory)
{
    // Stamps wait for their group to land; a failure met meanwhile comes after them.
    const tree_maker make = [](const test_dir& dir) {
        dir.mkdir("d");
        for (const char* name : {"A.C", "B.C", "C.C", "D.C"})
            dir.write(std::string("d/") + name, "int x;\r\n", written);
        dir.write("d/NUL.TXT", std::string("no\0text\r\n", 10), written);
        dir.write("d/REAL.TXT", "text\r\n", written);
        EXPECT_EQ(symlink("REAL.TXT", dir.at("d/LINK.TXT").c_str()), 0);
    };
    test_dir listed;
    make(listed);
    std::vector<piece> pieces;
    for (const std::string& name : listed.listing_of("d")) {
        if (name == "NUL.TXT")
            pieces.push_back({true, "lmstamp: cannot stamp 'd/NUL.TXT': it is not text (it holds NUL bytes)\n"});
        else if (name == "LINK.TXT")
            pieces.push_back({true, "lmstamp: cannot stamp 'd/LINK.TXT': it is a symbolic link; stamp 'd/REAL.TXT' instead\n"});
        else if (name != "." && name != "..")
            pieces.push_back({false, "d/" + name + ": stamped 05-Mar-1998\n"});
    }
    pieces.push_back({true, "lmstamp: 5 stamped, 0 up to date, 2 failed\n"});
    expect_in_order(make, {"--all", "d"}, pieces);
}

TEST(OneVoice, InOnePipeTheClassicRunsStepsComeBeforeTheFailureTheyEndIn)
{
    const tree_maker make = [](const test_dir& dir) {
        dir.add_scratch_dir();
        dir.write("H.TXT", "two names\r\n", written);
        ASSERT_EQ(link(dir.at("H.TXT").c_str(), dir.at("H2").c_str()), 0);
        ASSERT_EQ(mkfifo(dir.at("PIPE.TXT").c_str(), 0644), 0);
    };
    // The order is the listing's: that of a third tree made alike, which a file
    // system lists as it lists the others.
    test_dir listed;
    make(listed);
    std::vector<piece> pieces;
    for (const std::string& name : listed.listing()) {
        if (name == "H.TXT") {
            pieces.push_back({false, check_head("H.TXT", "two names\n", 5, 3, 1998, "05-Mar-1998") +
                                         "H.TXT        : Not up to date\n+++Date last modified:  not found in two "
                                         "names\n\npos=0\nTemporary file name=$$$/H.TXT\n"});
            pieces.push_back({true, "Unable to replace H.TXT: it has 2 names\n"});
        } else if (name == "PIPE.TXT") {
            pieces.push_back({false, "Found PIPE.TXT\n"});
            pieces.push_back({true, "Unable to open TOLVANE file PIPE.TXT: No such device or address\n"});
        } else {
            pieces.push_back({false, col(name) + " > Skipping\n"});
        }
    }
    expect_in_order(make, {}, pieces);
}

const std::string red = "a\x1b[31mRED";
const std::string red_shown = "'a'$'\\033''[31mRED'";

TEST(OneVoice, EveryDiagnosticThatNamesAPathQuotesIt)
{
    struct row {
        const char* what;
        std::function<void(const test_dir&)> make;  // in a directory named red, which holds A.C
        std::vector<std::string> args;
        std::string said;  // the first line on standard error
        bool needs_root = false;
    } rows[] = {
        {"a bad line of a configuration file", [](const test_dir& d) { d.write(red + "/.lmstamp", "colour blue\n"); },
         {"--check", red}, "lmstamp: 'a'$'\\033''[31mRED/.lmstamp':1: not a setting: kind, exclude or ignore-case"},
        {"a configuration file that cannot be read",
         [](const test_dir& d) { ASSERT_EQ(symlink("nowhere", d.at(red + "/.lmstamp").c_str()), 0); }, {"--check", red},
         "lmstamp: 'a'$'\\033''[31mRED/.lmstamp': No such file or directory"},
        {"a configuration file others may write",
         [](const test_dir& d) {
             d.write(red + "/.lmstamp", "ignore-case\n");
             ASSERT_EQ(chmod(d.at(red + "/.lmstamp").c_str(), 0666), 0);
         },
         {"--check", red},
         "lmstamp: 'a'$'\\033''[31mRED/.lmstamp': not read, as others may write to it; --config='a'$'\\033''[31mRED/"
         ".lmstamp' reads it all the same, --no-config reads none"},
        {"a configuration file in a directory others may write",
         [](const test_dir& d) {
             d.write(red + "/.lmstamp", "ignore-case\n");
             ASSERT_EQ(chmod(d.at(red).c_str(), 01777), 0);
         },
         {"--check", red},
         "lmstamp: 'a'$'\\033''[31mRED/.lmstamp': passed over, as others may write to its directory; "
         "--config='a'$'\\033''[31mRED/.lmstamp' reads it"},
        {"git outside a work tree", [](const test_dir&) {}, {"--check", "--git", red},
         "lmstamp: " + red_shown + ": fatal: not a git repository (or any of the parent directories): .git"},
        {"an operand", [](const test_dir&) {}, {"--check", red + "/gone"},
         "lmstamp: cannot access 'a'$'\\033''[31mRED/gone': No such file or directory"},
        {"a file", [](const test_dir& d) { ASSERT_EQ(mkfifo(d.at(red + "/P.TXT").c_str(), 0644), 0); },
         {"--check", red}, "lmstamp: cannot read 'a'$'\\033''[31mRED/P.TXT': not a regular file"},
        {"an unknown option", [](const test_dir&) {}, {"--" + red}, "lmstamp: unrecognized option '--a'$'\\033''[31mRED'"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_dir dir;
        dir.mkdir(red);
        dir.write(red + "/A.C", "int a;\r\n", written);
        r.make(dir);
        const run_result run = lmstamp_in(dir, "", r.args);
        EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), r.said);
    }
}

TEST(OneVoice, AWalkAndGitThatNameAHostilePathQuoteIt)
{
    // A directory that cannot be read, as a user who may not.
    test_dir dir;
    dir.mkdir(red);
    dir.mkdir(red + "/SHUT");
    dir.write(red + "/SHUT/A.C", "int a;\r\n", written);
    ASSERT_EQ(chmod(dir.at(red + "/SHUT").c_str(), 0), 0);
    const shared_copy tool;
    run_options as_user = unprivileged(tool, dir.path());
    chmod(dir.at(red).c_str(), 0755);
    const run_result walked = lmstamp_in(dir, "", {"--check", "-r", red}, as_user);
    chmod(dir.at(red + "/SHUT").c_str(), 0755);
    EXPECT_EQ(walked.err, "lmstamp: cannot read directory 'a'$'\\033''[31mRED/SHUT': Permission denied\n"
                          "lmstamp: 0 not up to date, 0 up to date, 1 failed\n");

    // git's own words, which name the path: a byte that is no UTF-8 is escaped too.
    if (geteuid() != 0)
        GTEST_SKIP() << "a repository of another user needs root to be made";
    const std::string odd = "b\x9b" "31mODD";
    dir.mkdir(odd);
    ASSERT_EQ(git(dir, odd, {"init", "-q"}).status, 0);
    ASSERT_EQ(chown(dir.at(odd).c_str(), 4242, 4242), 0);
    ASSERT_EQ(chown(dir.at(odd + "/.git").c_str(), 4242, 4242), 0);
    const run_result run = lmstamp_in(dir, "", {"--check", "--git", odd});
    const std::string shown = "'b'$'\\233''31mODD'";
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.find(odd), std::string::npos) << run.err;
    EXPECT_EQ(run.err.rfind("lmstamp: " + shown + ": fatal: detected dubious ownership in repository at '", 0), 0u)
        << run.err;
    EXPECT_NE(run.err.find("b\\23331mODD'\n"), std::string::npos) << run.err;
}

}  // namespace
