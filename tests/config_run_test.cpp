// The configuration file from outside: kinds of one's own stamped in their own
// style, path excludes from the file's directory and -e below the operand,
// ignore-case, bad lines with their numbers, the search upwards from a file
// operand's directory to a work tree's top, --config and --no-config, the run
// without arguments reading none, a file that may not be trusted stopping the run,
// and one in a directory that others may write passed over.
#include "tree_fixtures.h"

#include <algorithm>
#include <functional>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// The modification time given to most of the planted files; the tool turns it into the tag
// 05-May-1995 that the expected bytes below spell out, so the two must change together. At 13:00
// UTC the date is 5 May in zones from UTC-12 to UTC+10.
const time_t written = utc(1995, 5, 5, 13, 0, 0);

// Lets a test compare listings without depending on the order in which the tool met the files. The
// sort is by bytes, capitals before small letters, so expected lists must be written in that
// order: "./BUILD/E.C" before "./src/G.C".
std::vector<std::string> sorted_lines(const std::string& text)
{
    std::vector<std::string> lines = lines_of(text);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Runs the tool with default run options in the directory `where` below the test directory; an
// empty `where` stands for the test directory itself. The arguments come by value so that they can
// be moved on.
run_result tool(const test_dir& dir, const std::string& where, std::vector<std::string> args)
{
    return lmstamp_in(dir, where, std::move(args));
}

// The text also puts the parser to work: CRLF line ends, an empty line, and comments after a
// setting. The opener "## " holds the comment sign within quotes, so a '#' may start a comment
// only outside them; README.TXT below would otherwise get the wrong opener.
const std::string own_kinds =
    "# Pascal, BASIC, dBase and Fortran sources, and text files of our own style\r\n"
    "kind *.PAS \"{ \" \" }\"\r\n"
    "kind *.BAS \"REM \"\r\n"
    "\r\n"
    "kind *.PRG \"* \"\r\n"
    "kind *.FOR \"C \" single   # no empty line after the tag\r\n"
    "kind *.TXT \"## \"         # tried before the built-in row\r\n";

TEST(ConfigRun, KindsOfOnesOwnAreStampedInTheirStyleAndFoundUpToDateNextTime)
{
    // Each row gives a file's bytes before the run, after a plain --all, and after --all -k. The
    // last two differ only for GAME.BAS, whose LF ends become CRLF in a plain run and stay LF with
    // -k. The .FOR rows show `single`: no empty line follows a new tag, nor is one added when an
    // old tag is replaced.
    struct row {
        const char* name;
        std::string before, after, after_keeping_line_ends;
    } rows[] = {
        {"HELLO.PAS", "program p;\r\nbegin end.\r\n", "{ +++Date last modified: 05-May-1995 }\r\n\r\nprogram p;\r\nbegin end.\r\n",
         "{ +++Date last modified: 05-May-1995 }\r\n\r\nprogram p;\r\nbegin end.\r\n"},
        {"GAME.BAS", "10 PRINT\n20 END\n", "REM +++Date last modified: 05-May-1995\r\n\r\n10 PRINT\r\n20 END\r\n",
         "REM +++Date last modified: 05-May-1995\n\n10 PRINT\n20 END\n"},
        {"OLD.PRG", "* +++Date last modified: 01-Jan-1990\r\n\r\nUSE x\r\n", "* +++Date last modified: 05-May-1995\r\n\r\nUSE x\r\n",
         "* +++Date last modified: 05-May-1995\r\n\r\nUSE x\r\n"},
        {"CALC.FOR", "      PROGRAM C\r\n", "C +++Date last modified: 05-May-1995\r\n      PROGRAM C\r\n",
         "C +++Date last modified: 05-May-1995\r\n      PROGRAM C\r\n"},
        {"OLDTAG.FOR", "C +++Date last modified: 01-Jan-1990\r\n      END\r\n",
         "C +++Date last modified: 05-May-1995\r\n      END\r\n", "C +++Date last modified: 05-May-1995\r\n      END\r\n"},
        {"README.TXT", "text\r\n", "## +++Date last modified: 05-May-1995\r\n\r\ntext\r\n",
         "## +++Date last modified: 05-May-1995\r\n\r\ntext\r\n"},
        {"MAIN.C", "int m;\r\n", "/* +++Date last modified: 05-May-1995 */\r\n\r\nint m;\r\n",
         "/* +++Date last modified: 05-May-1995 */\r\n\r\nint m;\r\n"},
        {"notes", "no kind\n", "no kind\n", "no kind\n"},
    };
    test_dir dir;
    dir.mkdir("tree");
    dir.write("tree/.lmstamp", own_kinds);
    for (const row& r : rows)
        dir.write(std::string("tree/") + r.name, r.before, written);
    // Both copies must be taken before the first stamp. They also have to carry the modification
    // times over, since the files in "kept" are expected to get the same 05-May-1995 tag.
    copy_tree(dir.at("tree"), dir.at("kept"));
    copy_tree(dir.at("tree"), dir.at("patched"));

    // The diff has to come before --all, which would leave nothing to show. The count is 7 for 8
    // rows, because "notes" matches no kind and so is neither stamped nor counted.
    const run_result diff = tool(dir, "tree", {"--diff", "."});
    EXPECT_EQ(diff.status, 1);
    EXPECT_EQ(diff.err, "lmstamp: 7 not up to date, 0 up to date, 0 failed\n");
    const run_result all = tool(dir, "tree", {"--all", "."});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.err, "lmstamp: 7 stamped, 0 up to date, 0 failed\n");
    const run_result kept = tool(dir, "kept", {"--all", "-k", "."});
    EXPECT_EQ(kept.status, 0) << kept.err;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(dir.read(std::string("tree/") + r.name), r.after);
        EXPECT_EQ(dir.read(std::string("kept/") + r.name), r.after_keeping_line_ends);
        // Stamping writes the file anew but must put its old time back. With the time of the run
        // left on it, the file would no longer agree with its own tag and the --check below would
        // report it.
        EXPECT_EQ(dir.mtime(std::string("tree/") + r.name).tv_sec, written);
    }

    // The diff gave the same bytes; next time every file is up to date.
    dir.write("the.diff", diff.out);
    // -p1 drops the first path component of the names in the diff. --no-backup-if-mismatch keeps
    // patch from leaving .orig files behind, which would make the comparison of the two trees
    // fail; the diff itself lies outside both trees for the same reason.
    const run_result patch =
        run_command({"patch", "-p1", "--quiet", "--no-backup-if-mismatch", "-i", dir.at("the.diff")}, dir.at("patched"));
    EXPECT_EQ(patch.status, 0) << patch.out << patch.err;
    EXPECT_EQ(tree_bytes(dir.at("patched")), tree_bytes(dir.at("tree")));
    // The patched copy is left out: patch gives the files it writes a new modification time, so
    // their tags would not match it. Its bytes have been compared already.
    for (const char* tree : {"tree", "kept"}) {
        const run_result again = tool(dir, tree, {"--check", "."});
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_EQ(again.out, "");
        EXPECT_EQ(again.err, "lmstamp: 0 not up to date, 7 up to date, 0 failed\n");
    }
}

