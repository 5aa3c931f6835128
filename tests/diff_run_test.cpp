// --diff from outside: the diff of a tree, applied with patch -p1 and with git
// apply, leaves exactly the bytes that --all writes; standard output holds the
// diff alone, under the headers git diff writes for the same names; the summary
// and failures go to standard error with --check's status; nothing is touched.
#include "tree_fixtures.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The main test makes a tree from collection() and three copies: --diff reads the tree, --all
// stamps one copy, and patch and git apply put the diff into the other two, which must then equal
// the stamped one. The stamped copy is committed before --all, so git's own diff of it serves as a
// second witness for the file headers. The other tests use small trees for the exact text of
// hunks, for status and messages beside --check, for refused options and for an unreadable file.
// Snapshots from tree_state, taken before and compared after, show that --diff changed nothing.
const time_t written = utc(1998, 3, 5, 13, 47, 59);

// make() uses the name, bytes and time; what only tells the reader why a row is in the table.
struct file_row {
    const char* what;
    std::string name;
    std::string bytes;
    time_t mtime;
};

// Puts a zero byte after each byte, so "hi" becomes h, 0, i, 0. That holds for ASCII alone, whose
// codes are the same in UTF-16. The byte-order mark is left to the caller.
std::string utf16le(const std::string& ascii)
{
    std::string wide;
    for (const char c : ascii) {
        wide += c;
        wide += '\0';
    }
    return wide;
}

// One of each kind of text a collection holds, in a tree with a subdirectory.
std::vector<file_row> collection()
{
    const std::string long_line(70000, 'x');
    // Where LF becomes CR LF, as the NOEOL.C hunk in the next test shows, all 2000 of these lines
    // change and make one long hunk.
    std::string many_lf;
    for (int i = 0; i < 2000; ++i)
        many_lf += "line " + std::to_string(i) + "\n";
    // PAD.TXT gives its length, 10, because a string made from the literal alone would end at its
    // first NUL. The name with the control byte is written as two literals, since a hex escape
    // takes every hex digit that follows it and F is one.
    return {
        {"an old tag", "OLD.C", "/* +++Date last modified: 01-Jan-1990 */\r\n\r\nint old;\r\n", written},
        {"an old tag alone", "BARE.H", "/* +++Date last modified: 01-Jan-1990 */\r\n", utc(2001, 7, 9)},
        {"no tag, CR LF", "NOTAG.C", "int a;\r\nint b;\r\n", utc(1994, 6, 14)},
        {"no tag, LF", "LF.TXT", "one\ntwo\nthree\n", written},
        {"CR LF and LF mixed", "MIXED.BAT", "@ECHO OFF\r\nREM x\nDIR\r\n", written},
        {"no final line end", "NOEOL.C", "int b;\nint c;", utc(2002, 5, 5)},
        {"no final line end, one line", "ONE.TXT", "single", utc(2002, 5, 6)},
        {"an old tag without a line end", "ENDLESS.H", "/* +++Date last modified: 01-Jan-1990 */", utc(2002, 5, 7)},
        {"an empty first line", "BLANK.C", "\r\nint blank;\r\n", utc(2002, 5, 8)},
        {"no text", "EMPTY.TXT", "", utc(2003, 1, 2)},
        {"a byte-order mark", "BOM.TXT", "\xEF\xBB\xBFhello\r\nworld\r\n", written},
        {"UTF-16", "WIDE.TXT", "\xFF\xFE" + utf16le("hi\r\nthere\r\n"), written},
        {"CR only", "CR.TXT", "one\rtwo\rthree\r", written},
        {"Ctrl-Z and NUL padding", "PAD.TXT", std::string("text\r\n\x1A\x1A\0\0", 10), written},
        {"a first line longer than any buffer", "LONG.TXT", long_line + "\nshort\n", written},
        {"many LF lines", "MANY.TXT", many_lf, written},
        {"up to date", "UP.H", "/* +++Date last modified: 05-Mar-1998 */\r\n\r\nint up;\r\n", written},
        {"of no kind", "notes", "no kind\n", written},
        {"lower case, a kind with -i", "lower.c", "int l;\n", written},
        {"a name with a space", "SP ACE.C", "int s;\r\n", written},
        {"a name with a control byte", "E\x01" "F.TXT", "ctl\n", written},
        {"a name with a quote and a tab", "Q\"T\tX.TXT", "q\n", written},
        {"a name with a byte above 0x7E", "\xC3\x89T\xC3\x89.TXT", "e\n", written},
        {"a subdirectory", "sub/DEEP.C", "int deep;\n", utc(1999, 12, 31, 23, 59, 59)},
        {"a subdirectory, a space", "sub/A B.TXT", "x\r\ny\n", written},
        {"deeper", "sub/more/LAST.H", "/* +++Date last modified: 02-Feb-1992 */\n\nint h;\n", written},
    };
}

