// The diff of a stamp: the new text is what the built tool writes with --all; the
// diff of old against new, applied with patch -p1 (and git apply where git takes
// the text), must give exactly those bytes, and it reads as git diff writes it.
#include "harness.h"
#include "updater/diff.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

// Checks the diff writer against real tools. For each stamp case the tool stamps a file in a
// scratch directory, both texts go to diff_write through in-memory files, and the diff is then
// applied by patch and git apply in fresh trees and, for smaller texts, compared with what git
// diff prints. The remaining tests call diff_write and diff_label directly, with wrong head
// counts, equal texts, awkward names and descriptors that fail. The helpers share only this fixed
// modification time, so a stamp comes out the same on each run.
const time_t written = utc(1998, 3, 5, 13, 47, 59);

// What the tool itself makes of a file: a copy of it stamped with --all.
std::string stamped(const std::string& name, const std::string& old_text, bool keep_line_ends)
{
    test_dir dir;
    dir.write(name, old_text, written);
    run_options options;
    options.args = {"--all", name};
    if (keep_line_ends)
        options.args.insert(options.args.begin(), "-k");
    const run_result run = run_lmstamp(dir.path(), options);
    // EXPECT rather than ASSERT, since gtest allows ASSERT only in functions that return void.
    EXPECT_EQ(run.status, 0) << run.err;
    return dir.read(name);
}