TEST(ConfigRun, ExcludesWithASlashHoldFromTheFilesDirectoryAndMinusEFromTheOperand)
{
    test_dir dir;
    for (const char* sub : {"top", "top/OLD", "top/OLD/deeper", "top/src", "top/src/OLD", "top/src/BUILD", "top/BUILD"})
        dir.mkdir(sub);
    dir.write("top/.lmstamp", "exclude OLD/*\nexclude */BUILD/*\nexclude *.BAK.C\n");
    for (const char* file : {"top/A.C", "top/OLD/B.C", "top/OLD/deeper/H.C", "top/src/OLD/C.C", "top/src/BUILD/D.C",
                             "top/BUILD/E.C", "top/src/F.BAK.C", "top/src/G.C"})
        dir.write(file, "int x;\r\n", written);
    struct row {
        const char* what;
        const char* where;
        std::vector<std::string> args;
        std::vector<std::string> listed;
    } rows[] = {
        {"the tree from its top", "top", {"-r", "."}, {"./A.C", "./BUILD/E.C", "./src/G.C", "./src/OLD/C.C"}},
        {"a subdirectory from the top", "top", {"-r", "src"}, {"src/G.C", "src/OLD/C.C"}},
        {"the subdirectory as the current one", "top/src", {"-r", "."}, {"./G.C", "./OLD/C.C"}},
        {"-e with a slash, below the operand", "top", {"-r", "-e", "OLD/*", "src"}, {"src/G.C"}},
        {"-e with a slash, below the top", "top", {"-r", "-e", "OLD/*", "."},
         {"./A.C", "./BUILD/E.C", "./src/G.C", "./src/OLD/C.C"}},
        {"file operands, as a hook passes them", "top", {"src/OLD/C.C", "OLD/B.C", "src/F.BAK.C", "src/G.C", "src/BUILD/D.C"},
         {"src/G.C", "src/OLD/C.C"}},
        {"no configuration", "top", {"--no-config", "-r", "."},
         {"./A.C", "./BUILD/E.C", "./OLD/B.C", "./OLD/deeper/H.C", "./src/BUILD/D.C", "./src/F.BAK.C", "./src/G.C",
          "./src/OLD/C.C"}},
    };
    // One tree serves all the rows, as --check must write nothing; each row compares the tree with
    // this first state to prove it.
    const auto before = tree_state(dir.path());
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> args = {"--check"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const run_result run = tool(dir, r.where, args);
        EXPECT_EQ(run.status, 1) << run.err;
        std::vector<std::string> listed;
        // The path is what stands before ": not up to date". A line without these words is kept
        // whole, since find then gives npos, and so fails the comparison instead of being lost.
        for (const std::string& line : sorted_lines(run.out))
            listed.push_back(line.substr(0, line.find(": not up to date")));
        EXPECT_EQ(listed, r.listed);
        EXPECT_EQ(state_changes(before, tree_state(dir.path())), "");
    }

    // A stamp of the tree leaves what is excluded as it was.
    const run_result all = tool(dir, "top", {"--all", "-r", "."});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.err, "lmstamp: 4 stamped, 0 up to date, 0 failed\n");
    // Compares one entry at a time, because the tree as a whole has changed by now. The states are
    // keyed by full path, hence dir.at(file) for the lookup, while the short name serves as the
    // key in the report.
    for (const char* file : {"top/OLD/B.C", "top/OLD/deeper/H.C", "top/src/BUILD/D.C", "top/src/F.BAK.C"})
        EXPECT_EQ(state_changes({{file, before.at(dir.at(file))}}, {{file, entry_state(dir.at(file))}}), "");
}

