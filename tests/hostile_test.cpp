// Hostile input: odd names, binary and degenerate files, special entries, and a
// directory the tool may not write. Each gets a clear report or a correct stamp;
// nothing hangs or crashes, and nothing outside the current directory is written.
#include "harness.h"
#include "stamp_model.h"

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The last-write time of the files under test. datebuf is the same day as a tag shows it, so the
// two have to change together.
const time_t written = utc(2011, 11, 11, 11, 11, 11);
const std::string datebuf = "11-Nov-2011";
const char* text_format = "%s%s\n\n";

// A working directory with a neighbour beside it, whose every byte and time must
// stay as they were.
struct neighbourhood {
    // root comes first because the initialisers of work and outside call it; its destructor
    // removes both trees.
    test_dir root;
    std::string work = root.at("work");
    std::string outside = root.at("outside");
    neighbourhood()
    {
        root.mkdir("work");
        root.mkdir("work/$$$");
        root.mkdir("outside");
        // OUT.TXT and the directory SUB.TXT are the targets that tests link to from work, so a
        // write that follows a link shows up in the snapshot.
        root.write("outside/OUT.TXT", "needs a tag\r\n", written);
        root.mkdir("outside/SUB.TXT");
    }
    std::map<std::string, std::string> snapshot() const
    {
        // Keyed by path, so two snapshots compare equal whatever order the directory yields, and
        // an added or removed entry makes them differ.
        std::map<std::string, std::string> state;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(outside)) {
            struct stat status;
            lstat(entry.path().c_str(), &status);
            std::string& record = state[entry.path()];
            // With a umask of 022, OUT.TXT gives "33188 1321009871.0" followed by a space and its
            // bytes.
            record = std::to_string(status.st_mode) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
                     std::to_string(status.st_mtim.tv_nsec);
            // Only regular files have bytes to add. read wants a name relative to root, while the
            // iterator gives full paths.
            if (S_ISREG(status.st_mode))
                record += " " + root.read(std::filesystem::relative(entry.path(), root.path()));
        }
        return state;
    }
    void write(const std::string& name, const std::string& bytes) const { root.write("work/" + name, bytes, written); }
};

