// Nothing unreported, in one voice: every diagnostic of a run with arguments is one
// GNU line; --verbose lines are whole at any length; a stamp made before a fatal
// signal is still reported; a copy that did not fit beside its group is tried again
// alone before it is reported.
#include "harness.h"

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Modification time given to every file the tests write. The date in the tag below comes from it,
// so the two have to change together.
const time_t written = utc(1998, 3, 5, 13, 47, 59);
const std::string tag_c = "/* +++Date last modified: 05-Mar-1998 */\r\n\r\n";

// Splits at each newline and drops it. A newline at the very end adds no empty line, while a blank
// line in the middle is kept and would fail the prefix check in the test that uses this.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// One tree gathers what the tool has to complain about, and three modes run over it as another
// user. Each line on standard error must carry the tool's prefix, so a bare library message or a
// continuation line fails.
TEST(OneVoice, EveryDiagnosticOfARunWithArgumentsIsOneLineOfTheTool)
{
    test_dir dir;
    dir.mkdir("d");
    dir.write("d/H.TXT", "two names\r\n", written);
    // A hard link gives the inode two names, which is what the message "it has 2 names" below
    // counts.
    ASSERT_EQ(link(dir.at("d/H.TXT").c_str(), dir.at("d/H2").c_str()), 0);
    dir.write("d/P.TXT", "private\r\n", written);
    ASSERT_EQ(chmod(dir.at("d/P.TXT").c_str(), 0), 0);  // unreadable to its owner too, whoever runs the test
    dir.write("d/REAL.TXT", "+++Date last modified: 05-Mar-1998\r\n\r\n", written);
    ASSERT_EQ(symlink("REAL.TXT", dir.at("d/LINK.H").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.at("d/FIFO.C").c_str(), 0644), 0);
    dir.mkdir("d/SHUT");
    dir.write("d/SHUT/A.C", "int a;\r\n", written);
    ASSERT_EQ(chmod(dir.at("d/SHUT").c_str(), 0), 0);
    const shared_copy tool;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-a", "-r", "d", "gone"}, {"-c", "-r", "d", "gone"}, {"-v", "-r", "-a", "d"}}) {
        SCOPED_TRACE(args[0]);
        run_options options = unprivileged(tool, dir.path());
        // The run has another user than the one who made the directory, and needs write permission
        // in it to create or rename files there.
        chmod(dir.at("d").c_str(), 0777);
        options.args = args;
        const run_result run = run_lmstamp(dir.path(), options);
        const std::vector<std::string> lines = lines_of(run.err);
        // Without a least number of lines, a run that said nothing would pass the loop below.
        EXPECT_GE(lines.size(), 5u) << run.err;
        // A search with rfind from position 0 can match only at the start, so this is a test for
        // the prefix.
        for (const std::string& line : lines)
            EXPECT_EQ(line.rfind("lmstamp: ", 0), 0u) << line;
        // The exact texts are compared for this mode alone; the other two are held to the prefix
        // and the number of lines.
        if (args[0] == "-a") {
            EXPECT_NE(run.err.find("lmstamp: cannot stamp 'd/H.TXT': it has 2 names\n"), std::string::npos);
            EXPECT_NE(run.err.find("lmstamp: cannot open 'd/P.TXT': Permission denied\n"), std::string::npos);
            EXPECT_NE(run.err.find("lmstamp: cannot read directory 'd/SHUT': Permission denied\n"),
                      std::string::npos);
            EXPECT_NE(run.err.find("lmstamp: cannot access 'gone': No such file or directory\n"), std::string::npos);
        }
    }
    // With mode 0 a user other than root could neither list nor empty the directory when the tree
    // is removed.
    chmod(dir.at("d/SHUT").c_str(), 0755);
}

TEST(OneVoice, OutputThatCannotBeWrittenMakesACheckFail)
{
    test_dir dir;
    dir.write("A.C", "int a;\r\n", written);
    for (const char* mode : {"--check", "--diff"}) {
        SCOPED_TRACE(mode);
        run_options options;
        options.args = {mode};
        // Every write to /dev/full fails with ENOSPC. Only standard output goes there, so the
        // complaint about it can still be read from standard error.
        options.in_child = [] {
            const int full = open("/dev/full", O_WRONLY);
            dup2(full, STDOUT_FILENO);
        };
        const run_result run = run_lmstamp(dir.path(), options);
        EXPECT_EQ(run.status, 2) << "what it said did not reach its reader";
        // The comparison is exact: the summary first, then one line for the failed write.
        EXPECT_EQ(run.err, "lmstamp: 1 not up to date, 0 up to date, 0 failed\n"
                           "lmstamp: write error: No space left on device\n");
    }
}