// Directories come first and parents before children, as the files are written into them. A row in
// any other subdirectory would need its own mkdir here.
void make(const test_dir& dir, const std::string& root, const std::vector<file_row>& rows)
{
    dir.mkdir(root);
    dir.mkdir(root + "/sub");
    dir.mkdir(root + "/sub/more");
    for (const file_row& row : rows)
        dir.write(root + "/" + row.name, row.bytes, row.mtime);
}

// The options of one comparison: given to --diff and to --all alike, and to --diff alone.
struct variant {
    const char* what;
    std::vector<std::string> both;
    std::vector<std::string> diff_only;
};

run_result tool(const test_dir& dir, const std::string& where, std::vector<std::string> args)
{
    return lmstamp_in(dir, where, std::move(args));
}

// Takes args by value, so the caller's list stays as it was, and puts more at the end. Nested
// calls thus build the command from left to right: "--diff", then "--check", then "-r".
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The header lines of each file of a diff, in order of their names.
std::vector<std::pair<std::string, std::string>> headers(const diff_reading& reading)
{
    // A pair keeps the two labels of a file together through the sort, which is there so that the
    // order in which a diff lists its files does not matter.
    std::vector<std::pair<std::string, std::string>> labels;
    for (const diff_file& file : reading.files)
        labels.emplace_back(file.old_label, file.new_label);
    std::sort(labels.begin(), labels.end());
    return labels;
}

// What --all says of a tree in its summary, as --diff says it of the same tree.
std::string as_check_summary(const std::string& all_err)
{
    const std::string stamped = " stamped, ";
    // Cuts from the last "lmstamp: " on, so "lmstamp: 3 stamped, 1 up to date, 0 failed" becomes
    // "lmstamp: 3 not up to date, 1 up to date, 0 failed". Lines before the summary are dropped.
    std::string summary = all_err.substr(all_err.rfind("lmstamp: "));
    const std::size_t at = summary.find(stamped);
    // Without the word to replace, the result is a text that no run prints, so the comparison
    // fails and shows what --all said.
    return at == std::string::npos ? "no summary: " + all_err
                                   : summary.replace(at, stamped.size(), " not up to date, ");
}

