// --check and --diff judge as --all does, as far as a look can tell: a file that no
// stamp could replace as it stands is a failure with --all's own words, never a
// file that needs a stamp and never a patch. Headers of any length are written
// whole, a diff that cannot be written ends the run, and operands are made paths
// below the current directory, or refused before anything is read.
#include "tree_fixtures.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The first three tests build a tree with an obstacle in it, run --check and --diff, then --all
// last because it alone rewrites files, and compare the three results. failures_of and summary_of
// split standard error into its sorted failure lines and its last line, so the runs need not
// report files in the same order; labels_of does the like for the files of a diff. Tables hold a
// function that makes each obstacle and tells whether it could be made, since several need root.
// The last three tests leave --all aside: they compare a diff with text built by hand, run one
// against a full device, and follow operands into labels or refusals.
const time_t written = utc(1998, 3, 5, 13, 47, 59);

// The failure lines of standard error, without the summary.
std::vector<std::string> failures_of(const std::string& err)
{
    std::vector<std::string> lines = lines_of(err);
    // The summary is taken to be the last line, so it has to go before the sort, which would
    // otherwise mix it among the failures. Empty output has no line to drop.
    if (!lines.empty())
        lines.pop_back();
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string summary_of(const std::string& err)
{
    const std::vector<std::string> lines = lines_of(err);
    // Empty output gives an empty string, as back() on an empty vector is undefined.
    return lines.empty() ? "" : lines.back();
}

// The old label stands for the file and keeps its a/ prefix. Sorting lets diffs that name the
// files in another order compare equal.
std::vector<std::string> labels_of(const std::string& diff)
{
    std::vector<std::string> labels;
    for (const diff_file& file : read_diff(diff).files)
        labels.push_back(file.old_label);
    std::sort(labels.begin(), labels.end());
    return labels;
}

// One obstacle put beside PLAIN.C, which is written before make is called and is the one file
// every run can still deal with. Where the case cannot be made here, make returns false and leaves
// the reason in skip.
struct refusal_case {
    const char* what;
    std::function<bool(const test_dir&, std::string* skip)> make;  // in "tree"; false to skip
    // When true, the tool runs with the options of unprivileged() and the tree is opened to
    // everyone, so that the owner of the file is the only obstacle left.
    bool as_another_user;
    int failed;      // files --all refuses
    int up_to_date;
    // Empty unless given, and an empty function tests false, so a row with nothing to take back
    // leaves it out.
    std::function<void(const test_dir&)> undo = {};  // what the test directory's removal needs
};

// A chattr flag on a file of the tree, which needs root (CAP_LINUX_IMMUTABLE).
bool flagged(const test_dir& dir, const char* flag, std::string* skip)
{
    dir.write("tree/FIXED.C", "int fixed;\r\n", written);
    // The file is written first, since an immutable file takes no more writes. The user is tested
    // before the command, so chattr is not run at all without root.
    if (geteuid() != 0 || run_command({"chattr", flag, dir.at("tree/FIXED.C")}, dir.path()).status != 0) {
        *skip = "an immutable or append-only file needs root and a file system that holds the flag";
        return false;
    }
    return true;
}

// Clears both flags whichever was set, so one function serves both rows. A file with either flag
// cannot be unlinked, not even by root.
void unflag(const test_dir& dir)
{
    run_command({"chattr", "-ia", dir.at("tree/FIXED.C")}, dir.path());
}

const refusal_case refusal_cases[] = {
    {"a symbolic link",
     [](const test_dir& dir, std::string*) {
         // The target lies outside the tree, so a walk of the tree meets only the link. The link's
         // text is read from the link's own directory, hence the "..".
         dir.write("TARGET.C", "int target;\r\n", written);
         return symlink("../TARGET.C", dir.at("tree/LINK.C").c_str()) == 0;
     },
     false, 1, 0},
    {"a file with two names",
     [](const test_dir& dir, std::string*) {
         // Both names are in the tree, yet the row expects one failure: the pair counts as one
         // file, not two.
         dir.write("tree/H1.C", "int h;\r\n", written);
         return link(dir.at("tree/H1.C").c_str(), dir.at("tree/H2.C").c_str()) == 0;
     },
     false, 1, 0},
    {"UTF-32 text",
     [](const test_dir& dir, std::string*) {
         // The length is given because a string made from the literal alone would end at the first
         // NUL. The first four bytes are the UTF-32 mark, whose first two alone would be the mark
         // of UTF-16; the other four are the letter h.
         dir.write("tree/WIDE.TXT", std::string("\xFF\xFE\0\0h\0\0\0", 8), written);
         return true;
     },
     false, 1, 0},
    {"a file whose owner the run cannot keep",
     [](const test_dir& dir, std::string* skip) {
         if (geteuid() != 0) {
             *skip = "another user's file needs root to be made";
             return false;
         }
         dir.write("tree/ROOTS.C", "int roots;\r\n", written);
         // ROOTS.C stays root's but is open to all, so the other user can read and write it and
         // still cannot make a replacement that root owns. PLAIN.C is handed to user 65534, so
         // that its owner can be kept.
         return chmod(dir.at("tree/ROOTS.C").c_str(), 0666) == 0 &&
                chown(dir.at("tree/PLAIN.C").c_str(), 65534, 65534) == 0;
     },
     true, 1, 0},
    {"an immutable file", [](const test_dir& dir, std::string* skip) { return flagged(dir, "+i", skip); }, false, 1, 0,
     unflag},
    {"an append-only file", [](const test_dir& dir, std::string* skip) { return flagged(dir, "+a", skip); }, false, 1,
     0, unflag},
};

TEST(DiffJudge, WhatAllRefusesForALastingReasonFailsCheckAndDiffInAllsWords)
{
    for (const refusal_case& c : refusal_cases) {
        SCOPED_TRACE(c.what);
        test_dir dir;
        dir.mkdir("tree");
        // The control: nothing stands in its way, so each run must still report or stamp it while
        // the other file fails.
        dir.write("tree/PLAIN.C", "int plain;\r\n", written);
        std::string skip;
        if (!c.make(dir, &skip)) {
            // A failed symlink() or link() leaves no reason behind, so it fails the test here,
            // while a case that needs root is passed over.
            EXPECT_NE(skip, "") << "the case could not be made";
            continue;
        }
        // Declared outside the if, so that it lives until the runs below have ended.
        shared_copy copy;
        run_options as_user;
        if (c.as_another_user) {
            as_user = unprivileged(copy, dir.path());
            // Stamping makes new entries in the directory, which belongs to whoever runs the test.
            // Without write permission for others, PLAIN.C would fail as well.
            ASSERT_EQ(chmod(dir.at("tree").c_str(), 0777), 0);
        }
        // Copied while nothing is stamped yet: the patch is later applied here and must give the
        // bytes that --all leaves in the tree.
        copy_tree(dir.at("tree"), dir.at("patched"));
        const auto before = tree_state(dir.at("tree"));
        const run_result check = lmstamp_in(dir, "tree", {"--check", "."}, as_user);
        const run_result diff = lmstamp_in(dir, "tree", {"--diff", "."}, as_user);
        // Compared before --all runs, as that run is meant to change the tree.
        EXPECT_EQ(state_changes(before, tree_state(dir.at("tree"))), "");
        const run_result all = lmstamp_in(dir, "tree", {"--all", "."}, as_user);

        EXPECT_EQ(all.status, 1) << all.err;
        EXPECT_EQ(all.out, "./PLAIN.C: stamped 05-Mar-1998\n");
        // With the rows above this is "0 up to date, 1 failed", the tail that all three summaries
        // share; only the head differs, "1 stamped" against "1 not up to date".
        const std::string counts = std::to_string(c.up_to_date) + " up to date, " + std::to_string(c.failed) + " failed";
        EXPECT_EQ(summary_of(all.err), "lmstamp: 1 stamped, " + counts);
        for (const run_result* run : {&check, &diff}) {
            // A failure ends these runs with 2 where --all ends with 1, because for them 1 already
            // means that files need a stamp.
            EXPECT_EQ(run->status, 2) << run->err;
            EXPECT_EQ(failures_of(run->err), failures_of(all.err));
            EXPECT_EQ(summary_of(run->err), "lmstamp: 1 not up to date, " + counts);
        }
        EXPECT_EQ(check.out, "./PLAIN.C: not up to date (05-Mar-1998)\n");
        EXPECT_EQ(labels_of(diff.out), std::vector<std::string>{"a/PLAIN.C"});
        dir.write("the.diff", diff.out);
        // patch keeps a backup when a hunk fits only inexactly; such a file would show up as an
        // extra one when the trees are compared.
        const run_result patch =
            run_command({"patch", "-p1", "--quiet", "--no-backup-if-mismatch", "-i", dir.at("the.diff")}, dir.at("patched"));
        EXPECT_EQ(patch.status, 0) << patch.out << patch.err;
        EXPECT_EQ(tree_bytes(dir.at("patched")), tree_bytes(dir.at("tree")));
        // The flags have to go before dir is destroyed at the end of this pass.
        if (c.undo)
            c.undo(dir);
    }
}

// What makes every file of a directory one no stamp could replace: its scratch
// directory no directory, or another user's, or a directory the run may not write.
TEST(DiffJudge, WhatAllRefusesForTheDirectoryFailsCheckAndDiffInAllsWords)
{
    struct row {
        const char* what;
        std::function<bool(const test_dir&)> make;  // false: not to be made by whoever runs the test
        bool as_another_user;
    } rows[] = {
        {"the scratch directory is a symbolic link",
         [](const test_dir& dir) { return symlink("..", dir.at("tree/$$$").c_str()) == 0; }, false},
        {"the scratch directory is a plain file",
         [](const test_dir& dir) {
             dir.write("tree/$$$", "");
             return true;
         },
         false},
        {"the scratch directory is another user's",
         [](const test_dir& dir) {
             dir.mkdir("tree/$$$");
             // The run itself stays root's, who could write there anyway; what must be refused is
             // the owner, 4242, being someone else.
             return geteuid() == 0 && chown(dir.at("tree/$$$").c_str(), 4242, 4242) == 0;
         },
         false},
        {"the directory is closed to the run, and no scratch directory is there",
         [](const test_dir& dir) { return geteuid() == 0 || chmod(dir.at("tree").c_str(), 0555) == 0; }, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_dir dir;
        dir.mkdir("tree");
        // Two files, so that the two failures counted below show the obstacle reported for each
        // file and not once for the directory.
        dir.write("tree/A.C", "int a;\r\n", written);
        dir.write("tree/B.TXT", "bee\r\n", written);
        if (!r.make(dir))
            continue;  // root alone can make it
        shared_copy copy;
        // For root the last row leaves the mode alone and relies on a user who may not write
        // there. For anyone else its chmod has already closed the directory to the test's own
        // user, so no change of user is needed.
        const run_options as_user = r.as_another_user && geteuid() == 0 ? unprivileged(copy, dir.path()) : run_options{};
        const auto before = tree_state(dir.at("tree"));
        const run_result check = lmstamp_in(dir, "tree", {"--check", "."}, as_user);
        const run_result diff = lmstamp_in(dir, "tree", {"--diff", "."}, as_user);
        EXPECT_EQ(state_changes(before, tree_state(dir.at("tree"))), "");
        const run_result all = lmstamp_in(dir, "tree", {"--all", "."}, as_user);
        EXPECT_EQ(all.status, 1) << all.err;
        EXPECT_EQ(all.out, "");
        EXPECT_EQ(failures_of(all.err).size(), 2u) << all.err;
        for (const run_result* run : {&check, &diff}) {
            EXPECT_EQ(run->status, 2) << run->err;
            EXPECT_EQ(failures_of(run->err), failures_of(all.err));
            EXPECT_EQ(run->out, "");
        }
        // Gives back the write permission the last row may have taken, without which the owner
        // could not remove the files inside.
        chmod(dir.at("tree").c_str(), 0755);
    }
}

TEST(DiffJudge, AReadOnlyMountFailsCheckAndDiffAsItFailsAll)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a read-only mount needs root";
    test_dir dir;
    dir.mkdir("tree");
    dir.mkdir("mount");
    dir.write("tree/A.C", "int a;\r\n", written);
    // Its tag agrees with its time, so it needs no write and a read-only mount is no failure for
    // it; A.C alone is expected to fail.
    dir.write("tree/UP.C", "/* +++Date last modified: 05-Mar-1998 */\r\n\r\nint up;\r\n", written);
    // The bind mount shows the tree at a second place, and the remount then makes that place
    // read-only. It takes two calls, because the kernel ignores MS_RDONLY when it comes with a new
    // MS_BIND.
    if (mount(dir.at("tree").c_str(), dir.at("mount").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
    // Kept in a variable and asserted only after the umount, since an ASSERT here would return
    // with the mount still in place.
    const bool read_only =
        mount(nullptr, dir.at("mount").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    const run_result check = lmstamp_in(dir, "mount", {"--check", "."});
    const run_result diff = lmstamp_in(dir, "mount", {"--diff", "."});
    const run_result all = lmstamp_in(dir, "mount", {"--all", "."});
    umount(dir.at("mount").c_str());
    ASSERT_TRUE(read_only) << std::strerror(errno);
    EXPECT_EQ(all.status, 1);
    EXPECT_EQ(failures_of(all.err),
              std::vector<std::string>{"lmstamp: cannot stamp './A.C': cannot create './$$$/A.C': Read-only file system"});
    for (const run_result* run : {&check, &diff}) {
        EXPECT_EQ(run->status, 2) << run->err;
        EXPECT_EQ(run->out, "");
        EXPECT_EQ(failures_of(run->err), failures_of(all.err));
        EXPECT_EQ(summary_of(run->err), "lmstamp: 0 not up to date, 1 up to date, 1 failed");
    }
}

// A file below names the system cannot take in one path, made one directory at a time.
void write_deep(const test_dir& dir, const std::vector<std::string>& names, const std::string& bytes)
{
    // Each directory is made and opened relative to the one before, so no call gets more than a
    // single name and the limit on a path's length, 4096 bytes on Linux, is not met.
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    for (const std::string& name : names) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << std::strerror(errno);
        // The next directory is opened before its parent is closed, as openat needs the parent's
        // descriptor.
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    const int file = openat(fd, "A.C", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Set through the descriptor, as the whole path is too long to pass, and after the write,
    // which would otherwise put the present time back.
    const timespec times[2] = {{written, 0}, {written, 0}};
    futimens(file, times);
    close(file);
    close(fd);
}

TEST(DiffJudge, AHeaderPastSixteenKibibytesIsWrittenWhole)
{
    const std::string e_acute = "\xC3\xA9";
    std::string e_name, e_label;
    // 120 letters of two bytes make a name of 240 bytes, below the usual limit of 255. In a quoted
    // label each byte takes four characters, so the same name grows to 960.
    for (int i = 0; i < 120; ++i) {
        e_name += e_acute;
        e_label += "\\303\\251";
    }
    // The labels come to 18 times 961 plus 3, or 17301 characters, when quoted, and to 70 times
    // 241 plus 3, or 16873, as they are; both pass 16384.
    const struct {
        const char* what;
        std::vector<std::string> names;
    } rows[] = {
        {"quoted", std::vector<std::string>(18, e_name)},
        {"as it is", std::vector<std::string>(70, std::string(240, 'D'))},
    };
    const std::string text = "int a;\r\n";
    test_dir flat;
    flat.write("A.C", text, written);
    const run_result short_diff = lmstamp_in(flat, "", {"--diff", "A.C"});
    // The hunk from its @@ line on, taken from the same file under a short name. Nothing in a hunk
    // depends on the path, so it is the expected body for both rows.
    const std::string body = short_diff.out.substr(short_diff.out.find("\n@@") + 1);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test_dir dir;
        write_deep(dir, row.names, text);
        std::string label;
        for (const std::string& name : row.names)
            label += (name == e_name ? e_label : name) + "/";
        label += "A.C";
        ASSERT_GT(label.size(), 16384u);
        const bool quoted = row.names[0] == e_name;
        // The a/ or b/ goes inside the quotes, which enclose the whole label.
        const auto header = [&](const char* side, const char* prefix) {
            return std::string(side) + (quoted ? "\"" : "") + prefix + label + (quoted ? "\"" : "") + "\n";
        };
        const run_result diff = lmstamp_in(dir, "", {"--diff", "-r", "."});
        EXPECT_EQ(diff.status, 1) << diff.err;
        EXPECT_EQ(diff.err, "lmstamp: 1 not up to date, 0 up to date, 0 failed\n");
        EXPECT_EQ(diff.out, header("--- ", "a/") + header("+++ ", "b/") + body);
    }
}

TEST(DiffJudge, ADiffThatCannotBeWrittenEndsTheRunWithAMessage)
{
    test_dir dir;
    // The text alone is 200 times 302 bytes, or 60400, so that the failed write can come up while
    // files remain. A small diff might sit in a buffer until the end.
    for (int i = 0; i < 200; ++i)
        dir.write("F" + std::to_string(i) + ".TXT", std::string(300, 'x') + "\r\n", written);
    run_options full;
    // The shell opens /dev/full, where every write fails for lack of space, and then becomes the
    // tool. The last "sh" fills $0, so that "$@" begins with the tool's own command.
    full.wrapper = {"sh", "-c", "exec \"$@\" > /dev/full", "sh"};
    const run_result diff = lmstamp_in(dir, "", {"--diff", "."}, full);
    EXPECT_EQ(diff.status, 2);
    const std::vector<std::string> lines = lines_of(diff.err);
    ASSERT_EQ(lines.size(), 2u) << diff.err;
    int shown = -1;
    // sscanf returns 1 once the number is read, whether or not the text after it matches, which is
    // why the end of the line is checked separately.
    EXPECT_EQ(std::sscanf(lines[0].c_str(), "lmstamp: %d not up to date, 0 up to date, 0 failed", &shown), 1);
    EXPECT_TRUE(lines[0].ends_with(" 0 failed")) << "a diff stamps nothing, nor stops after a stamp: " << lines[0];
    EXPECT_EQ(lines[1], "lmstamp: write error: No space left on device");
    EXPECT_LT(shown, 200) << "the run went on after the write failed";
}

TEST(DiffJudge, OperandsAreMadePathsBelowTheCurrentDirectoryOrRefused)
{
    test_dir dir;
    dir.mkdir("here");
    dir.mkdir("here/sub");
    dir.mkdir("here/sub/deep");
    dir.mkdir("x");
    dir.write("here/sub/deep/A.C", "int a;\r\n", written);
    dir.write("x/X.C", "int x;\r\n", written);
    // lnk leads to a directory below here and out to one beside it, so the rows can tell a link
    // that may be followed from one that leads away.
    ASSERT_EQ(symlink("sub/deep", dir.at("here/lnk").c_str()), 0);
    ASSERT_EQ(symlink("../x", dir.at("here/out").c_str()), 0);
    // A configuration that stops any run that reads it: a refusal comes before.
    dir.write("here/.lmstamp", "no such setting\n");
    // A label that begins with "lmstamp: " marks a refusal. As an example of the others, in
    // "sub/./deep/../../sub/deep/A.C" the dot falls away and the two ".." undo deep and sub, which
    // leaves sub/deep/A.C. A link keeps its own name in the label.
    const struct {
        std::string operand;
        std::string label;  // or the refusal
    } rows[] = {
        {"sub/deep/../deep", "a/sub/deep/A.C"},
        {"./sub//deep/", "a/sub/deep/A.C"},
        {"./sub/deep/A.C", "a/sub/deep/A.C"},
        {"sub/./deep/../../sub/deep/A.C", "a/sub/deep/A.C"},
        {dir.at("here/sub/deep"), "a/sub/deep/A.C"},
        {dir.at("here/sub/../sub/deep/A.C"), "a/sub/deep/A.C"},
        {"../here/sub/deep", "a/sub/deep/A.C"},
        {"lnk", "a/lnk/A.C"},
        {"../x", "lmstamp: --diff shows paths below the current directory: '../x'"},
        {"sub/../../x/X.C", "lmstamp: --diff shows paths below the current directory: 'sub/../../x/X.C'"},
        {dir.at("x"), "lmstamp: --diff shows paths below the current directory: '" + dir.at("x") + "'"},
        {"/", "lmstamp: --diff shows paths below the current directory: '/'"},
        {"out", "lmstamp: --diff shows paths below the current directory: 'out'"},
        {"out/X.C", "lmstamp: --diff shows paths below the current directory: 'out/X.C'"},
        {"lnk/../deep", "lmstamp: --diff takes no '..' after a symbolic link, whose meaning depends on the link: "
                        "'lnk/../deep'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.operand);
        const bool refused = row.label.rfind("lmstamp: ", 0) == 0;
        // Without --no-config an accepted operand would still stop at the bad .lmstamp.
        const run_result diff = lmstamp_in(dir, "here", {"--diff", "--no-config", row.operand});
        if (refused) {
            const run_result with_config = lmstamp_in(dir, "here", {"--diff", row.operand});
            for (const run_result* run : {&diff, &with_config}) {
                EXPECT_EQ(run->status, 2);
                EXPECT_EQ(run->out, "");
                EXPECT_EQ(run->err, row.label + "\n");
            }
            continue;
        }
        EXPECT_EQ(diff.status, 1) << diff.err;
        const std::vector<std::string> labels = labels_of(diff.out);
        EXPECT_EQ(labels, std::vector<std::string>{row.label});
        copy_tree(dir.at("here"), dir.at("patched"));
        dir.write("the.diff", diff.out);
        const run_result patch =
            run_command({"patch", "-p1", "--quiet", "--no-backup-if-mismatch", "-i", dir.at("the.diff")}, dir.at("patched"));
        EXPECT_EQ(patch.status, 0) << patch.out << patch.err;
        // Read by its real path for every row. With the operand lnk the patch names lnk/A.C, and
        // the link in the copy must lead to this same file.
        EXPECT_EQ(dir.read("patched/sub/deep/A.C"), "/* +++Date last modified: 05-Mar-1998 */\r\n\r\nint a;\r\n");
        // The next row needs a fresh, unpatched copy under the same name.
        std::filesystem::remove_all(dir.at("patched"));
    }
    // Other runs take the operands as they are.
    const run_result check = lmstamp_in(dir, "here", {"--check", "--no-config", "../x", "lnk/../deep/A.C"});
    EXPECT_EQ(check.status, 1) << check.err;
    // The system follows lnk to sub/deep, whose ".." is sub, and so finds sub/deep/A.C. Dropping
    // "lnk/.." as text would give deep/A.C, which does not exist.
    EXPECT_EQ(check.out, "../x/X.C: not up to date (05-Mar-1998)\nlnk/../deep/A.C: not up to date (05-Mar-1998)\n");
}

}  // namespace