// The caller owns the descriptor and must close it. Writing leaves the file offset at the end of
// the text, so a plain read from there would find nothing; readers have to give their own
// position. An empty text passes too, as a write of 0 bytes returns 0.
int memory_file(const std::string& bytes)
{
    const int fd = memfd_create("text", MFD_CLOEXEC);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

std::string read_all(int fd)
{
    std::string text;
    char block[65536];
    ssize_t got;
    // pread keeps its own position, because the stream that wrote the file shares its offset
    // through dup and has left it at the end. Moving on by the bytes received makes short reads
    // harmless.
    for (off_t at = 0; (got = pread(fd, block, sizeof block, at)) > 0; at += got)
        text.append(block, static_cast<size_t>(got));
    return text;
}

struct diff_run {
    diff_outcome outcome;
    std::string text;
};

diff_run diff_of(const std::string& path, const std::string& old_text, const std::string& new_text, long old_head,
                 long new_head)
{
    const int old_fd = memory_file(old_text), new_fd = memory_file(new_text);
    const int out_fd = memfd_create("diff", MFD_CLOEXEC);
    // The stream takes over the descriptor it is given and fclose closes it, so it gets a
    // duplicate and out_fd stays open for reading the diff back.
    std::FILE* out = fdopen(dup(out_fd), "w");
    diff_run run;
    run.outcome = diff_write(out, path.c_str(), old_fd, new_fd, old_head, new_head);
    // Closing flushes what the stream still buffers; read before this, the diff could be cut short
    // or empty.
    std::fclose(out);
    run.text = read_all(out_fd);
    for (const int fd : {old_fd, new_fd, out_fd})
        close(fd);
    return run;
}

// "src/deep/A.H" gives "src/deep", and a bare "A.C" gives an empty text, which callers must
// expect.
std::string parent_of(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// A tree with the old file at path, the diff applied to it by a command reading
// the diff on its standard input; the bytes the file then holds.
std::string applied(const std::string& path, const std::string& old_text, const std::string& diff,
                    const std::vector<std::string>& command, run_result* run)
{
    test_dir dir;
    if (!parent_of(path).empty())
        std::filesystem::create_directories(dir.at(parent_of(path)));
    dir.write(path, old_text);
    dir.write("the.diff", diff);
    // The second "sh" becomes $0 and the words of the command become "$@", so the shell passes
    // them on unsplit and only adds the redirection.
    std::vector<std::string> shell = {"sh", "-c", "\"$@\" < the.diff", "sh"};
    shell.insert(shell.end(), command.begin(), command.end());
    *run = run_command(shell, dir.path());
    return dir.read(path);
}

// git diff of the same two texts under the same names, from its "---" line on.
std::string git_diff(const std::string& path, const std::string& old_text, const std::string& new_text)
{
    test_dir dir;
    // The directories bear the names of the usual prefixes, so with --no-prefix the labels still
    // read a/ and b/.
    for (const std::string side : {"a/", "b/"}) {
        std::filesystem::create_directories(dir.at(side + parent_of(path)));
        dir.write(side + path, side == "a/" ? old_text : new_text);
    }
    run_options options;
    // Settings of the user or the machine could change the form of git's output, so none of them
    // are let in.
    options.env = {"HOME=" + dir.path(), "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
    const run_result run = run_command({"git", "diff", "--no-index", "--no-prefix", "--text", "--no-color", "-U3",
                                        "a/" + path, "b/" + path},
                                       dir.path(), options);
    // With --no-index git exits with 1 when the files differ, so 1 is the good result here.
    EXPECT_EQ(run.status, 1) << run.err;
    // The search includes the line end before "---", and the + 1 below skips it. Without a match
    // the whole output is returned, so a failed comparison shows what git said.
    const std::string::size_type headers = run.out.find("\n--- ");
    return headers == std::string::npos ? run.out : run.out.substr(headers + 1);
}

struct stamp_case {
    const char* what;
    std::string path;   // as the run shows it
    std::string old_text;
    bool keep_line_ends;
    // With an old tag and its empty line replaced these are 2 and 2; with no tag, 0 and 2. The
    // FILES.NDX case has no empty line, hence 1 and 1.
    long old_head, new_head;  // the lines a stamp takes away and puts at the top
    bool git_applies;   // git apply takes the text (it refuses NUL bytes)
};

std::vector<stamp_case> stamp_cases()
{
    std::string long_lf;
    for (int i = 0; i < 200000; ++i)
        long_lf += "line " + std::to_string(i) + " of a long file\n";
    const std::string long_line(300 * 1024, 'x');
    std::string alternating;  // more changes in one hunk than are remembered
    for (int i = 0; i < 300; ++i)
        alternating += "line " + std::to_string(i) + (i % 2 == 0 ? "\r\n" : "\n");
    // Hunks carry three lines of context. In G.C six lines, j to o, lie between the two changed
    // ones, so the contexts of 3 + 3 just meet and one hunk holds both. In F.C ten lines lie
    // between five() and fourteen(), so the hunks stay apart and the later one names helper as its
    // function.
    return {
        {"an old tag", "A.C", "/* +++Date last modified: 01-Jan-1990 */\r\n\r\nint a;\r\nint b;\r\nint c;\r\nint d;\r\n",
         false, 2, 2, true},
        {"no tag, LF", "A.C", "int a;\nint b;\n", false, 0, 2, true},
        {"no tag, CR LF", "A.C", "int a;\r\nint b;\r\nint c;\r\nint d;\r\nint e;\r\n", false, 0, 2, true},
        {"no final line end", "B.TXT", "one\r\ntwo", false, 0, 2, true},
        {"no final line end, LF", "B.TXT", "one\ntwo", false, 0, 2, true},
        {"no text", "EMPTY.TXT", "", false, 0, 2, true},
        {"a Ctrl-Z and NUL padding", "OLD.TXT", "text\nmore\n\x1A\0\0\0"s, false, 0, 2, false},
        {"kept LF line ends", "A.C", "\nint a;\nint b;\n", true, 1, 2, true},
        {"a byte-order mark", "M.TXT", "\xEF\xBB\xBFmarked\r\nline\r\n", false, 0, 2, true},
        {"one line of a kind without an empty line", "FILES.NDX", "| +++Date last modified: 01-Jan-1990\r\nA\nB\r\n",
         false, 1, 1, true},
        {"a subdirectory", "src/deep/A.H", "/* old */\r\nint a;\n", false, 0, 2, true},
        {"a leading ./", "./src/A.C", "int a;\n", false, 0, 2, true},
        {"a name with a space", "my dir/MY FILE.C", "int a;\n", false, 0, 2, true},
        {"a name with a control byte", "TAB\tX.C", "int a;\n", false, 0, 2, true},
        {"a name with a newline and a quote", "A\n\"B.C", "int a;\n", false, 0, 2, true},
        {"a name with a space and a control byte", "A \x01" "B.C", "int a;\n", false, 0, 2, true},
        {"a name that is not ASCII", "\xC3\x89T\xC3\x89.TXT", "\xC3\xA9t\xC3\xA9\n", false, 0, 2, true},
        {"changes far apart, with function lines", "F.C",
         "int a;\r\nint main(void)\r\n{\r\n  one();\r\n  two();\r\n  three();\r\n  four();\r\n  five();\n"
         "  six();\r\n  seven();\r\n  eight();\r\nstatic int helper(void)\r\n{\r\n  nine();\r\n  ten();\r\n"
         "  eleven();\r\n  twelve();\r\n  thirteen();\r\n  fourteen();\n}\r\n",
         false, 0, 2, true},
        {"changes six lines apart share a hunk", "G.C",
         "a\r\nb\r\nc\r\nd\r\ne\r\nf\r\ng\r\nh\r\ni\r\nchanged\nj\r\nk\r\nl\r\nm\r\nn\r\no\r\nagain\np\r\nq\r\n", false, 0,
         2, true},
        {"a hunk of many changes", "MANY.TXT", alternating, false, 0, 2, true},
        {"a line longer than a block", "L.TXT", "first\r\n" + long_line + "\r\n" + long_line + "\nlast\r\n", false, 0,
         2, true},
        {"a long LF file whose every line changes", "LONG.TXT", long_lf, false, 0, 2, true},
    };
}

TEST(Diff, PatchGivesExactlyTheBytesOfTheStamp)
{
    for (const stamp_case& c : stamp_cases()) {
        SCOPED_TRACE(c.what);
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is kept.
        // The stamp is made in a flat directory; only the diff sees the full path.
        std::string name = c.path.substr(c.path.rfind('/') + 1);
        const std::string new_text = stamped(name, c.old_text, c.keep_line_ends);
        // A case that the stamp leaves unchanged would prove nothing about the diff.
        ASSERT_NE(new_text, c.old_text);
        const diff_run diff = diff_of(c.path, c.old_text, new_text, c.old_head, c.new_head);
        ASSERT_EQ(diff.outcome.failed, diff_failure::none);
        EXPECT_TRUE(diff.outcome.changed);
        // diff_write is given the path with its "./", but its labels are compared with those for
        // the path without it.
        std::string file = c.path.rfind("./", 0) == 0 ? c.path.substr(2) : c.path;

        run_result patch;
        EXPECT_EQ(applied(file, c.old_text, diff.text, {"patch", "-p1", "--quiet", "--no-backup-if-mismatch"}, &patch),
                  new_text);
        EXPECT_EQ(patch.status, 0) << patch.out << patch.err;
        if (c.git_applies) {
            run_result git;
            EXPECT_EQ(applied(file, c.old_text, diff.text, {"git", "apply", "--whitespace=nowarn", "-"}, &git),
                      new_text);
            EXPECT_EQ(git.status, 0) << git.err;
        }
        // The limit leaves out the two big cases, the long LF file and the one with two lines of
        // 307200 bytes; for these only the start of the diff is compared.
        if (new_text.size() < 100000) {
            EXPECT_EQ(diff.text, git_diff(file, c.old_text, new_text));
        } else {
            // One hunk of every line: the headers, then each old line and each new one.
            const std::string header = "--- a/" + file + "\n+++ b/" + file + "\n@@ -1,";
            EXPECT_EQ(diff.text.rfind(header, 0), 0u);
        }
    }
}

TEST(Diff, HeadCountsThatAreOffStillGiveTheNewBytes)
{
    const std::string old_text = "/* +++Date last modified: 01-Jan-1990 */\r\n\r\nint a;\nint b;\r\n";
    const std::string new_text = stamped("A.C", old_text, false);
    const std::string exact = diff_of("A.C", old_text, new_text, 2, 2).text;
    // The old text has four lines, so 9 lies past its end, and -1 is no count at all. Wrong counts
    // may make the diff longer but never wrong.
    for (const auto& [old_head, new_head] : std::vector<std::pair<long, long>>{{0, 0}, {0, 2}, {3, 1}, {9, 9}, {-1, 1}}) {
        SCOPED_TRACE(std::to_string(old_head) + " " + std::to_string(new_head));
        const diff_run diff = diff_of("A.C", old_text, new_text, old_head, new_head);
        ASSERT_EQ(diff.outcome.failed, diff_failure::none);
        run_result patch;
        EXPECT_EQ(applied("A.C", old_text, diff.text, {"patch", "-p1", "--quiet"}, &patch), new_text);
        EXPECT_EQ(patch.status, 0) << patch.out;
        EXPECT_GE(diff.text.size(), exact.size()) << "the right counts give the shortest diff";
    }
}

TEST(Diff, TheSameTextsGiveNoDiffAtAll)
{
    const diff_run same = diff_of("A.C", "int a;\r\n", "int a;\r\n", 0, 0);
    EXPECT_EQ(same.outcome.failed, diff_failure::none);
    EXPECT_FALSE(same.outcome.changed);
    EXPECT_EQ(same.text, "");
}

TEST(Diff, LabelsAreQuotedAsGitQuotesThem)
{
    // A name with a space gets a tab after it, outside the quotes if there are any. Quotes come
    // with control bytes, quotes, backslashes and bytes beyond ASCII; those without a short escape
    // become three octal digits, as 0x7F becomes \177.
    struct row {
        std::string path, label;
    } rows[] = {
        {"src/A.C", "a/src/A.C"},
        {"MY FILE.C", "a/MY FILE.C\t"},
        {"TAB\tX.C", "\"a/TAB\\tX.C\""},
        {"Q\"\\.C", "\"a/Q\\\"\\\\.C\""},
        {"A \x01.C", "\"a/A \\001.C\"\t"},
        {"\x7F\xC3\x89.C", "\"a/\\177\\303\\211.C\""},
        {"\a\b\n\v\f\r", "\"a/\\a\\b\\n\\v\\f\\r\""},
    };
    for (const row& r : rows) {
        char label[64];
        EXPECT_EQ(diff_label(label, sizeof label, "a/", r.path.c_str()), static_cast<int>(r.label.size()));
        EXPECT_EQ(label, r.label);
    }
    char small[8];
    // The result is the full length, as with snprintf: "a/src/LONG.C" has 12 characters, while 8
    // bytes hold the first 7 and the terminating NUL.
    EXPECT_EQ(diff_label(small, sizeof small, "a/", "src/LONG.C"), 12);
    EXPECT_STREQ(small, "a/src/L");
}

TEST(Diff, FailuresSayWhichSideTheyWereOn)
{
    const int text = memory_file("int a;\n");
    // A directory opens for reading, but reading it fails with EISDIR, which gives a descriptor
    // that fails on demand on either side.
    const int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::FILE* sink = std::fopen("/dev/null", "w");
    diff_outcome unreadable_old = diff_write(sink, "A.C", directory, text, 0, 1);
    EXPECT_EQ(unreadable_old.failed, diff_failure::old_text);
    EXPECT_EQ(unreadable_old.error, EISDIR);
    diff_outcome unreadable_new = diff_write(sink, "A.C", text, directory, 0, 1);
    EXPECT_EQ(unreadable_new.failed, diff_failure::new_text);
    EXPECT_EQ(unreadable_new.error, EISDIR);
    std::fclose(sink);

    // This device opens normally and fails each write with ENOSPC, like a full disk.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Without a buffer each write reaches the device at once, so the error arises while diff_write
    // runs and not first at fclose. The call must come before any output to the stream.
    std::setvbuf(full, nullptr, _IONBF, 0);
    const int other = memory_file("/* tag */\r\n\r\nint a;\n");
    const diff_outcome unwritten = diff_write(full, "A.C", text, other, 0, 2);
    EXPECT_EQ(unwritten.failed, diff_failure::output);
    EXPECT_EQ(unwritten.error, ENOSPC);
    std::fclose(full);
    for (const int fd : {text, directory, other})
        close(fd);
}

}  // namespace