TEST(DiffRun, PatchAndGitApplyGiveExactlyTheBytesOfAStampOfAll)
{
    const std::vector<file_row> rows = collection();
    // The rows must work unchanged in the tree and in the stamped copy, so operands are relative
    // and name only what collection() makes.
    const variant variants[] = {
        {"a tree with -r", {"-r", "."}, {}},
        {"no operand, no -r", {}, {}},
        {"with --check", {"-r"}, {"--check"}},
        {"-k", {"-k", "-r"}, {}},
        {"-i", {"-i", "-r"}, {}},
        {"--any-date", {"--any-date", "-r"}, {}},
        {"-e by name", {"-r", "-e", "*.TXT"}, {}},
        {"-e by path below the operand", {"-r", "-e", "sub/*"}, {}},
        {"a directory and a file operand", {"-r", "sub", "OLD.C", "SP ACE.C"}, {}},
    };
    for (const variant& v : variants) {
        SCOPED_TRACE(v.what);
        test_dir dir;
        make(dir, "tree", rows);
        // Copied before any run, so that all four trees begin alike. The stamped copy has to keep
        // the files' times as well, since the dates --all writes come from them.
        copy_tree(dir.at("tree"), dir.at("patched"));
        copy_tree(dir.at("tree"), dir.at("applied"));
        copy_tree(dir.at("tree"), dir.at("stamped"));
        // Committed before --all runs, so that git diff, which compares the files with the index,
        // shows just what the stamps changed.
        ASSERT_EQ(git(dir, "stamped", {"init", "-q"}).status, 0);
        commit_all(dir, "stamped", "2020-01-01T00:00:00Z");

        const auto before = tree_state(dir.at("tree"));
        const run_result diff = tool(dir, "tree", with({"--diff"}, with(v.diff_only, v.both)));
        EXPECT_EQ(state_changes(before, tree_state(dir.at("tree"))), "") << "--diff changed the tree";
        const run_result all = tool(dir, "stamped", with({"--all"}, v.both));
        ASSERT_EQ(all.status, 0) << all.err;

        // Standard output is the diff and nothing else; the summary is --check's.
        const diff_reading reading = read_diff(diff.out);
        EXPECT_EQ(reading.fault, "") << diff.out;
        // This compares the whole of standard error, so --diff may print its summary there and
        // nothing more.
        EXPECT_EQ(diff.err, as_check_summary(all.err));
        EXPECT_EQ(diff.status, 1);

        // One file in the diff for each file --all changed, under git's own headers.
        const run_result git_diff =
            git(dir, "stamped", {"-c", "core.quotepath=true", "diff", "--text", "--no-color", "--no-ext-diff"});
        // In the command above, --text makes git show files with NUL bytes, such as the UTF-16
        // one, where it would otherwise only say that binary files differ. Setting core.quotepath
        // has it escape bytes above 0x7F whatever the configuration says.
        ASSERT_EQ(git_diff.status, 0) << git_diff.err;
        const diff_reading git_reading = read_diff(git_diff.out, true);
        ASSERT_EQ(git_reading.fault, "") << git_diff.out;
        // Keeps the comparison of headers from passing because neither diff names a file.
        ASSERT_FALSE(git_reading.files.empty());
        EXPECT_EQ(headers(reading), headers(git_reading));

        dir.write("the.diff", diff.out);
        // The -p1 takes the a/ and b/ off the names. Backups are turned off because they would
        // count as extra files in the comparison of bytes.
        const run_result patch = run_command(
            {"patch", "-p1", "--quiet", "--no-backup-if-mismatch", "-i", dir.at("the.diff")}, dir.at("patched"));
        EXPECT_EQ(patch.status, 0) << patch.out << patch.err;
        EXPECT_EQ(tree_bytes(dir.at("patched")), tree_bytes(dir.at("stamped")));

        // To git a CR before the line end is trailing white space. With nowarn it applies such
        // lines as they are, where a setting of fix could strip the CR and change the bytes.
        run_options quiet_git;
        quiet_git.env = git_environment(dir);
        const run_result apply =
            run_command({"git", "apply", "--whitespace=nowarn", dir.at("the.diff")}, dir.at("applied"), quiet_git);
        EXPECT_EQ(apply.status, 0) << apply.err;
        EXPECT_EQ(tree_bytes(dir.at("applied")), tree_bytes(dir.at("stamped")));
    }
}

