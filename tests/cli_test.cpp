// The command line from outside: each option, the combinations that matter, the
// exit statuses of every mode, usage errors, and what each mode leaves on disk.
#include "harness.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the lmstamp program on small throw-away trees and compares its exit status, its two output
// streams and what it leaves on disk. A test makes its own test_dir, mostly fills it through
// collection(), starts the program through lmstamp() and then reads the files back. Where a run
// must change nothing, snapshot() is taken before and after and the two are compared. Output that
// follows directory order is predicted from the test_dir's own listing, since that order is up to
// the file system. The constants here belong together: both tags spell the date of the one
// modification time given to the files, so changing one means changing all.
const time_t written = utc(1998, 3, 5, 13, 47, 59);
const std::string date = "05-Mar-1998";
const std::string tag_c = "/* +++Date last modified: 05-Mar-1998 */\r\n\r\n";
const std::string tag_text = "+++Date last modified: 05-Mar-1998\r\n\r\n";

// The program runs with the test directory as its working directory, or `in` below it, so operands
// and reported paths stay relative, as src/A.C, and expected output need not know where the
// temporary directory lies.
run_result lmstamp(const test_dir& dir, std::vector<std::string> args, const std::string& in = "")
{
    run_options options;
    options.args = std::move(args);
    return run_lmstamp(in.empty() ? dir.path() : dir.at(in), options);
}

// Every entry under a directory with its kind, mode, times and bytes: what must be
// as it was after a run that changes nothing.
std::map<std::string, std::string> snapshot(const std::string& root)
{
    // Keyed by path and sorted, so two snapshots compare equal whatever order the directory walk
    // gave the entries in.
    std::map<std::string, std::string> state;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        struct stat s;
        // lstat records a symbolic link as itself; stat would describe its target, and fail on a
        // link that leads nowhere.
        lstat(it->path().c_str(), &s);
        // The inode number gives away a file replaced by one with the same bytes, and the change
        // time gives away a write whose modification time was set back afterwards. The access time
        // is left out because reading a file, as is done just below, may move it.
        std::string record = std::to_string(s.st_mode) + " " + std::to_string(s.st_ino) + " " +
                             std::to_string(s.st_mtim.tv_sec) + "." + std::to_string(s.st_mtim.tv_nsec) + " " +
                             std::to_string(s.st_ctim.tv_sec) + "." + std::to_string(s.st_ctim.tv_nsec);
        // Only regular files are opened: opening a FIFO to read would wait for a writer that does
        // not come.
        if (S_ISREG(s.st_mode)) {
            std::ifstream file(it->path(), std::ios::binary);
            record += " " + std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        }
        state[it->path()] = record;
    }
    // The root is not an entry of its own walk, so its own times are not held; those of the
    // directories below it are.
    return state;
}

// A small collection: two files that need a stamp, one up to date, one of no kind.
void collection(const test_dir& dir, const std::string& sub = "")
{
    // With no `sub` the names stay bare; with one they get its path and a slash, as src/A.C.
    const std::string at = sub.empty() ? "" : sub + "/";
    // The directory must exist before the writes below. Callers that nest collections make the
    // outer one first: tree, then tree/sub, then tree/sub/deep.
    if (!sub.empty())
        dir.mkdir(sub);
    // The counts in the summaries come from these four files: each collection a run reaches adds 2
    // that need a stamp and 1 up to date, while notes adds to no count. B.TXT ends its line with a
    // bare newline, so a stamp also shows the change to CR LF.
    dir.write(at + "A.C", "int a;\r\n", written);
    dir.write(at + "B.TXT", "bee\n", written);
    dir.write(at + "UP.H", "/* +++Date last modified: 05-Mar-1998 */\r\n\r\nint up;\r\n", written);
    dir.write(at + "notes", "no kind\n", written);
}