TEST(ConfigRun, IgnoreCaseInTheFileIsAsMinusI)
{
    // hello.c tests the built-in kinds and prog.pas the file's own *.PAS; both are matched only
    // when case is ignored. The third row shows that -i also reaches kinds from the file, the last
    // that --no-config drops the setting along with the file.
    struct row {
        const char* what;
        std::string config;
        std::vector<std::string> args;
        std::vector<std::string> listed;
    } rows[] = {
        {"ignore-case", "ignore-case\nkind *.PAS \"{ \" \" }\"\n", {}, {"./hello.c", "./prog.pas"}},
        {"no ignore-case", "kind *.PAS \"{ \" \" }\"\n", {}, {}},
        {"-i with a file without it", "kind *.PAS \"{ \" \" }\"\n", {"-i"}, {"./hello.c", "./prog.pas"}},
        {"ignore-case, file not read", "ignore-case\n", {"--no-config"}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_dir dir;
        dir.write(".lmstamp", r.config);
        dir.write("hello.c", "int h;\r\n", written);
        dir.write("prog.pas", "program p;\r\n", written);
        dir.write("NOTES", "no kind\r\n", written);
        std::vector<std::string> args = {"--check"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        args.push_back(".");
        const run_result run = tool(dir, "", args);
        // --check gives 1 when something is out of date and 0 when nothing is, also when no file
        // was of a known kind.
        EXPECT_EQ(run.status, r.listed.empty() ? 0 : 1) << run.err;
        std::vector<std::string> listed;
        for (const std::string& line : sorted_lines(run.out))
            listed.push_back(line.substr(0, line.find(": not up to date")));
        EXPECT_EQ(listed, r.listed);
    }
}

TEST(ConfigRun, BadLinesAreReportedWithTheirNumbersAndNothingIsTouched)
{
    const std::string pattern_64 = std::string(60, '*') + ".PAS", marker_16 = "(*3456789012345 ";
    // The numbers at the right are what the messages must give, so a line put in or taken out here
    // shifts the list `bad` below. Empty lines and comments count as lines too.
    const std::string config = "# settings\r\n"                                       // 1
                               "kind *.PAS \"{ \" \" }\"\r\n"                          // 2
                               "\r\n"                                                  // 3
                               "kind *.BAS REM\r\n"                                    // 4: the opener is not quoted
                               "exclude OLD/*\r\n"                                     // 5
                               "colour blue\r\n"                                       // 6: no such setting
                               "kind *.X \"%d\"\r\n"                                   // 7: a '%'
                               "kind *" + pattern_64 + " \"x\"\r\n"                    // 8: a pattern of 65 bytes
                               "kind *.Y \"" + marker_16 + "7\"\r\n"                   // 9: an opener of 17 bytes
                               "exclude \"OLD\r\n"                                     // 10: a quote that does not end
                               "ignore-case please\r\n"                                // 11
                               "kind *.Z \"\x01\"\r\n"                                 // 12: a control character
                               "exclude\r\n"                                           // 13: no pattern
                               "kind " + pattern_64 + " \"" + marker_16 + "\" \"" + marker_16 + "\"\r\n"  // 14: at the limits
                               "ignore-case";                                          // 15, without a line end
    const std::vector<int> bad = {4, 6, 7, 8, 9, 10, 11, 12, 13};
    test_dir dir;
    dir.mkdir("OLD");
    dir.write(".lmstamp", config);
    dir.write("A.C", "int a;\r\n", written);
    dir.write("P.PAS", "program p;\r\n", written);
    dir.write("OLD/B.C", "int b;\r\n", written);
    const auto before = tree_state(dir.path());
    // The first element names its type so that the type of the whole list can be deduced. The runs
    // cover each mode, one without an operand and one with a lone file that no bad line concerns:
    // the errors stop them all with status 2 and no output.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--all", "-r", "."}, {"--check", "-r", "."},
                                                 {"--diff", "-r"}, {"A.C"}}) {
        SCOPED_TRACE(args[0]);
        const run_result run = tool(dir, "", args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        std::vector<int> numbers;
        for (const std::string& line : lines_of(run.err)) {
            // Takes the number out of "lmstamp: .lmstamp:10: reason". The prefix has 18 bytes, the
            // next ": " is found at 20, and the two bytes between are "10". A line of another
            // form, such as a summary, ends the test here.
            const std::string prefix = "lmstamp: .lmstamp:";
            ASSERT_EQ(line.rfind(prefix, 0), 0u) << run.err;
            const std::size_t colon = line.find(": ", prefix.size());
            ASSERT_NE(colon, std::string::npos) << line;
            numbers.push_back(std::stoi(line.substr(prefix.size(), colon - prefix.size())));
            // There must be text after the colon and the space, though its wording is left open.
            EXPECT_GT(line.size(), colon + 2) << "a reason: " << line;
        }
        EXPECT_EQ(numbers, bad) << run.err;
        EXPECT_EQ(state_changes(before, tree_state(dir.path())), "");
    }

    // A kind at the limits is read and holds.
    test_dir fine;
    // A fresh directory, as the one above holds the bad file. The exclusion is there to show that
    // the lines after a kind at the limits still count.
    fine.mkdir("OLD");
    fine.write(".lmstamp", "kind " + pattern_64 + " \"" + marker_16 + "\" \"" + marker_16 + "\"\nexclude OLD/*\n");
    fine.write("P.PAS", "program p;\r\n", written);
    fine.write("OLD/B.C", "int b;\r\n", written);
    const run_result run = tool(fine, "", {"--all", "-r", "."});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "./P.PAS: stamped 05-May-1995\n");
    // The markers go in byte for byte, with no space added: the opener brings its own at its end,
    // and the closer follows the year directly.
    EXPECT_EQ(fine.read("P.PAS"), marker_16 + "+++Date last modified: 05-May-1995" + marker_16 + "\r\n\r\nprogram p;\r\n");
    EXPECT_EQ(fine.read("OLD/B.C"), "int b;\r\n");
}