// Runs the tool on one file and compares it with the model's verdict and bytes;
// the scratch copy's name is shown as `scratch` says (by default "$$$/" and the name).
void expect_as_modelled(const std::string& name, const std::string& bytes, const std::string& scratch = "")
{
    neighbourhood n;
    n.write(name, bytes);
    // Taken after the input is in place and before the run, so that any difference at the end
    // comes from the tool.
    const auto before = n.snapshot();
    const run_result run = run_lmstamp(n.work);
    EXPECT_EQ(run.signal, 0);
    std::string stamped;
    // The model works from the bytes alone and gives both the verdict and, for a stamped file, the
    // full expected content. The run is then held to that verdict in its status, messages and
    // bytes.
    const stamp_model::verdict verdict = stamp_model::expected(bytes, text_format, datebuf, &stamped);
    const std::string now = n.root.read("work/" + name);
    switch (verdict) {
    case stamp_model::verdict::unreadable:
        EXPECT_EQ(run.status, 0) << "reported, and the walk goes on";
        EXPECT_EQ(run.err, "Unable to read " + name + ": No data available\n");
        EXPECT_EQ(now, bytes);
        break;
    case stamp_model::verdict::left_alone:
        EXPECT_EQ(run.status, 0) << "reported, and the walk goes on";
        EXPECT_EQ(run.err, stamp_model::left_alone_report(bytes, name));
        EXPECT_EQ(now, bytes);
        break;
    case stamp_model::verdict::up_to_date:
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        // The name is padded as the tool prints it, so DATA.DOC is followed by 4 spaces before the
        // separator.
        EXPECT_NE(run.out.find(col(name) + " : Up to date\n"), std::string::npos);
        EXPECT_EQ(now, bytes);
        break;
    case stamp_model::verdict::stamped:
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_NE(run.out.find("Temporary file name=" + (scratch.empty() ? "$$$/" + name : scratch) + "\n"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(now, stamped);
        break;
    }
    // Checked after the switch, so it holds for every verdict, also where the file itself was left
    // as it was.
    EXPECT_EQ(n.snapshot(), before) << "nothing outside may change";
}

TEST(Hostile, NamesThatAreNotPlainTextAreStampedAndNeverForgeALine)
{
    // Names of printable text are shown as they are; a control byte or a byte that
    // is not UTF-8 puts the whole path in shell quotes, each such byte escaped.
    const struct {
        // An empty scratch stands for a path shown unquoted. The names cover format directives, a
        // newline, bytes that are not UTF-8, a leading dash, wildcards and a near miss of "..",
        // and the last one is 251 + 4 = 255 bytes, the usual Linux limit for a name.
        std::string name, scratch;
    } names[] = {
        {"MY FILE.TXT", ""},
        {"%s%n%x%s.TXT", ""},
        {"NEW\nLINE.TXT", "'$$$/NEW'$'\\n''LINE.TXT'"},
        {"\xFF\xFE\x80.TXT", "'$$$/'$'\\377\\376\\200''.TXT'"},
        {"-rf.TXT", ""},
        {"*.TXT", ""},
        {"?.TXT", ""},
        {"..TXT", ""},
        {std::string(251, 'L') + ".TXT", ""},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        expect_as_modelled(n.name, "hello\r\n", n.scratch);
    }
}

TEST(Hostile, BinaryAndDegenerateFilesGetTheModelsResult)
{
    std::vector<std::string> contents = {"", "x", "\n", "\r", "\x1A", "\r\n", std::string(1, '\0'), std::string(200, '\0'),
                                         std::string(100, '\n'), std::string(100, '\r'), "\x1A\x1A\x1A"};
    // The fixed seed gives the same files on each run, so a failure can be repeated.
    std::mt19937 random(99);
    for (int i = 0; i < 24; ++i) {
        // Lengths run from 0 to 69999 bytes.
        std::string bytes(static_cast<size_t>(random() % 70000), ' ');
        // Few distinct bytes make line ends, Ctrl-Z and tag pieces likely.
        const std::string alphabet = i % 2 ? std::string("\0\r\n\x1A\xFF+ ", 7) : std::string(256, ' ');
        // Odd rounds draw from the seven listed bytes; the length 7 is given explicitly because
        // the leading NUL would otherwise end the string at once. Even rounds keep the low eight
        // bits of each random number, so any byte can occur.
        for (char& c : bytes)
            c = i % 2 ? alphabet[random() % alphabet.size()] : static_cast<char>(random());
        contents.push_back(bytes);
    }
    // A file that already carries a tag, with a date other than datebuf, before a long run of
    // bytes that are not valid UTF-8.
    contents.push_back("+++Date last modified: 01-Jan-1990\r\n\r\n" + std::string(5000, '\xE9'));
    for (const std::string& bytes : contents) {
        // Names the failing content by its first 16 bytes and its length, as the whole could fill
        // the log.
        SCOPED_TRACE(testing::PrintToString(bytes.substr(0, 16)) + " of " + std::to_string(bytes.size()));
        expect_as_modelled("DATA.DOC", bytes);
    }
}

TEST(Hostile, ASparseFileOfAGigabyteIsStampedWholeOrLeftAloneAsNoText)
{
    neighbourhood n;
    const std::string path = n.work + "/SPARSE.TXT";
    const std::string first = "a first line, then a hole\r\n";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    // Extending the file this way writes no data: all after the first line is a hole that reads as
    // NUL bytes, up to 1073741824 bytes in all.
    ASSERT_EQ(ftruncate(fd, 1LL << 30), 0);
    close(fd);
    // Set last, because both the write and the ftruncate move the last-write time.
    const timespec times[2] = {{0, UTIME_OMIT}, {written, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    const run_result run = run_lmstamp(n.work);
    EXPECT_EQ(run.signal, 0);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // The tagged copy may need a gigabyte of real space, so a full disk is an accepted outcome,
    // but only with this exact message and an untouched file.
    if (run.status == 1 && run.err == "Unable to write temporary file $$$/SPARSE.TXT: No space left on device\n") {
        EXPECT_EQ(after.st_size, 1LL << 30) << "a full disk leaves the file as it was";
        EXPECT_EQ(after.st_mtim.tv_sec, written);
        return;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string tag = "+++Date last modified: " + datebuf + "\r\n\r\n";
    // The tag takes 38 bytes with its two line ends, so the size must be 1073741862.
    EXPECT_EQ(after.st_size, (1LL << 30) + static_cast<long long>(tag.size()));
    // A stamped file is expected to carry a time one second before the one it had.
    EXPECT_EQ(after.st_mtim.tv_sec, written - 1);
    const int in = open(path.c_str(), O_RDONLY);
    // Filled with question marks so that bytes that were never read cannot pass for the expected
    // NULs. The 165 bytes cover the tag, the first line and the start of the hole.
    std::string start(tag.size() + first.size() + 100, '?');
    ASSERT_EQ(read(in, start.data(), start.size()), static_cast<ssize_t>(start.size()));
    EXPECT_EQ(start, tag + first + std::string(100, '\0'));
    std::string end(64, '?');
    // The last 64 bytes show that the copy goes right to the end of the hole.
    ASSERT_EQ(pread(in, end.data(), end.size(), after.st_size - 64), 64);
    EXPECT_EQ(end, std::string(64, '\0'));
    close(in);

    // A hole from the start holds no text: left alone, and the walk goes on.
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    ASSERT_EQ(truncate(path.c_str(), 1LL << 30), 0);
    // The two truncations moved the last-write time, so it is put back before the second run.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const run_result hole = run_lmstamp(n.work);
    EXPECT_EQ(hole.status, 0);
    EXPECT_EQ(hole.err, "Unable to read SPARSE.TXT: it is not text (it holds NUL bytes)\n");
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, 1LL << 30);
    EXPECT_EQ(after.st_mtim.tv_sec, written);
}

TEST(Hostile, SpecialEntriesNamedLikeKindsAreReportedAndTheWalkGoesOn)
{
    neighbourhood n;
    const std::string& w = n.work;
    // Opening a FIFO to read normally blocks until a writer comes. A tool stuck there would be
    // ended by the harness's alarm and fail the signal check below.
    ASSERT_EQ(mkfifo((w + "/FIFO.TXT").c_str(), 0644), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock_path = w + "/SOCK.TXT";
    // sun_path has a fixed size. A long temporary path stops the test here instead of being cut by
    // snprintf and bound under another name.
    ASSERT_LT(sock_path.size(), sizeof address.sun_path);
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", sock_path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(symlink("MISSING.TXT", (w + "/DANGLING.TXT").c_str()), 0);
    ASSERT_EQ(symlink("../outside/SUB.TXT", (w + "/TODIR.TXT").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", (w + "/NULL.TXT").c_str()), 0);
    const auto before = n.snapshot();
    const run_result run = run_lmstamp(w);
    close(sock);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 0);
    const std::map<std::string, std::string> reasons = {{"FIFO.TXT", "No such device or address"},
                                                        {"SOCK.TXT", "No such device or address"},
                                                        {"DANGLING.TXT", "No such file or directory"},
                                                        {"TODIR.TXT", "Is a directory"},
                                                        {"NULL.TXT", "No such device or address"}};
    // One line each, in the order of the walk.
    std::string expected_err;
    // Listed in the directory's own order, because the error lines are compared as one string. The
    // scratch directory existed before the run, so the tool adds no entry that could shift that
    // order.
    DIR* listing = opendir(w.c_str());
    while (const dirent* entry = readdir(listing))
        if (reasons.count(entry->d_name))
            expected_err += "Unable to open TOLVANE file " + std::string(entry->d_name) + ": " + reasons.at(entry->d_name) + "\n";
    closedir(listing);
    EXPECT_EQ(run.err, expected_err);
    EXPECT_EQ(n.snapshot(), before);
}

TEST(Hostile, ALinkToAFileOutsideIsReadButNeverWritten)
{
    neighbourhood n;
    // The target is relative to the directory of the link, so it leads from work to its neighbour.
    ASSERT_EQ(symlink("../outside/OUT.TXT", (n.work + "/OUT.TXT").c_str()), 0);
    const auto before = n.snapshot();
    const run_result run = run_lmstamp(n.work);
    EXPECT_EQ(run.status, 0) << "reported like a file that cannot be opened";
    EXPECT_EQ(run.err, "Unable to replace OUT.TXT: it is a symbolic link\n");
    EXPECT_NE(run.out.find("Read needs a tag\n"), std::string::npos) << "read through the link";
    EXPECT_EQ(n.snapshot(), before);
}

TEST(Hostile, ADirectoryTheToolMayNotWriteIsReportedAndNothingChanges)
{
    // One copy serves both rows; the built binary itself may lie where another user cannot reach
    // it.
    const shared_copy tool;
    struct row {
        const char* what;
        bool scratch_exists;
        std::string report;  // for FOO.C
    } rows[] = {{"no scratch directory can be made", false,
                 "Unable to open temporary file $$$/FOO.C: Permission denied\n"},  // the reason mkdir gave
                // Root can give the scratch directory to a third user; an ordinary user's own one is
                // used, and the rename out of it into the closed directory is what fails.
                {"the scratch directory is not the user's, or the directory is closed to the rename", true,
                 geteuid() == 0 ? "Unable to use $$$: it belongs to another user\n"
                                : "Unable to replace FOO.C: Permission denied\n"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_dir dir;
        dir.write("FOO.C", "int x;\r\n", written);
        dir.write("SECRET.TXT", "private\r\n", written);
        // Mode 0600 is enough to keep the file from the tool when the tests run as root, since it
        // then runs as nobody; an ordinary user still owns it and needs mode 0 below.
        ASSERT_EQ(chmod(dir.at("SECRET.TXT").c_str(), 0600), 0);
        // Has to come before the chmod to 0555 below, after which an ordinary user can no longer
        // create anything here.
        if (r.scratch_exists)
            dir.add_scratch_dir();
        run_options options = unprivileged(tool, dir.path());
        if (geteuid() == 0) {
            // 65534 is the id that unprivileged switches to, so the file's owner is not what stops
            // the tool: the directory, still root's with mode 0755, is.
            ASSERT_EQ(chown(dir.at("FOO.C").c_str(), 65534, 65534), 0);  // nobody's file, in root's directory
            // A scratch directory of the directory's owner would be taken: this one is a third user's.
            if (r.scratch_exists) {
                // Id 1 is neither root, who owns the directory, nor 65534, who runs the tool.
                ASSERT_EQ(chown(dir.at("$$$").c_str(), 1, 1), 0);
            }
        } else {
            ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
            ASSERT_EQ(chmod(dir.at("SECRET.TXT").c_str(), 0), 0);
        }
        const run_result run = run_lmstamp(dir.path(), options);
        ASSERT_NE(run.status, 125) << "could not become an unprivileged user";
        EXPECT_EQ(run.signal, 0);
        // The unreadable file is reported wherever the walk meets it, and FOO.C stops the run.
        std::string expected_err;
        // The walk order decides the expected text: with SECRET.TXT listed before FOO.C there are
        // two lines, otherwise only the one for FOO.C, where the run ends.
        for (const std::string& name : dir.listing()) {
            if (name == "SECRET.TXT")
                expected_err += "Unable to open TOLVANE file SECRET.TXT: Permission denied\n";
            if (name == "FOO.C") {
                expected_err += r.report;
                break;
            }
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, expected_err);
        chmod(dir.path().c_str(), 0755);
        chmod(dir.at("SECRET.TXT").c_str(), 0600);
        EXPECT_EQ(dir.read("FOO.C"), "int x;\r\n");
        EXPECT_EQ(dir.mtime("FOO.C").tv_sec, written);
        // The tool must neither leave a new scratch directory nor remove one that was there.
        EXPECT_EQ(dir.exists("$$$"), r.scratch_exists);
        if (r.scratch_exists) {  // no copy left behind
            std::vector<std::string> left = dir.listing_of("$$$");
            // readdir promises no order, so the names are sorted before the comparison.
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, (std::vector<std::string>{".", ".."}));
        }
    }
}

}  // namespace