TEST(CommandLine, HelpAndVersionSayWhatTheyShouldAndTouchNothing)
{
    test_dir dir;
    collection(dir);
    const auto before = snapshot(dir.path());
    // An abbreviation counts as the option when only one long name begins with it, which holds for
    // --he.
    for (const char* help : {"-h", "--help", "--he"}) {
        const run_result run = lmstamp(dir, {help});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        // rfind with position 0 can match only at the very start, so this asks whether the output
        // begins with the usage line.
        EXPECT_EQ(run.out.rfind("Usage: lmstamp [OPTION]... [PATH]...\n", 0), 0u) << run.out;
        EXPECT_TRUE(run.out.ends_with("\n\nSee 'man lmstamp' for the file kinds, their tag lines and the "
                                      "configuration file.\n"))
            << run.out;
        // The short options are looked for with their comma, since a bare -a would also be found
        // inside --all and prove nothing.
        for (const char* option : {"--all", "--check", "--recursive", "--one-file-system", "--ignore-case", "--exclude=",
                                   "--verbose", "--quiet", "--help", "--version", "--restore-times", "--any-date",
                                   "--keep-line-ends", "-a,", "-c,", "-r,", "-x,", "-i,", "-e,", "-v,", "-q,", "-h,",
                                   "-V,", "-t,", "-k,"})
            EXPECT_NE(run.out.find(option), std::string::npos) << option;
    }
    for (const char* version : {"-V", "--version"}) {
        const run_result run = lmstamp(dir, {version});
        EXPECT_EQ(run.status, 0);
        // LMSTAMP_VERSION is joined to its neighbours at compile time and so must be a string
        // literal. The newline after it makes the whole version match, not just its beginning.
        EXPECT_EQ(run.out.rfind("lmstamp " LMSTAMP_VERSION "\n", 0), 0u) << run.out;
    }
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(CommandLine, BashCompletionOffersEveryOptionOfTheHelp)
{
    test_dir dir;
    const std::string help = lmstamp(dir, {"--help"}).out;
    std::set<std::string> offered;
    // Sets by hand the variables bash fills in when a tab is pressed after a lone dash, calls the
    // completion function directly and prints its answers one to a line, so no terminal is needed.
    const run_result completion = run_command(
        {"bash", "-c", "source '" SOURCE_DIR "/docs/lmstamp.bash-completion'; COMP_WORDS=(lmstamp -); COMP_CWORD=1; "
                       "_lmstamp; printf '%s\\n' \"${COMPREPLY[@]}\""},
        dir.path());
    ASSERT_EQ(completion.status, 0) << completion.err;
    std::istringstream words(completion.out);
    for (std::string word; words >> word;)
        offered.insert(word);
    std::set<std::string> documented;
    // The second group is the option, with its = if it takes a value. The first group asks for a
    // line start, blank or comma before it, so the dashes inside --one-file-system start no option
    // of their own. A line "  -e, --exclude=X" gives -e and --exclude=.
    const std::regex option("(^|[ ,])(--?[a-zA-Z][-a-zA-Z]*=?)");
    std::istringstream lines(help);
    // Only indented lines whose first other character is a dash are searched, so an option
    // mentioned in running text is not taken as documented. The test against npos comes first
    // because a blank line has no such character to index.
    for (std::string line; std::getline(lines, line);)
        if (line.find_first_not_of(' ') != std::string::npos && line[line.find_first_not_of(' ')] == '-' &&
            line.rfind("  ", 0) == 0)
            for (std::sregex_iterator it(line.begin(), line.end(), option), end; it != end; ++it)
                documented.insert((*it)[2]);
    // Equal sets catch both mistakes: an option in the help that completion lacks, and one offered
    // that the help does not list.
    EXPECT_EQ(offered, documented);
}

TEST(CommandLine, UsageErrorsSayWhyAndTouchNothing)
{
    const std::string hint = "Try 'lmstamp --help' for more information.\n";
    // Each err is the first line alone; the hint that follows it in every case is added at the
    // comparison. The last two rows show that neither a lone -x nor one beside other options and
    // an operand does without --recursive.
    struct row {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"--foo"}, "lmstamp: unrecognized option '--foo'\n"},
        {{"-y"}, "lmstamp: invalid option -- 'y'\n"},
        {{"-e"}, "lmstamp: option requires an argument -- 'e'\n"},
        {{"--exclude"}, "lmstamp: option '--exclude' requires an argument\n"},
        {{"--a"}, "lmstamp: option '--a' is ambiguous; possibilities: '--all' '--any-date'\n"},
        {{"--all=yes"}, "lmstamp: option '--all' doesn't allow an argument\n"},
        {{"-a", "-c"}, "lmstamp: --all and --check cannot be used together\n"},
        {{"-a", "--restore-times"}, "lmstamp: --all and --restore-times cannot be used together\n"},
        {{"-v", "-q"}, "lmstamp: --verbose and --quiet cannot be used together\n"},
        {{"-v", "-z"}, "lmstamp: --verbose and --null cannot be used together\n"},
        {{"-x"}, "lmstamp: --one-file-system needs --recursive\n"},
        {{"-c", "--one-file-system", "."}, "lmstamp: --one-file-system needs --recursive\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0]);
        // A fresh directory for each row, so that a row that did change something could not spoil
        // the ones after it.
        test_dir dir;
        collection(dir);
        const auto before = snapshot(dir.path());
        const run_result run = lmstamp(dir, r.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, r.err + hint);
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

TEST(CommandLine, LongOptionsMayBeAbbreviatedAndADoubleDashEndsTheOptions)
{
    test_dir dir;
    collection(dir, "src");
    // --che and --rec each fit one long option only, --check and --recursive; --re would also fit
    // --restore-times.
    const run_result run = lmstamp(dir, {"--che", "--rec", "src"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "lmstamp: 2 not up to date, 1 up to date, 0 failed\n");

    // The status alone would not tell the two readings apart: taken as an option, -a beside
    // --check is a usage error that ends with 2 as well. The message about a missing file shows
    // that it was taken as a name.
    const run_result operand = lmstamp(dir, {"--check", "--", "-a"});
    EXPECT_EQ(operand.status, 2);
    EXPECT_EQ(operand.err, "lmstamp: cannot access '-a': No such file or directory\n"
                           "lmstamp: 0 not up to date, 0 up to date, 1 failed\n");
}

TEST(Check, ReportsWhatNeedsAStampChangesNothingAndTellsByItsStatus)
{
    test_dir dir;
    collection(dir, "src");
    // The files lie in src rather than in the root, so the times of their directory are in the
    // snapshot too: a scratch directory made and removed there would show in them.
    const auto before = snapshot(dir.path());
    const run_result run = lmstamp(dir, {"--check", "src"});
    EXPECT_EQ(run.status, 1);
    // The report follows the order in which the directory yields its names, which no test can fix
    // beforehand, so the expected lines are put together from the listing.
    std::string expected;
    for (const std::string& name : dir.listing_of("src"))
        if (name == "A.C" || name == "B.TXT")
            expected += "src/" + name + ": not up to date (" + date + ")\n";
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "lmstamp: 2 not up to date, 1 up to date, 0 failed\n");
    EXPECT_EQ(snapshot(dir.path()), before) << "no byte, time or entry changes; no scratch directory";

    // Up to date: status 0. Something that cannot be checked: status 2.
    ASSERT_EQ(lmstamp(dir, {"-a", "src"}).status, 0);
    const run_result clean = lmstamp(dir, {"-c", "src"});
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.out, "");
    EXPECT_EQ(clean.err, "lmstamp: 0 not up to date, 3 up to date, 0 failed\n");
    // Its name makes it a file of a kind, but it is a FIFO. Nothing needs a stamp by now, so the 2
    // below comes from this failure alone.
    ASSERT_EQ(mkfifo(dir.at("src/PIPE.TXT").c_str(), 0644), 0);
    const run_result blocked = lmstamp(dir, {"-c", "src"});
    EXPECT_EQ(blocked.status, 2);
    EXPECT_EQ(blocked.err, "lmstamp: cannot read 'src/PIPE.TXT': not a regular file\n"
                           "lmstamp: 0 not up to date, 3 up to date, 1 failed\n");
}

TEST(Check, FileOperandsAreCheckedByTheirOwnNameAndThoseOfNoKindPassedOver)
{
    test_dir dir;
    collection(dir, "src");
    const auto before = snapshot(dir.path());
    // Four operands but three counted: notes is of no kind and is passed over without a word. A.C
    // on its own would give status 1; the missing file raises it to 2.
    const run_result run = lmstamp(dir, {"-c", "src/UP.H", "src/notes", "src/A.C", "gone.c"});
    EXPECT_EQ(run.status, 2) << "the missing operand could not be checked";
    EXPECT_EQ(run.out, "src/A.C: not up to date (" + date + ")\n");
    EXPECT_EQ(run.err, "lmstamp: cannot access 'gone.c': No such file or directory\n"
                       "lmstamp: 1 not up to date, 1 up to date, 1 failed\n");
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(Stamp, WithoutAllOneFilePerRunAndWithAllEveryOne)
{
    test_dir dir;
    collection(dir, "src");
    // Runs without --all stamp the files one at a time, in listing order.
    std::vector<std::string> order;
    // Taken before the first run, so that each run below can be held to the next name: the first
    // stamps order[0], and the second must pass over that one and stamp order[1].
    for (const std::string& name : dir.listing_of("src"))
        if (name == "A.C" || name == "B.TXT")
            order.push_back(name);
    for (const std::string& name : order) {
        const run_result run = lmstamp(dir, {"src"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "src/" + name + ": stamped " + date + "\n");
        // Only the beginning is compared, as the rest depends on the listing: UP.H may come before
        // or after the file stamped, which changes the up-to-date count and whether the run says
        // it stopped early.
        EXPECT_NE(run.err.find("lmstamp: 1 stamped, "), std::string::npos) << run.err;
    }
    EXPECT_EQ(dir.read("src/A.C"), tag_c + "int a;\r\n");
    EXPECT_EQ(dir.read("src/B.TXT"), tag_text + "bee\r\n");
    // The file was given 13:47:59 and comes back with 13:47:58: the stamp leaves it one second
    // earlier than it was.
    EXPECT_EQ(dir.mtime("src/A.C").tv_sec, written - 1);
    // The three are the two just stamped and UP.H; with nothing left to do, the run still ends
    // with status 0.
    const run_result nothing = lmstamp(dir, {"src"});
    EXPECT_EQ(nothing.out, "");
    EXPECT_EQ(nothing.err, "lmstamp: 0 stamped, 3 up to date, 0 failed\n");

    // A second directory, because the runs above have left nothing to stamp in the first.
    test_dir all;
    collection(all, "src");
    const run_result run = lmstamp(all, {"--all", "src"});
    EXPECT_EQ(run.status, 0);
    std::string expected;
    for (const std::string& name : all.listing_of("src"))
        if (name == "A.C" || name == "B.TXT")
            expected += "src/" + name + ": stamped " + date + "\n";
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "lmstamp: 2 stamped, 1 up to date, 0 failed\n");
    EXPECT_EQ(all.read("src/A.C"), tag_c + "int a;\r\n");
    EXPECT_EQ(all.read("src/B.TXT"), tag_text + "bee\r\n");
    EXPECT_EQ(all.read("src/notes"), "no kind\n");
}

// A run without --all ends after its first stamp. Its summary says so when the walk
// still held an entry it would have looked at: a file of a kind by its name that no
// pattern passes over, or an operand to report; not for files of no kind, excluded
// ones, or the scratch directory the stamp made. Operands keep the order given.
TEST(Stamp, ARunThatStopsAfterItsFirstStampSaysSoWhileEntriesAreLeft)
{
    const std::string stopped = "; stopped after the first stamp (--all stamps every file)";
    // The order of the operands decides. After NEED1.C a missing gone.c is not reached, so the
    // status stays 0; before it, gone.c is counted as failed and gives 1. UP.C after NEED1.C still
    // brings the closing words, although it needs no stamp, as the run ended without looking at
    // it. The status defaults to 0, so only the rows with a counted failure name one.
    const struct {
        std::vector<std::string> args;
        std::string summary;  // as it ends, before the newline
        int status = 0;
    } cases[] = {
        {{"NEED1.C", "NEED2.C"}, "1 stamped, 0 up to date, 0 failed" + stopped},
        {{"NEED1.C", "UP.C"}, "1 stamped, 0 up to date, 0 failed" + stopped},
        {{"NEED1.C", "gone.c"}, "1 stamped, 0 up to date, 0 failed" + stopped},
        {{"NEED1.C", "more"}, "1 stamped, 0 up to date, 0 failed" + stopped},
        {{"-r", "NEED1.C", "tree"}, "1 stamped, 0 up to date, 0 failed" + stopped},
        {{"-v", "NEED1.C", "NEED2.C"}, "1 stamped, 0 up to date, 0 failed" + stopped},
        {{"NEED1.C"}, "1 stamped, 0 up to date, 0 failed"},
        {{"UP.C", "NEED1.C"}, "1 stamped, 1 up to date, 0 failed"},
        {{"NEED1.C", "notes"}, "1 stamped, 0 up to date, 0 failed"},
        {{"gone.c", "NEED1.C"}, "1 stamped, 0 up to date, 1 failed", 1},
        {{"NEED1.C", "plain"}, "1 stamped, 0 up to date, 0 failed"},
        {{"-e", "NEED2.C", "NEED1.C", "NEED2.C"}, "1 stamped, 0 up to date, 0 failed"},
        {{"-r", "NEED1.C", "plain"}, "1 stamped, 0 up to date, 0 failed"},
        {{"-e", "deeper", "-r", "NEED1.C", "tree"}, "1 stamped, 0 up to date, 0 failed"},
        {{"--all", "NEED1.C", "NEED2.C"}, "2 stamped, 0 up to date, 0 failed"},
        {{"--all", "NEED1.C", "gone.c"}, "1 stamped, 0 up to date, 1 failed", 1},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args)
            shown += " " + arg;
        SCOPED_TRACE(shown);
        // Every case starts from the same unstamped tree, as a stamp left by one would change the
        // counts of the next.
        test_dir dir;
        dir.write("NEED1.C", "int one;\r\n", written);
        dir.write("NEED2.C", "int two;\r\n", written);
        dir.write("UP.C", tag_c + "int up;\r\n", written);
        dir.write("notes", "no kind\n", written);
        dir.mkdir("more");  // a directory of one file that needs a stamp
        dir.write("more/NEED3.H", "int three;\r\n", written);
        dir.mkdir("plain");  // files of no kind, at two depths
        dir.write("plain/notes", "no kind\n", written);
        dir.mkdir("plain/deeper");
        dir.write("plain/deeper/list", "no kind\n", written);
        dir.mkdir("tree");  // a file of a kind one level down
        dir.mkdir("tree/deeper");
        dir.write("tree/deeper/NEED4.TXT", "four\r\n", written);
        const run_result run = lmstamp(dir, c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        // The search below steps back from the end of the text and needs some text to be there, so
        // an empty output ends the test here.
        ASSERT_FALSE(run.err.empty());
        // The search starts just before the final newline and so finds the one that ends the line
        // before. In "a\nb\n", of size 4, it starts at 2, finds 1 and takes the text from 2,
        // "b\n". With a single line it finds nothing, and npos + 1 wraps round to 0, which gives
        // the whole text.
        const std::string last_line = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
        EXPECT_EQ(last_line, "lmstamp: " + c.summary + "\n") << run.err;
        EXPECT_EQ(dir.read("NEED1.C"), tag_c + "int one;\r\n");
        // The rows with --all have it as their first argument, so the front is enough to tell them
        // apart. In the others NEED2.C is left alone, whether it is excluded, not named or not
        // reached.
        if (c.args.front() != "--all") {
            EXPECT_EQ(dir.read("NEED2.C"), "int two;\r\n") << "the run went on after its first stamp";
        }
        EXPECT_FALSE(dir.exists("$$$"));
    }

    // Without a summary (-q, -z), nothing is added; a check never stops early.
    test_dir dir;
    dir.write("NEED1.C", "int one;\r\n", written);
    dir.write("NEED2.C", "int two;\r\n", written);
    // The operands are swapped for the second run so that each has a file to stamp first and
    // another after it: -q stamps NEED1.C, then -z stamps NEED2.C. The check that follows finds
    // both up to date, which shows that each run did its stamp.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-q", "NEED1.C", "NEED2.C"},
                                                 std::vector<std::string>{"-z", "NEED2.C", "NEED1.C"}}) {
        const run_result run = lmstamp(dir, args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
    }
    const run_result check = lmstamp(dir, {"-c", "NEED1.C", "NEED2.C"});
    EXPECT_EQ(check.err, "lmstamp: 0 not up to date, 2 up to date, 0 failed\n");
}

TEST(Stamp, WithNoOperandTheCurrentDirectoryIsWalkedAndNamesAreBare)
{
    test_dir dir;
    collection(dir);
    const run_result run = lmstamp(dir, {"-a"});
    EXPECT_EQ(run.status, 0);
    std::string expected;
    // Without an operand the names carry no directory in front, not even ./ for the current one.
    for (const std::string& name : dir.listing())
        if (name == "A.C" || name == "B.TXT")
            expected += name + ": stamped " + date + "\n";
    EXPECT_EQ(run.out, expected);
    EXPECT_FALSE(dir.exists("$$$")) << "made for the stamps, and removed as it is empty";
}

TEST(Stamp, AllGoesOnAfterAFailureReportsItAndEndsWithStatusOne)
{
    test_dir dir;
    collection(dir, "src");
    // A tag in the text form with the right date, so this file is up to date by itself. Seen
    // through LINK.H, whose kind has its tag in a C comment, the same bytes do not count as a tag.
    dir.write("src/REAL.TXT", tag_text, written);
    ASSERT_EQ(symlink("REAL.TXT", dir.at("src/LINK.H").c_str()), 0);  // needs a stamp, cannot get one
    ASSERT_EQ(mkfifo(dir.at("src/PIPE.TXT").c_str(), 0644), 0);
    std::string expected_err;  // in the order of the listing as the run finds it
    for (const std::string& name : dir.listing_of("src")) {
        if (name == "LINK.H")
            expected_err += "lmstamp: cannot stamp 'src/LINK.H': it is a symbolic link; stamp 'src/REAL.TXT' instead\n";
        if (name == "PIPE.TXT")
            expected_err += "lmstamp: cannot read 'src/PIPE.TXT': not a regular file\n";
    }
    // The counts are A.C and B.TXT stamped, UP.H and REAL.TXT up to date, and the link and the
    // FIFO failed.
    const run_result run = lmstamp(dir, {"-a", "src"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, expected_err + "lmstamp: 2 stamped, 2 up to date, 2 failed\n");
    EXPECT_EQ(dir.read("src/A.C"), tag_c + "int a;\r\n");
    EXPECT_EQ(dir.read("src/B.TXT"), tag_text + "bee\r\n");
    char target[32] = {};
    // readlink writes no terminating zero; the zeroed array and the byte held back supply it. That
    // the link still reads REAL.TXT shows that no regular file was put in its place.
    ASSERT_GT(readlink(dir.at("src/LINK.H").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "REAL.TXT");
}

TEST(Stamp, AFileWithNoTextGetsItsTagAloneAndAnyCtrlZTailAfterIt)
{
    test_dir dir;
    dir.write("EMPTY.MAK", "", written);
    // The length is given because the bytes include zeros, at the first of which a plain C string
    // would end. All four must come back unchanged behind the tag.
    dir.write("PADDED.TXT", std::string("\x1A\x1A\0\0", 4), written);
    const run_result check = lmstamp(dir, {"-c"});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, "lmstamp: 2 not up to date, 0 up to date, 0 failed\n");
    const run_result run = lmstamp(dir, {"-a"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "lmstamp: 2 stamped, 0 up to date, 0 failed\n");
    EXPECT_EQ(dir.read("EMPTY.MAK"), "# +++Date last modified: 05-Mar-1998\r\n\r\n");
    EXPECT_EQ(dir.read("PADDED.TXT"), tag_text + std::string("\x1A\x1A\0\0", 4));
    EXPECT_EQ(lmstamp(dir, {"-c"}).status, 0) << "and then it is up to date";
}

TEST(Stamp, TheScratchDirectoryIsMadeOnlyWhereAStampIsMadeAndGoesWhenEmpty)
{
    test_dir dir;
    collection(dir, "needs");
    dir.mkdir("clean");
    dir.write("clean/UP.TXT", tag_text, written);
    collection(dir, "kept");
    dir.mkdir("kept/$$$");  // there before: stays
    collection(dir, "stale");
    // With -a every directory but clean has files to stamp, and only kept had a scratch directory
    // beforehand. So kept/$$$ must outlast the run even though it is empty, while the one in needs
    // must be gone.
    const run_result run = lmstamp(dir, {"-a", "needs", "clean", "kept", "stale"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(dir.exists("needs/$$$"));
    EXPECT_FALSE(dir.exists("clean/$$$"));
    EXPECT_TRUE(dir.exists("kept/$$$"));
    const run_result check = lmstamp(dir, {"-c", "needs", "clean", "kept", "stale"});
    EXPECT_EQ(check.status, 0);
    EXPECT_FALSE(dir.exists("clean/$$$")) << "a check makes none";
}

TEST(Output, QuietPrintsOnlyThePathsAndVerboseTheClassicLines)
{
    test_dir dir;
    collection(dir, "src");
    // Short options may share one dash: -cq is -c with -q. Quiet drops the summary but leaves the
    // status at 1.
    const run_result quiet_check = lmstamp(dir, {"-cq", "src"});
    EXPECT_EQ(quiet_check.status, 1);
    EXPECT_EQ(quiet_check.err, "");
    std::string paths;
    for (const std::string& name : dir.listing_of("src"))
        if (name == "A.C" || name == "B.TXT")
            paths += "src/" + name + "\n";
    EXPECT_EQ(quiet_check.out, paths);

    // This run also stamps A.C, which is why the quiet --all run further down has only B.TXT to
    // print.
    const run_result verbose = lmstamp(dir, {"-v", "src/A.C"});
    EXPECT_EQ(verbose.status, 0);
    EXPECT_EQ(verbose.out, check_head("src/A.C", "int a;\n", 5, 3, 1998, date) + "src/A.C      : Not up to date\n" +
                               "+++Date last modified:  not found in int a;\n\npos=0\n"
                               "Temporary file name=src/$$$/A.C\nsrc/A.C      > Saving date tag\n");
    EXPECT_EQ(verbose.err, "lmstamp: 1 stamped, 0 up to date, 0 failed\n");

    const run_result quiet = lmstamp(dir, {"--all", "--quiet", "src"});
    EXPECT_EQ(quiet.out, "src/B.TXT\n");
    EXPECT_EQ(quiet.err, "");
}

TEST(Kinds, IgnoreCaseRecognisesLowerCaseNames)
{
    test_dir dir;
    dir.write("hello.c", "int x;\n", written);
    dir.write("Makefile", "all:\n", written);
    dir.write("read.me", "hi\n", written);
    // A status of 0 here means that nothing was looked at, not that the files carry tags: the same
    // three are all stamped once -i is given.
    const run_result plain = lmstamp(dir, {"-c"});
    EXPECT_EQ(plain.status, 0) << "no upper-case name, nothing of a kind";
    const run_result run = lmstamp(dir, {"-a", "-i"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "lmstamp: 3 stamped, 0 up to date, 0 failed\n");
    EXPECT_EQ(dir.read("hello.c"), tag_c + "int x;\r\n");
    EXPECT_EQ(dir.read("Makefile"), "# +++Date last modified: 05-Mar-1998\r\n\r\nall:\r\n");
    EXPECT_EQ(dir.read("read.me"), tag_text + "hi\r\n");
}

TEST(Walk, ExcludePassesOverFilesAndDirectoriesByName)
{
    test_dir dir;
    collection(dir, "src");
    collection(dir, "src/gen");
    collection(dir, "src/keep");
    // Of the three collections gen drops out whole, and *.TXT takes B.TXT from the other two. That
    // leaves an A.C and an UP.H in each of src and src/keep: 2 not up to date and 2 up to date.
    const run_result run = lmstamp(dir, {"-c", "-r", "-e", "gen", "--exclude=*.TXT", "src"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.find("gen/"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(".TXT"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("src/keep/A.C: not up to date"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "lmstamp: 2 not up to date, 2 up to date, 0 failed\n");
    // The ? stands for one character, so A.? covers A.C. Without -r the collections below src stay
    // out of the report, which leaves one line.
    const run_result flat = lmstamp(dir, {"-c", "-e", "A.?", "src"});
    EXPECT_EQ(flat.out, "src/B.TXT: not up to date (" + date + ")\n");
}

TEST(Walk, RecursiveGoesDepthFirstAndNeverIntoLinksDotDirectoriesOrScratch)
{
    test_dir dir;
    collection(dir, "tree");
    collection(dir, "tree/sub");
    collection(dir, "tree/sub/deep");
    collection(dir, "tree/.git");
    dir.mkdir("tree/sub/$$$");  // a scratch directory is the tool's, and never walked
    dir.write("tree/sub/$$$/INSIDE.C", "int i;\r\n", written);
    collection(dir, "elsewhere");
    // The target is relative to the directory the link lies in, so from tree it leads to the
    // elsewhere beside it. Following either link would bring extra files into the report, and
    // treating LINK.TXT as a file to read would add a failure.
    ASSERT_EQ(symlink("../elsewhere", dir.at("tree/LINKED").c_str()), 0);
    ASSERT_EQ(symlink("../elsewhere", dir.at("tree/LINK.TXT").c_str()), 0);  // named like a kind
    const auto before = snapshot(dir.path());
    const run_result run = lmstamp(dir, {"-c", "-r", "tree"});
    EXPECT_EQ(run.status, 1);
    // The order a depth-first walk in listing order gives.
    std::string expected;
    // A std::function, because the lambda calls itself and needs a name with a known type to
    // capture.
    std::function<void(const std::string&)> walk = [&](const std::string& at) {
        for (const std::string& name : dir.listing_of(at)) {
            if (name == "." || name == "..")
                continue;
            const std::string path = at + "/" + name;
            struct stat s;
            lstat(dir.at(path).c_str(), &s);
            // The lstat above makes a link to a directory fail this test, so it is not walked. A
            // link, dot directory or scratch directory then falls to the name comparison, where it
            // matches nothing and adds no line.
            if (S_ISDIR(s.st_mode) && name[0] != '.' && name != "$$$")
                walk(path);
            else if (name == "A.C" || name == "B.TXT")
                expected += path + ": not up to date (" + date + ")\n";
        }
    };
    walk("tree");
    EXPECT_EQ(run.out, expected);
    // Three collections are reached, in tree, tree/sub and tree/sub/deep, with 2 and 1 from each.
    // Those in .git and elsewhere, and the file in $$$, are in neither count.
    EXPECT_EQ(run.err, "lmstamp: 6 not up to date, 3 up to date, 0 failed\n");
    EXPECT_EQ(snapshot(dir.path()), before);

    const run_result stamped = lmstamp(dir, {"-a", "-r", "tree"});
    EXPECT_EQ(stamped.status, 0);
    EXPECT_EQ(dir.read("tree/sub/deep/A.C"), tag_c + "int a;\r\n");
    EXPECT_EQ(dir.read("tree/.git/A.C"), "int a;\r\n");
    EXPECT_EQ(dir.read("tree/sub/$$$/INSIDE.C"), "int i;\r\n");
    EXPECT_EQ(dir.read("elsewhere/A.C"), "int a;\r\n");
    EXPECT_FALSE(dir.exists("tree/sub/deep/$$$"));
    EXPECT_TRUE(dir.exists("tree/sub/$$$")) << "not made by the run: kept";
}

TEST(Walk, OneFileSystemStaysOnTheFileSystemOfItsOperand)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a file system inside the tree needs root";
    test_dir dir;
    collection(dir, "tree");
    collection(dir, "tree/mounted");
    const std::string mount_point = dir.at("tree/mounted");
    // The walk runs in a mount namespace of its own, with a tmpfs over tree/mounted.
    auto in_child = [mount_point] {
        // The order matters: first a mount namespace of its own, then every mount in it made
        // private so that the new one does not spread to the rest of the system, and only then the
        // tmpfs. It goes away with the namespace, so nothing has to be unmounted. A failure ends
        // with 125, the status looked for after the run.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mount_point.c_str(), "tmpfs", 0, nullptr) != 0)
            _exit(125);
        // Written once the tmpfs is in place, so the file lies on the other file system and not in
        // the directory underneath, whose own collection is now hidden.
        FILE* f = std::fopen((mount_point + "/OTHER.TXT").c_str(), "w");
        std::fputs("on another file system\n", f);
        std::fclose(f);
    };
    run_options options;
    options.in_child = in_child;
    options.args = {"-c", "-r", "-x", "tree"};
    const run_result run = run_lmstamp(dir.path(), options);
    ASSERT_NE(run.status, 125) << "could not mount";
    EXPECT_EQ(run.out.find("OTHER.TXT"), std::string::npos) << run.out;
    // Shows that the walk did take place; without this, a run that reported nothing at all would
    // pass the line above.
    EXPECT_NE(run.out.find("tree/A.C"), std::string::npos);
    // The same mount is set up again for this run. Finding OTHER.TXT without -x shows that it was
    // the option, and not a failed mount, that kept it out before.
    options.args = {"-c", "-r", "tree"};
    const run_result crossing = run_lmstamp(dir.path(), options);
    EXPECT_NE(crossing.out.find("tree/mounted/OTHER.TXT: not up to date"), std::string::npos) << crossing.out;
}

TEST(Walk, AMissingOperandIsReportedAndTheOthersGoOn)
{
    test_dir dir;
    collection(dir, "src");
    // A missing operand ends a stamping run with status 1, where in a check it gives 2. notes is
    // passed over and appears in no count.
    const run_result run = lmstamp(dir, {"-a", "nowhere", "src/A.C", "src/notes"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "src/A.C: stamped " + date + "\n");
    EXPECT_EQ(run.err, "lmstamp: cannot access 'nowhere': No such file or directory\n"
                       "lmstamp: 1 stamped, 0 up to date, 1 failed\n");
    EXPECT_EQ(dir.read("src/A.C"), tag_c + "int a;\r\n");
    EXPECT_FALSE(dir.exists("src/$$$"));
}

TEST(Walk, FilesOfDirectoriesTakenOneAfterTheOtherAreEachShownWithTheirOwn)
{
    // The missing operand between them makes the first directory's entries all
    // taken before the second is read: each must keep its own path.
    test_dir dir;
    collection(dir, "src");
    collection(dir, "other");
    // Operands are reported in the order given, B.TXT before A.C here, so the expected text can be
    // written out without a listing.
    const run_result run = lmstamp(dir, {"-c", "src/A.C", "nothere", "other/B.TXT", "other/A.C"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "src/A.C: not up to date (" + date + ")\nother/B.TXT: not up to date (" + date +
                           ")\nother/A.C: not up to date (" + date + ")\n");
}

TEST(Classic, NoArgumentsAtAllIsTheClassicRunAndAnEmptyOperandListIsNot)
{
    test_dir dir;
    collection(dir);
    dir.add_scratch_dir();
    // No options are passed, so the program gets no arguments at all, which is what selects the
    // classic run.
    const run_result classic = run_lmstamp(dir.path());
    EXPECT_NE(classic.out.find("Found "), std::string::npos);
    EXPECT_EQ(classic.err, "");
    // The -- leaves no operand, but it is an argument, and that is enough for the new mode, which
    // then walks the current directory. The stamp line looked for below needs a file that the
    // classic run before it has left unstamped.
    const run_result new_mode = lmstamp(dir, {"--"});
    EXPECT_EQ(new_mode.out.find("Found "), std::string::npos) << new_mode.out;
    EXPECT_NE(new_mode.out.find(": stamped " + date + "\n"), std::string::npos);
}

}  // namespace