TEST(ConfigRun, AFileThatCannotBeReadStopsTheRunBeforeAnything)
{
    struct row {
        const char* what;
        // Puts the obstacle in place of the file. An ASSERT within such a lambda leaves the lambda
        // alone, not the test, so the row would go on, though already marked as failed. The large
        // file is 65537 line ends, one byte over 64 KiB: its lines are all empty, so nothing but
        // the size can be refused.
        std::function<void(const test_dir&)> make;
        std::vector<std::string> args;
        std::string said;  // the one line on standard error
    } rows[] = {
        {"a directory", [](const test_dir& dir) { dir.mkdir(".lmstamp"); }, {"--all", "."},
         "lmstamp: .lmstamp: not a regular file"},
        {"a pipe", [](const test_dir& dir) { ASSERT_EQ(mkfifo(dir.at(".lmstamp").c_str(), 0644), 0); }, {"--all", "."},
         "lmstamp: .lmstamp: not a regular file"},
        {"a link to nowhere", [](const test_dir& dir) { ASSERT_EQ(symlink("nowhere", dir.at(".lmstamp").c_str()), 0); },
         {"--all", "."}, "lmstamp: .lmstamp: No such file or directory"},
        {"larger than 64 KiB", [](const test_dir& dir) { dir.write(".lmstamp", std::string(64 * 1024 + 1, '\n')); },
         {"--all", "."}, "lmstamp: .lmstamp: larger than 64 KiB"},
        {"--config of a missing file", [](const test_dir&) {}, {"--all", "--config=missing", "."},
         "lmstamp: missing: No such file or directory"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_dir dir;
        // A file of a built-in kind, which --all would stamp if the run went on after the message.
        // That makes the unchanged tree below a real test.
        dir.write("A.C", "int a;\r\n", written);
        r.make(dir);
        const auto before = tree_state(dir.path());
        const run_result run = tool(dir, "", r.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        // The one line is the whole of standard error: the run stops before there is anything to
        // sum up. For the pipe this also means that the tool must not wait for a writer, as a
        // plain blocking open would.
        EXPECT_EQ(run.err, r.said + "\n");
        EXPECT_EQ(state_changes(before, tree_state(dir.path())), "");
    }
}

TEST(ConfigRun, AnOperandThatCannotBeReachedIsReportedAndTheOthersKeepTheirRules)
{
    // The operand that fails comes first in each row, so that its failed lookup could spoil the
    // rules of sub/A.X, which follows. In the last two rows both operands lie in the same
    // directory.
    struct row {
        const char* what;
        std::vector<std::string> operands;
        std::string failure;
    } rows[] = {
        {"a missing directory", {"nosuch/B.X", "sub/A.X"}, "lmstamp: cannot access 'nosuch/B.X': No such file or directory\n"},
        {"a missing file of the same directory, named first", {"sub/gone.X", "sub/A.X"},
         "lmstamp: cannot access 'sub/gone.X': No such file or directory\n"},
        {"a link that leads nowhere", {"sub/DANGLING.X", "sub/A.X"},
         "lmstamp: cannot access 'sub/DANGLING.X': No such file or directory\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_dir dir;
        dir.mkdir("sub");
        // *.X is a kind only by this file, so the "# " tag in A.X proves that it was found and
        // read in spite of the failure before it.
        dir.write("sub/.lmstamp", "kind *.X \"# \"\n");
        dir.write("sub/A.X", "x\r\n", written);
        ASSERT_EQ(symlink("nowhere", dir.at("sub/DANGLING.X").c_str()), 0);
        std::vector<std::string> args = {"--all"};
        args.insert(args.end(), r.operands.begin(), r.operands.end());
        const run_result run = tool(dir, "", args);
        // A failed operand gives 1 and the others are still worked on, unlike a configuration that
        // cannot be read, which gives 2 and stops everything.
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "sub/A.X: stamped 05-May-1995\n");
        EXPECT_EQ(run.err, r.failure + "lmstamp: 1 stamped, 0 up to date, 1 failed\n");
        EXPECT_EQ(dir.read("sub/A.X"), "# +++Date last modified: 05-May-1995\r\n\r\nx\r\n");
    }
}

TEST(ConfigRun, TheSearchGoesUpFromEachOperandsDirectoryToTheTopOfAWorkTree)
{
    test_dir dir;
    for (const char* sub : {"top", "top/a", "top/a/b", "top/n", "top/repo", "top/repo/sub", "top/repo2", "top/repo2/sub"})
        dir.mkdir(sub);
    dir.write("top/.lmstamp", "kind *.PAS \"{ \" \" }\"\n");
    dir.write("top/n/.lmstamp", "ignore-case\n");  // the nearest, alone: nothing of the farther one
    dir.write("top/repo2/.lmstamp", "kind *.PAS \"(* \" \" *)\"\n");
    // git init makes each of the two the top of a work tree, where the search ends. The top itself
    // is still looked in: repo2 has a file there and uses it, while repo has none and must not
    // reach top/.lmstamp.
    for (const char* repo : {"top/repo", "top/repo2"})
        ASSERT_EQ(git(dir, repo, {"init", "-q"}).status, 0);
    for (const char* file : {"top/a/b/P.PAS", "top/n/Q.PAS", "top/repo/sub/R.PAS", "top/repo2/sub/S.PAS"})
        dir.write(file, "program p;\r\n", written);
    const std::string braces = "{ +++Date last modified: 05-May-1995 }\r\n\r\nprogram p;\r\n";
    const std::string stars = "(* +++Date last modified: 05-May-1995 *)\r\n\r\nprogram p;\r\n";
    const std::string untouched = "program p;\r\n";
    // `files` pairs paths with the bytes expected after the run. Braces mean that top/.lmstamp was
    // read, stars the one in repo2, and untouched bytes that no kind for *.PAS was in force. The
    // first row needs all of these in one run, so the rules must be looked up for each operand and
    // not once for the run.
    struct row {
        const char* what;
        const char* where;
        std::vector<std::string> args;
        std::vector<std::pair<const char*, std::string>> files;
    } rows[] = {
        {"file operands of four directories", "top",
         {"--all", "a/b/P.PAS", "n/Q.PAS", "repo/sub/R.PAS", "repo2/sub/S.PAS"},
         {{"top/a/b/P.PAS", braces}, {"top/n/Q.PAS", untouched}, {"top/repo/sub/R.PAS", untouched},
          {"top/repo2/sub/S.PAS", stars}}},
        {"a file operand in the current directory", "top/a/b", {"--all", "P.PAS"}, {{"top/a/b/P.PAS", braces}}},
        {"a directory operand", "top", {"--all", "-r", "a"}, {{"top/a/b/P.PAS", braces}}},
        {"from a work tree's top, as a hook runs", "top/repo2", {"--all", "sub/S.PAS"}, {{"top/repo2/sub/S.PAS", stars}}},
        {"from within a work tree without one", "top/repo/sub", {"--all", "R.PAS", "."},
         {{"top/repo/sub/R.PAS", untouched}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row stamps, so each needs an unstamped copy. The copy takes the .git directories
        // along, without which the search would run on past the two tops.
        test_dir copy;
        copy_tree(dir.at("top"), copy.at("top"));
        const run_result run = tool(copy, r.where, r.args);
        EXPECT_EQ(run.status, 0) << run.err;
        for (const auto& [file, bytes] : r.files)
            EXPECT_EQ(copy.read(file), bytes) << file;
    }
}

TEST(ConfigRun, ConfigNamesTheOneFileAndNoConfigReadsNone)
{
    test_dir dir;
    dir.mkdir("top");
    dir.mkdir("elsewhere");
    // The exclusion of Z.C is missing from elsewhere/settings. Z.C being stamped under --config
    // therefore shows that the named file takes the place of the nearest one and is not added to
    // it.
    dir.write("top/.lmstamp", "kind *.PAS \"{ \" \" }\"\nexclude Z.C\n");
    dir.write("elsewhere/settings", "kind *.PAS \"(* \" \" *)\"\n");
    dir.write("top/P.PAS", "program p;\r\n", written);
    dir.write("top/Z.C", "int z;\r\n", written);
    const std::string braces = "{ +++Date last modified: 05-May-1995 }\r\n\r\nprogram p;\r\n";
    const std::string stars = "(* +++Date last modified: 05-May-1995 *)\r\n\r\nprogram p;\r\n";
    const std::string z_stamped = "/* +++Date last modified: 05-May-1995 */\r\n\r\nint z;\r\n";
    struct row {
        const char* what;
        std::vector<std::string> args;
        // The bytes expected in P.PAS and Z.C after the run. P.PAS tells which kind was in force,
        // Z.C whether the exclusion was.
        std::string pas, z;
    } rows[] = {
        {"the nearest file", {"--all", "."}, braces, "int z;\r\n"},
        {"--config, relative", {"--all", "--config=../elsewhere/settings", "."}, stars, z_stamped},
        {"--config, absolute", {"--all", "--config", dir.at("elsewhere/settings"), "."}, stars, z_stamped},
        {"--config of another user's file, which the user chose", {"--all", "--config=../elsewhere/theirs", "."}, stars,
         z_stamped},
        {"--no-config", {"--all", "--no-config", "."}, "program p;\r\n", z_stamped},
    };
    copy_tree(dir.at("elsewhere/settings"), dir.at("elsewhere/theirs"));
    // Giving a file away needs root. Without it the row still runs, on a file of the user's own,
    // and expects the same result.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.at("elsewhere/theirs").c_str(), 65534, 65534), 0);
    }
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_dir copy;
        copy_tree(dir.at("top"), copy.at("top"));
        copy_tree(dir.at("elsewhere"), copy.at("elsewhere"));
        std::vector<std::string> args = r.args;
        // The rows were filled in before the copies existed, so the absolute path in them points
        // into the first directory. It is exchanged here for the same file in the copy.
        for (std::string& arg : args)
            if (arg == dir.at("elsewhere/settings"))
                arg = copy.at("elsewhere/settings");
        const run_result run = tool(copy, "top", args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(copy.read("top/P.PAS"), r.pas);
        EXPECT_EQ(copy.read("top/Z.C"), r.z);
    }

    // The two options exclude each other in either order, and --config needs a name. These are
    // errors of usage: the hint at --help must appear, whether or not a file named x exists. As
    // nothing may be written, no copy is needed.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--config=x", "--no-config"}, {"--no-config", "--config", "x"}, {"--config="}}) {
        SCOPED_TRACE(args[0]);
        const auto before = tree_state(dir.path());
        const run_result run = tool(dir, "top", args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("Try 'lmstamp --help' for more information.\n"), std::string::npos) << run.err;
        EXPECT_EQ(state_changes(before, tree_state(dir.path())), "");
    }
}

TEST(ConfigRun, TheRunWithoutArgumentsReadsNone)
{
    test_dir dir;
    // Each line would show if it were read: P.PAS would be stamped, HELLO.C left out, and the
    // third line would stop the run.
    dir.write(".lmstamp", "kind *.PAS \"{ \" \" }\"\nexclude HELLO.C\nnonsense\n");
    dir.write("HELLO.C", "int a;\r\n", utc(1998, 3, 5, 13, 47, 59));
    dir.write("P.PAS", "program p;\r\n", written);
    dir.add_scratch_dir();
    // The text expected for HELLO.C. Its line is given with a bare LF although the file has CRLF,
    // and the temporary file is named below $$$, for which the scratch directory was added before
    // the run.
    const std::string hello = check_head("HELLO.C", "int a;\n", 5, 3, 1998, "05-Mar-1998") +
                              "HELLO.C      : Not up to date\n+++Date last modified:  not found in int a;\n\npos=0\n"
                              "Temporary file name=$$$/HELLO.C\nHELLO.C      > Saving date tag\n";
    const std::string expected = expected_walk(dir, {{"HELLO.C", hello}}, "HELLO.C");
    const run_result run = run_lmstamp(dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(dir.read("HELLO.C"), "/* +++Date last modified: 05-Mar-1998 */\r\n\r\nint a;\r\n");
    EXPECT_EQ(dir.read("P.PAS"), "program p;\r\n");

    // With an argument, the same file stops the run.
    const run_result with_argument = tool(dir, "", {"--check"});
    EXPECT_EQ(with_argument.status, 2);
    EXPECT_EQ(with_argument.err, "lmstamp: .lmstamp:3: not a setting: kind, exclude or ignore-case\n");
}

// A .lmstamp in the parent directory of the operand, which holds a file of a kind
// of its own, one it excludes and one it excludes by path.
struct planted {
    test_dir dir;
    std::string config;

    // chmod sets the bits exactly as asked, where a mode given on creation would be cut down by
    // the umask. The checks are EXPECT, since ASSERT returns from the function and cannot be used
    // in a constructor.
    explicit planted(mode_t directory_mode, mode_t mode = 0644)
    {
        dir.mkdir("shared");
        EXPECT_EQ(chmod(dir.at("shared").c_str(), directory_mode), 0);
        dir.mkdir("shared/mine");
        dir.mkdir("shared/mine/OLD");
        dir.write("shared/mine/P.PAS", "program p;\r\n", written);
        dir.write("shared/mine/Z.C", "int z;\r\n", written);
        dir.write("shared/mine/OLD/X.C", "int x;\r\n", written);
        config = dir.at("shared/.lmstamp");
        dir.write("shared/.lmstamp", "kind *.PAS \"{ \" \" }\"\nexclude Z.C\nexclude mine/OLD/*\n");
        EXPECT_EQ(chmod(config.c_str(), mode), 0);
    }
    // The path as the tool prints it, with links in the directory's path resolved. The file name
    // is added afterwards, so a .lmstamp that is itself a link is shown under its own name and not
    // its target's.
    std::string shown() const { return std::filesystem::canonical(dir.at("shared")).string() + "/.lmstamp"; }

    // Makes .lmstamp another user's: a file, a link to a file of the user's, one the
    // user may not read, a socket or a directory.
    enum class made { file, link, unreadable, socket, directory };
    // Needs root for the change of owner. The method is const because only the disk changes. A
    // failed ASSERT returns from here to the caller, which goes on with its row.
    void make_theirs(made as, uid_t owner) const
    {
        // The real file moves out of "shared" and stays the user's; only the link changes hands.
        // lchown is needed for that, since chown would follow the link and give away the target.
        if (as == made::link) {
            ASSERT_EQ(rename(config.c_str(), dir.at("settings").c_str()), 0);
            ASSERT_EQ(symlink(dir.at("settings").c_str(), config.c_str()), 0);
            ASSERT_EQ(lchown(config.c_str(), owner, owner), 0);
            return;
        }
        if (as == made::socket || as == made::directory) {
            // The regular file has to go first, as both mkdir and bind fail on a name that exists.
            ASSERT_EQ(unlink(config.c_str()), 0);
            if (as == made::directory) {
                ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
            } else {
                // Binding creates the socket's name in the file system, and the name stays there
                // after the descriptor is closed. No one has to listen.
                const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                // Strictly less, so that at least one zero byte of the cleared address remains
                // behind the path.
                ASSERT_LT(config.size(), sizeof address.sun_path);
                std::copy(config.begin(), config.end(), address.sun_path);
                ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
                close(fd);
            }
        }
        if (as == made::unreadable) {
            // With the owner changed below, 0600 leaves no access to other users but root.
            ASSERT_EQ(chmod(config.c_str(), 0600), 0);
        }
        ASSERT_EQ(chown(config.c_str(), owner, owner), 0);
    }
};

// What P.PAS holds once the kind from shared/.lmstamp has been applied.
const std::string pascal_tag = "{ +++Date last modified: 05-May-1995 }\r\n\r\nprogram p;\r\n";

TEST(ConfigRun, AFileThatMayNotBeTrustedStopsTheRunBeforeAnythingAndTheLineSaysWhatReadsIt)
{
    using made = planted::made;
    const std::string owner = ": not read, as it belongs to another user";
    const std::string writable = ": not read, as others may write to it";
    // The directory stays at 0755 in all the rows, so it is the file alone that decides. An owner
    // or group of 0 stands for the user who runs the tests, also when that is not root.
    struct row {
        const char* what;
        mode_t mode;
        uid_t uid;
        gid_t gid;
        made as;
        const std::string* refusal;  // null: read
        const char* acl = nullptr;   // entries setfacl -m gives the file
    } rows[] = {
        {"the user's own", 0644, 0, 0, made::file, nullptr},
        {"written by another user through its ACL", 0644, 0, 0, made::file, &writable, "u:65534:rw"},
        {"written through its ACL by a group that is not the user's", 0644, 0, 0, made::file, &writable, "g:65534:rw"},
        {"an ACL whose mask takes the write away", 0644, 0, 0, made::file, nullptr, "u:65534:rw,m::r"},
        {"the user's own, written by the user's group", 0664, 0, 0, made::file, nullptr},
        {"written by all", 0666, 0, 0, made::file, &writable},
        {"written by a group that is not the user's", 0664, 0, 65534, made::file, &writable},
        {"another user's", 0644, 65534, 65534, made::file, &owner},
        {"another user's link to the user's file", 0644, 65534, 65534, made::link, &owner},
        {"another user's file that the user may not read", 0644, 4242, 4242, made::unreadable, &owner},
        {"another user's socket", 0644, 4242, 4242, made::socket, &owner},
        {"another user's directory", 0644, 4242, 4242, made::directory, &owner},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if ((r.uid != 0 || r.gid != 0) && geteuid() != 0)
            continue;  // files of another user need root to be made
        planted p(0755, r.mode);
        // make_theirs sets owner and group to the same number, so the row with owner 0 and group
        // 65534 has to take the other branch. Without root, that branch gives the file the owner
        // and group of the user, which needs no privilege.
        if (r.as != made::file || r.uid != 0) {
            p.make_theirs(r.as, r.uid);
        } else {
            ASSERT_EQ(chown(p.config.c_str(), geteuid() == 0 ? r.uid : geteuid(), geteuid() == 0 ? r.gid : getegid()), 0);
        }
        // The mode bits alone mislead here. After u:65534:rw the mask becomes rw and stat shows it
        // as the group's bits, so the file looks like 0664 with the user's own group, which
        // another row accepts. The entries themselves must be looked at, and with m::r the mask
        // leaves them no write.
        if (r.acl != nullptr) {
            ASSERT_EQ(run_command({"setfacl", "-m", r.acl, p.config}, p.dir.path()).status, 0);
        }
        const auto before = tree_state(p.dir.path());
        const run_result run = tool(p.dir, "shared/mine", {"--all", "-r", "."});
        // Where the file is read, both of its effects must show: P.PAS gets its kind, and Z.C and
        // OLD/X.C are left out of the output.
        if (r.refusal == nullptr) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out, "./P.PAS: stamped 05-May-1995\n");
            EXPECT_EQ(p.dir.read("shared/mine/P.PAS"), pascal_tag);
            EXPECT_EQ(p.dir.read("shared/mine/OLD/X.C"), "int x;\r\n");
            continue;
        }
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        // --config is offered where it would read a file: not for a socket or a directory.
        const bool readable_kind = r.as != made::socket && r.as != made::directory;
        EXPECT_EQ(run.err, "lmstamp: " + p.shown() + *r.refusal +
                               (readable_kind ? "; --config=" + p.shown() + " reads it all the same, --no-config reads none\n"
                                              : "; --no-config reads none\n"));
        EXPECT_EQ(state_changes(before, tree_state(p.dir.path())), "") << "nothing touched";

        // What the line offers does what it says.
        const run_result none = tool(p.dir, "shared/mine", {"--check", "--no-config", "-r", "."});
        EXPECT_EQ(none.status, 1);
        EXPECT_EQ(sorted_lines(none.out), (std::vector<std::string>{"./OLD/X.C: not up to date (05-May-1995)",
                                                                    "./Z.C: not up to date (05-May-1995)"}));
        if (r.as == made::file) {
            const run_result named = tool(p.dir, "shared/mine", {"--check", "--config=" + p.shown(), "-r", "."});
            EXPECT_EQ(named.status, 1) << named.err;
            EXPECT_EQ(named.out, "./P.PAS: not up to date (05-May-1995)\n");
        }
    }
}

// The counterpart of the test before. There a doubtful file in a sound directory ends the run with
// status 2; here, where others could have put the file, it gets a notice and the run goes on, even
// if the file is the user's own.
TEST(ConfigRun, AFileInADirectoryOthersMayWriteIsPassedOverWhateverItIsAndTheSearchGoesOn)
{
    using made = planted::made;
    struct row {
        const char* what;
        mode_t directory_mode;
        uid_t owner;
        made as;
        const char* acl = nullptr;  // entries setfacl -m gives the directory
    } rows[] = {
        {"the user's own, in a directory open to all as /tmp is", 01777, 0, made::file},
        {"the user's own, in a directory another user may write through its ACL", 0755, 0, made::file, "u:65534:rwx"},
        {"the user's own, in a directory open to all as a FAT stick with umask=000 is", 0777, 0, made::file},
        {"another user's file", 01777, 4242, made::file},
        {"another user's file that the user may not read", 01777, 4242, made::unreadable},
        {"another user's socket", 01777, 4242, made::socket},
        {"another user's directory", 01777, 4242, made::directory},
    };
    // Made once, before the rows, and handed to each run as an unprivileged user.
    shared_copy tool_copy;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.owner != 0 && geteuid() != 0)
            continue;  // files of another user need root to be made
        planted p(r.directory_mode);
        if (r.owner != 0)
            p.make_theirs(r.as, r.owner);
        if (r.acl != nullptr) {
            // The entry goes on the directory and not on the file: writing to it is what lets
            // another user put a file there.
            ASSERT_EQ(run_command({"setfacl", "-m", r.acl, p.dir.at("shared")}, p.dir.path()).status, 0);
        }
        const bool readable_kind = r.as != made::socket && r.as != made::directory;
        const std::string notice = "lmstamp: " + p.shown() + ": passed over, as others may write to its directory" +
                                   (readable_kind ? "; --config=" + p.shown() + " reads it\n" : "\n");
        // True stands for the user who runs the tests, root or not; false changes to an
        // unprivileged user, which needs root and is passed over without it. Both runs are
        // --check, so the first leaves the tree as the second needs it.
        for (const bool as_root : {false, true}) {
            SCOPED_TRACE(as_root ? "as the user" : "as another user");
            if (!as_root && geteuid() != 0)
                continue;
            const run_options options = as_root ? run_options{} : unprivileged(tool_copy, p.dir.path());
            const run_result run = lmstamp_in(p.dir, "shared/mine", {"--check", "-r", "."}, options);
            if (!as_root) {
                // Another user, who may not stamp them here, is told so in --all's words.
                EXPECT_EQ(run.status, 2);
                EXPECT_EQ(run.out, "");
                EXPECT_EQ(run.err.rfind(notice, 0), 0u) << run.err;
                EXPECT_TRUE(run.err.ends_with("lmstamp: 0 not up to date, 0 up to date, 2 failed\n")) << run.err;
                continue;
            }
            // The file was passed over, so the built-in kinds alone hold: the .C files it would
            // exclude are listed and P.PAS is not.
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(sorted_lines(run.out), (std::vector<std::string>{"./OLD/X.C: not up to date (05-May-1995)",
                                                                       "./Z.C: not up to date (05-May-1995)"}));
            EXPECT_EQ(run.err, notice + "lmstamp: 2 not up to date, 0 up to date, 0 failed\n");
        }

        // The search goes on upwards: a file further up, in a directory of the user's, is read.
        p.dir.write(".lmstamp", "kind *.PAS \"(* \" \" *)\"\n");
        const run_result above = tool(p.dir, "shared/mine", {"--all", "P.PAS"});
        EXPECT_EQ(above.status, 0) << above.err;
        // The notice is still given, although a usable file was found further up.
        EXPECT_EQ(above.err, notice + "lmstamp: 1 stamped, 0 up to date, 0 failed\n");
        EXPECT_EQ(p.dir.read("shared/mine/P.PAS"), "(* +++Date last modified: 05-May-1995 *)\r\n\r\nprogram p;\r\n");
    }
}

TEST(ConfigRun, AFileInADirectoryOfAnotherUserIsPassedOver)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "directories of another user need root to be made";
    planted p(0755);
    // Only the directory changes hands; .lmstamp and everything in "mine" keep their owner. With
    // mode 0755 no one else may write there, so the owner of the directory is the sole ground for
    // passing the file over.
    ASSERT_EQ(chown(p.dir.at("shared").c_str(), 4242, 4242), 0);
    const run_result run = tool(p.dir, "shared/mine", {"--check", "-r", "."});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "lmstamp: " + p.shown() + ": passed over, as its directory belongs to another user; --config=" +
                           p.shown() + " reads it\nlmstamp: 2 not up to date, 0 up to date, 0 failed\n");
    // Naming the file overrides the doubt about its directory: P.PAS is listed by its own kind and
    // both exclusions hold again.
    const run_result named = tool(p.dir, "shared/mine", {"--check", "--config=" + p.shown(), "-r", "."});
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.out, "./P.PAS: not up to date (05-May-1995)\n");
}

}  // namespace