TEST(DiffRun, HeadersNoLineEndAndNoTextAreWrittenAsGitWritesThem)
{
    test_dir dir;
    dir.mkdir("sub");
    dir.write("NOEOL.C", "int b;\nint c;", utc(2002, 5, 5));
    dir.write("EMPTY.TXT", "", utc(2003, 1, 2));
    // A name with a space gets a tab after it in the headers, which marks where the name ends.
    dir.write("sub/A B.TXT", "x\r\n", written);
    // A control byte puts the whole label in quotes, with the byte as a three-digit octal escape.
    dir.write("E\x01" "F.TXT", "y\r\n", written);
    const run_result run = tool(dir, "", {"--diff", "-r", "."});
    EXPECT_EQ(run.status, 1);
    const diff_reading reading = read_diff(run.out);
    ASSERT_EQ(reading.fault, "") << run.out;
    ASSERT_EQ(reading.files.size(), 4u) << run.out;
    // In NOEOL.C the two old lines become four: the tag, an empty line, int b; with CR LF, and int
    // c; unchanged, so the hunk reads -1,2 +1,4. An empty file has no line to start from, hence
    // -0,0. A count of one is left out, as in -1 +1,3. Where four plus signs stand together, the
    // first is the diff's and the other three belong to the tag.
    for (const char* expected : {
             "--- a/NOEOL.C\n+++ b/NOEOL.C\n@@ -1,2 +1,4 @@\n-int b;\n+/* +++Date last modified: 05-May-2002 */\r\n"
             "+\r\n+int b;\r\n int c;\n\\ No newline at end of file\n",
             "--- a/EMPTY.TXT\n+++ b/EMPTY.TXT\n@@ -0,0 +1,2 @@\n++++Date last modified: 02-Jan-2003\r\n+\r\n",
             "--- a/sub/A B.TXT\t\n+++ b/sub/A B.TXT\t\n@@ -1 +1,3 @@\n++++Date last modified: 05-Mar-1998\r\n+\r\n x\r\n",
             "--- \"a/E\\001F.TXT\"\n+++ \"b/E\\001F.TXT\"\n@@ -1 +1,3 @@\n++++Date last modified: 05-Mar-1998\r\n"
             "+\r\n y\r\n"})
        EXPECT_NE(run.out.find(expected), std::string::npos) << "no\n" << expected << "\nin\n" << run.out;
    EXPECT_EQ(run.err, "lmstamp: 4 not up to date, 0 up to date, 0 failed\n");
}

TEST(DiffRun, TheStatusAndStandardErrorAreThoseOfCheck)
{
    // Both runs get the same operands and must end with the same status: 0 when nothing needs a
    // stamp, 1 when something does, and 2 when something failed, even if other files need a stamp
    // too.
    struct tree {
        const char* what;
        std::function<void(const test_dir&)> make;
        std::vector<std::string> operands;
        int status;
    } trees[] = {
        {"every file up to date",
         [](const test_dir& dir) {
             dir.write("UP.C", "/* +++Date last modified: 05-Mar-1998 */\r\n\r\nint up;\r\n", written);
             dir.write("notes", "no kind\n", written);
         },
         {"."}, 0},
        {"no file of a kind", [](const test_dir& dir) { dir.write("notes", "no kind\n", written); }, {"."}, 0},
        {"some need a stamp",
         [](const test_dir& dir) {
             dir.write("A.C", "int a;\r\n", written);
             dir.write("UP.C", "/* +++Date last modified: 05-Mar-1998 */\r\n\r\nint up;\r\n", written);
         },
         {"."}, 1},
        {"a link to nowhere among them",
         [](const test_dir& dir) {
             dir.write("A.C", "int a;\r\n", written);
             // ASSERT can only be used in a function that returns void, which is why make gives no
             // result.
             ASSERT_EQ(symlink("nowhere", dir.at("GONE.C").c_str()), 0);
             dir.write("Z.TXT", "zed\n", written);
         },
         {"."}, 2},
        {"a pipe among them",
         [](const test_dir& dir) {
             dir.write("A.C", "int a;\r\n", written);
             // Opening a pipe that has no writer blocks by default, so a run that opened it like a
             // plain file would hang here instead of ending with 2.
             ASSERT_EQ(mkfifo(dir.at("PIPE.C").c_str(), 0644), 0);
         },
         {"."}, 2},
        {"a missing operand",
         [](const test_dir& dir) { dir.write("A.C", "int a;\r\n", written); }, {"A.C", "MISSING.C"}, 2},
    };
    for (const tree& t : trees) {
        SCOPED_TRACE(t.what);
        test_dir dir;
        t.make(dir);
        const auto before = tree_state(dir.path());
        const run_result diff = tool(dir, "", with({"--diff"}, t.operands));
        // Runs on the same tree after --diff, so its output can be compared only because the first
        // run changes nothing.
        const run_result check = tool(dir, "", with({"--check"}, t.operands));
        EXPECT_EQ(state_changes(before, tree_state(dir.path())), "");
        EXPECT_EQ(diff.status, t.status) << diff.err;
        EXPECT_EQ(check.status, t.status) << check.err;
        EXPECT_EQ(diff.err, check.err);

        // The diff names the files the check lists, and nothing else is on its output.
        const diff_reading reading = read_diff(diff.out);
        EXPECT_EQ(reading.fault, "") << diff.out;
        // shown is filled from the lines of the check and listed from the labels of the diff.
        std::vector<std::string> listed, shown;
        for (const std::string& line : lines_of(check.out)) {
            // Turns "./A.C: not up to date (05-Mar-1998)" into the label "a/A.C": the line is cut
            // at the message, a leading "./" is dropped, and the prefix is put in front.
            std::string path = line.substr(0, line.find(": not up to date ("));
            shown.push_back("a/" + (path.rfind("./", 0) == 0 ? path.substr(2) : path));
        }
        for (const diff_file& file : reading.files)
            listed.push_back(file.old_label);
        std::sort(listed.begin(), listed.end());
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(listed, shown);
    }
}