TEST(Verbose, LinesAreWholeAtAnyLength)
{
    test_dir dir;
    std::string path = "tree";
    dir.mkdir(path);
    // Three directory names of 200 bytes make the path 4 + 3 * 201 = 607 bytes long. The file's
    // name adds a slash and 252 bytes, 860 in all, while each single name stays within the usual
    // limit of 255.
    for (int i = 0; i < 3; ++i) {
        path += "/" + std::string(200, static_cast<char>('a' + i));
        dir.mkdir(path);
    }
    const std::string file = path + "/" + std::string(250, 'F') + ".C";
    dir.write(file, "int x;\r\n", written);
    run_options options;
    options.args = {"-v", "-c", "-r", "tree"};
    const run_result run = run_lmstamp(dir.path(), options);
    // The newline is part of what is sought, so a line cut short anywhere in the path is not
    // found.
    EXPECT_NE(run.out.find("Found " + file + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Opened " + file + "\n"), std::string::npos);
    EXPECT_NE(run.out.find(file + " : Not up to date\n"), std::string::npos);
}

// The tool's own process beneath strace.
pid_t traced_child(pid_t strace)
{
    // The kernel lists children by thread; the id of a process's main thread equals the process
    // id, hence the same number twice.
    std::ifstream children("/proc/" + std::to_string(strace) + "/task/" + std::to_string(strace) + "/children");
    pid_t child = -1;
    // With no child yet, or no such file, nothing is extracted and -1 stays, which the caller
    // takes as a reason to try again.
    children >> child;
    return child;
}

TEST(Signals, StampsMadeBeforeAFatalSignalAreAllReported)
{
    test_dir dir;
    const int files = 300;
    for (int i = 0; i < files; ++i)
        dir.write("F" + std::to_string(1000 + i) + ".C", "int f;\r\n", written);
    // The 150th rename is held back, and the run is ended meanwhile.
    run_options options;
    options.args = {"--all", "--quiet", "."};
    // The delay is in microseconds, so the 150th call waits one second at its entry, before the
    // rename takes effect. That second is the window in which the signal has to arrive.
    options.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                       "inject=rename,renameat,renameat2:delay_enter=1000000:when=150"};
    background_run run(dir.path(), options);
    // Ended once 149 files are stamped: during the held rename.
    const auto stamped_now = [&] {
        int n = 0;
        for (int i = 0; i < files; ++i)
            n += dir.read("F" + std::to_string(1000 + i) + ".C").size() > 8;
        return n;
    };
    // Gives up after 3000 waits of 10 ms, about 30 seconds plus the time for reading. It does not
    // fail here: the counts at the end judge the outcome.
    for (int waits = 0; waits < 3000 && stamped_now() < 149; ++waits)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid_t tool = -1;
    for (int tries = 0; tries < 100 && tool <= 0; ++tries) {
        tool = traced_child(run.pid());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Must stand before the signal: kill with -1 would reach every process this user may signal.
    ASSERT_GT(tool, 0);
    // The signal goes to strace's child, since the process started here is strace itself.
    kill(tool, SIGTERM);
    const run_result done = run.wait();
    int stamped = 0;
    for (int i = 0; i < files; ++i) {
        const std::string name = "F" + std::to_string(1000 + i) + ".C";
        const std::string text = dir.read(name);
        const bool is_stamped = text == tag_c + "int f;\r\n";
        EXPECT_TRUE(is_stamped || text == "int f;\r\n") << name << " is whole";
        stamped += is_stamped;
        // Holds both ways: a stamped file must be reported, and a reported file must be stamped.
        EXPECT_EQ(done.out.find("./" + name + "\n") != std::string::npos, is_stamped) << name;
    }
    // The bound lies a little under the 149 waited for. The next one shows that the signal came
    // before the work was finished.
    EXPECT_GE(stamped, 140) << "the run was ended well into its work";
    EXPECT_LT(stamped, files);
    EXPECT_FALSE(dir.exists("$$$")) << "the scratch directory this run made is gone";
}

TEST(FullDisk, ACopyThatDoesNotFitBesideItsGroupIsTriedAgainAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    // Ten files of 150 KiB: together their copies need more than is free, one at a
    // time each fits. A copy tried again is checked as the first time: with the
    // kinds of a configuration file, whose old tag lines it replaces.
    std::string text = "line of a text of some length, ended the DOS way\r\n";
    while (text.size() < 150 * 1024)
        text += text.substr(0, 52);
    // Each case gives what stands before the text at first and what must stand there afterwards.
    // In the second, the configured opener and closer enclose the tag, and the 1990 date gives way
    // to the file's own.
    const struct {
        const char* what;
        const char* suffix;
        std::string config, before, tag;
    } cases[] = {
        {"built-in kind", ".C", "", "", tag_c},
        {"a configuration file's kind", ".PAS", "kind *.PAS \"{ \" \" }\"\r\n",
         "{ +++Date last modified: 01-Jan-1990 }\r\n\r\n", "{ +++Date last modified: 05-Mar-1998 }\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_dir dir;
        dir.mkdir("small");
        // A fresh tmpfs is open to all (1777), where a configuration file is passed over.
        if (mount("tmpfs", dir.at("small").c_str(), "tmpfs", 0, "size=2m,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here";
        // Written after the mount, which would otherwise cover it.
        if (!c.config.empty())
            dir.write("small/.lmstamp", c.config);
        // Ten files take about 1500 of the 2048 KiB. The 500 or so left hold three copies of 150
        // KiB, but not ten.
        for (int i = 0; i < 10; ++i)
            dir.write("small/F" + std::to_string(i) + c.suffix, c.before + text, written);
        run_options options;
        options.args = {"--all", "small"};
        const run_result run = run_lmstamp(dir.path(), options);
        EXPECT_EQ(run.status, 0) << run.err;
        // No failure is counted, so a copy that at first found no room must not show in the
        // summary.
        EXPECT_EQ(run.err, "lmstamp: 10 stamped, 0 up to date, 0 failed\n");
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(dir.read("small/F" + std::to_string(i) + c.suffix), c.tag + text) << i;
        // Detached while the directory object still lives, as a mount point cannot be removed.
        // MNT_DETACH succeeds even if something still uses the mount.
        umount2(dir.at("small").c_str(), MNT_DETACH);
    }
}

}  // namespace