TEST(DiffRun, UsageErrorsSayWhyAndTouchNothing)
{
    // Each list needs at least two words, as the trace in the loop reads args[1].
    const std::vector<std::vector<std::string>> refused = {
        {"--diff", "--all"}, {"--all", "--diff"}, {"--diff", "-a"},    {"--diff", "--restore-times"},
        {"--diff", "-t"},    {"--diff", "-q"},    {"--diff", "--quiet"}, {"--diff", "-z"},
        {"--diff", "--null"}, {"--diff", "-v"},   {"--diff", "--verbose"}, {"--diff", "-c", "-a"},
    };
    test_dir dir;
    // This file needs a stamp, so a run that failed to refuse its options would have something to
    // print or to change.
    dir.write("A.C", "int a;\r\n", written);
    const auto before = tree_state(dir.path());
    for (const std::vector<std::string>& args : refused) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const run_result run = tool(dir, "", args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        const std::vector<std::string> lines = lines_of(run.err);
        ASSERT_EQ(lines.size(), 2u) << run.err;
        // Only the start of the first line is fixed; the reason after it may differ from row to
        // row.
        EXPECT_EQ(lines[0].rfind("lmstamp: ", 0), 0u) << run.err;
        EXPECT_EQ(lines[1], "Try 'lmstamp --help' for more information.");
        EXPECT_EQ(state_changes(before, tree_state(dir.path())), "");
    }
}

TEST(DiffRun, AFileThatCannotBeReadIsReportedAndTheOthersAreShown)
{
    // As a user who may not read one of the files.
    shared_copy copy;
    test_dir dir;
    dir.write("A.C", "int a;\r\n", written);
    dir.write("SECRET.C", "int s;\r\n", written);
    dir.write("Z.H", "int z;\r\n", written);
    ASSERT_EQ(chmod(dir.at("SECRET.C").c_str(), 0), 0);
    // Root may read a file of any mode, so a run as root would not fail on SECRET.C; these options
    // make the run another user's.
    run_options options = unprivileged(copy, dir.path());
    if (geteuid() == 0)  // the files and their directory that user's, so that --all could stamp the others
        for (const char* name : {"", "A.C", "SECRET.C", "Z.H"}) {
            // The empty name stands for the test directory itself, which changes hands along with
            // its files.
            ASSERT_EQ(chown(dir.at(name).c_str(), 65534, 65534), 0);
        }
    // Taken after the modes and owners are set, so that a difference can come only from the run.
    const auto before = tree_state(dir.path());
    const run_result run = lmstamp_in(dir, "", {"--diff", "."}, options);
    EXPECT_EQ(state_changes(before, tree_state(dir.path())), "");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("lmstamp: cannot open './SECRET.C': Permission denied\n"), std::string::npos) << run.err;
    // The two are A.C and Z.H. SECRET.C counts as failed alone, not also as a file that needs a
    // stamp.
    EXPECT_NE(run.err.find("lmstamp: 2 not up to date, 0 up to date, 1 failed\n"), std::string::npos) << run.err;
    const diff_reading reading = read_diff(run.out);
    ASSERT_EQ(reading.fault, "") << run.out;
    std::vector<std::string> labels;
    for (const diff_file& file : reading.files)
        labels.push_back(file.old_label);
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"a/A.C", "a/Z.H"}));
}

}  // namespace
