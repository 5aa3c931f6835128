// Scripts: a #! line stays first in every mode, the tag goes after it, and the
// file keeps its line ends, so that an executable script still runs after --all
// and is up to date for --check; a script 1.2.0 stamped above its #! line gets it
// first again; a #! line too long to see past is left alone.
#include "harness.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The tests expect this time less one second on a stamped file, and awk_tag spells out the same
// day.
const time_t written = utc(1998, 3, 5, 13, 47, 59);
// Has no line end, because the tests add LF or CR LF depending on what the script uses.
const std::string awk_tag = "# +++Date last modified: 05-Mar-1998";
const std::string awk_script = "#!/usr/bin/awk -f\nBEGIN { print \"hi from awk\" }\n";
const std::string sh_script = "#!/bin/sh\n# greets\necho \"hi from sh\"\n";

// Runs the tool in the directory with the given arguments. An empty list gives the classic run,
// which stamps one file and needs no file names.
run_result in(const test_dir& dir, std::vector<std::string> args)
{
    run_options options;
    options.args = std::move(args);
    return run_lmstamp(dir.path(), options);
}

// A directory holding the two scripts, executable, and a kind for *.SH.
void scripts(const test_dir& dir)
{
    // Only *.SH is given a kind here; *.AWK gets its "# " tag without any such line.
    dir.write(".lmstamp", "kind *.SH \"# \"\n");
    dir.write("HI.AWK", awk_script, written);
    dir.write("HI.SH", sh_script, written);
    for (const char* name : {"HI.AWK", "HI.SH"})
        EXPECT_EQ(chmod(dir.at(name).c_str(), 0755), 0);
}

// A stamped script is started as a program, so the kernel itself judges whether the #! line is
// still first and whether its line end is still a bare LF.
TEST(Script, StillRunsAfterAllAndIsUpToDateForCheck)
{
    test_dir dir;
    scripts(dir);
    const run_result all = in(dir, {"--all", "."});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(dir.read("HI.AWK"), "#!/usr/bin/awk -f\n" + awk_tag + "\n\nBEGIN { print \"hi from awk\" }\n");
    EXPECT_EQ(dir.read("HI.SH"), "#!/bin/sh\n" + awk_tag + "\n\n# greets\necho \"hi from sh\"\n");
    for (const char* name : {"HI.AWK", "HI.SH"}) {
        SCOPED_TRACE(name);
        // The "./" makes the system start the file by its #! line and not through an interpreter
        // named by the test.
        const run_result ran = run_command({"./" + std::string(name)}, dir.path());
        EXPECT_EQ(ran.status, 0) << ran.err;
        // The fourth character tells the two names apart: 'A' in HI.AWK and 'S' in HI.SH.
        EXPECT_EQ(ran.out, std::string("hi from ") + (name[3] == 'A' ? "awk" : "sh") + "\n");
        EXPECT_EQ(ran.err, "");
    }
    const run_result check = in(dir, {"--check", "."});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.err, "lmstamp: 0 not up to date, 2 up to date, 0 failed\n");
}

// Python looks for a coding line in lines one and two only. A tag and its blank line put straight
// after the #! line would push the coding line to line four, so the tag has to go below both.
TEST(Script, ACodingLineStaysInTheFirstTwoLinesWherePythonReadsIt)
{
    if (run_command({"sh", "-c", "command -v python3"}, "/").status != 0)
        GTEST_SKIP() << "python3 is not installed: whether the script still runs is not seen";
    const std::string tag = "# +++Date last modified: 05-Mar-1998\n\n";
    // The byte E9 is an accented e in Latin-1 but is not valid UTF-8 in this place. If the coding
    // line were no longer seen, python3 would refuse the script, so running it proves the
    // placement.
    const std::string body = "print(\"caf\xe9\")\n";
    struct row {
        const char* what;
        std::string bytes, stamped;
    } rows[] = {
        {"after a #! line", "#!/usr/bin/env python3\n# -*- coding: latin-1 -*-\n" + body,
         "#!/usr/bin/env python3\n# -*- coding: latin-1 -*-\n" + tag + body},
        {"on the first line", "# coding=latin-1\n" + body, "# coding=latin-1\n" + tag + body},
        {"under a tag an older version put above them",
         "# +++Date last modified: 01-Jan-1990\n\n#!/usr/bin/env python3\n# vim: set fileencoding=latin-1 :\n" + body,
         "#!/usr/bin/env python3\n# vim: set fileencoding=latin-1 :\n" + tag + body},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_dir dir;
        dir.write(".lmstamp", "kind *.PY \"# \"\n");
        dir.write("RUN.PY", r.bytes, written);
        const run_result all = in(dir, {"--all", "RUN.PY"});
        EXPECT_EQ(all.status, 0) << all.err;
        EXPECT_EQ(dir.read("RUN.PY"), r.stamped);
        const run_result ran = run_command({"python3", "RUN.PY"}, dir.path());
        EXPECT_EQ(ran.status, 0) << ran.err;
        // The two bytes C3 A9 are the same letter in UTF-8, which shows that the source was
        // decoded as Latin-1 and not merely accepted.
        EXPECT_EQ(ran.out, "caf\xc3\xa9\n");
        EXPECT_EQ(in(dir, {"--check", "RUN.PY"}).status, 0);
    }
}

// Each row goes through --all, -k and the classic run, and in each of them --check, --diff and the
// stamp must agree: what is reported as out of date is what the diff changes and what the stamp
// writes.
TEST(Script, TheHashBangLineStaysFirstInEveryMode)
{
    const std::string stamped = "#!/usr/bin/awk -f\n" + awk_tag + "\n\nBEGIN { print \"hi from awk\" }\n";
    struct row {
        const char* what;
        std::string bytes;
        std::string after;  // what --all and -k and the classic run make of it
        // Only the row that consists of a #! line alone sets this to false. With nothing after
        // that line the classic run has no line to read, while --all and -k still stamp the file.
        bool text_after = true;  // else the classic run passes it over as a file with no text
    } rows[] = {
        {"no tag", awk_script, stamped},
        {"an old tag after the #! line is replaced",
         "#!/usr/bin/awk -f\n# +++Date last modified: 01-Jan-1990\n\nBEGIN { print \"hi from awk\" }\n", stamped},
        {"a blank line after the #! line is dropped, as after any first line",
         "#!/usr/bin/awk -f\n\nBEGIN { print \"hi from awk\" }\n", stamped},
        {"CR LF line ends are kept, and the tag lines end so",
         "#!/usr/bin/awk -f\r\nBEGIN { }\nEND { }\r\n",
         "#!/usr/bin/awk -f\r\n" + awk_tag + "\r\n\r\nBEGIN { }\nEND { }\r\n"},
        {"a #! line with no line end gets one", "#!/usr/bin/awk -f", "#!/usr/bin/awk -f\n" + awk_tag + "\n\n", false},
        {"1.2.0's tag above the #! line, as -k wrote it",
         "# +++Date last modified: 01-Jan-1990\n\n#!/usr/bin/awk -f\nBEGIN { print \"hi from awk\" }\n", stamped},
        {"1.2.0's tag of the right date above the #! line",
         awk_tag + "\r\n\r\n#!/usr/bin/awk -f\nBEGIN { print \"hi from awk\" }\n", stamped},
        {"1.2.0's tag above the #! line, every line end made CR LF",
         "# +++Date last modified: 01-Jan-1990\r\n\r\n#!/usr/bin/awk -f\r\nBEGIN { }\r\n",
         "#!/usr/bin/awk -f\r\n" + awk_tag + "\r\n\r\nBEGIN { }\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The empty list stands for the classic run, which is also the only one given a scratch
        // directory below.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--all", "HI.AWK"}, {"-k", "HI.AWK"}, std::vector<std::string>{}}) {
            SCOPED_TRACE(args.empty() ? "the classic run" : args[0]);
            test_dir dir;
            dir.write("HI.AWK", r.bytes, written);
            if (args.empty())
                dir.add_scratch_dir();
            // Even a tag with the right date counts as not up to date while it stands above the #!
            // line, so the expected exit code is 1 in every row.
            const run_result check = in(dir, {"--check", "HI.AWK"});
            EXPECT_EQ(check.status, 1) << check.err;
            // The diff gives, applied, the very bytes the stamp writes.
            const run_result diff = in(dir, {"--diff", "HI.AWK"});
            EXPECT_EQ(diff.status, 1) << diff.err;
            // Left out are the rows whose #! line has to move up from under a tag, and the one
            // whose #! line gains a line end; there the diff may rightly show the line as changed.
            if (r.bytes.starts_with("#!") && r.text_after) {  // a #! line kept as it is shows as context
                EXPECT_EQ(diff.out.find("\n-#!"), std::string::npos) << diff.out;
                EXPECT_NE(diff.out.find("\n #!"), std::string::npos) << diff.out;
            }
            const run_result run = in(dir, args);
            EXPECT_EQ(run.status, 0) << run.err;
            // The file is passed over with a message and exit code 0, and its bytes stay. The rest
            // of the loop compares against a stamped file and so does not apply.
            if (args.empty() && !r.text_after) {
                EXPECT_EQ(run.err, "Unable to read HI.AWK: No data available\n");
                EXPECT_EQ(dir.read("HI.AWK"), r.bytes);
                continue;
            }
            EXPECT_EQ(run.err, args.empty() ? "" : "lmstamp: 1 stamped, 0 up to date, 0 failed\n");
            EXPECT_EQ(dir.read("HI.AWK"), r.after);
            EXPECT_EQ(dir.mtime("HI.AWK").tv_sec, written - 1);
            // The diff is applied to a second, untouched copy of the original; -p1 drops the
            // leading directory from the names in it. The result must match the stamped file to
            // the byte, line ends included.
            test_dir patched;
            patched.write("HI.AWK", r.bytes);
            patched.write("change.diff", diff.out);
            EXPECT_EQ(run_command({"patch", "-s", "-p1", "-i", "change.diff"}, patched.path()).status, 0) << diff.out;
            EXPECT_EQ(patched.read("HI.AWK"), r.after);
            const run_result again = in(dir, {"--check", "HI.AWK"});
            EXPECT_EQ(again.status, 0) << again.out;
        }
    }
}

// The date of the tag, 2020, and the time of the file, 1998, differ, so the output shows which of
// the two was used.
TEST(Script, ATagThatAnOlderVersionPutAboveTheHashBangLineGivesItsDateToRestoreTimes)
{
    // It is a tag of the file's kind, out of place: --restore-times takes its date,
    // while --any-date and --git do not let it stand.
    test_dir dir;
    dir.write("OLD.MAK", "# +++Date last modified: 05-Mar-2020\n\n#!/usr/bin/make -f\nall:\n", written);
    // With --check the time is only announced and not set, and exit code 1 says that there is
    // something to do.
    const run_result times = in(dir, {"--restore-times", "--check", "OLD.MAK"});
    EXPECT_EQ(times.status, 1) << times.err;
    EXPECT_EQ(times.out, "OLD.MAK: time would be set to 05-Mar-2020\n");
    // A tag of any date would do here if it stood in its place. As it does not, the file is out of
    // date, and the date shown is the one from the file's time.
    const run_result any = in(dir, {"--check", "--any-date", "OLD.MAK"});
    EXPECT_EQ(any.status, 1) << any.err;
    EXPECT_EQ(any.out, "OLD.MAK: not up to date (05-Mar-1998)\n");
}

// The transcript's pos shows where the text begins that stays after the stamp. The #! line is 18
// bytes with its LF, which gives pos=18 without a tag; an old tag line adds 36 bytes and an LF,
// which gives 18 + 37 = 55.
TEST(Script, TheClassicRunReadsTheLineAfterTheHashBangLine)
{
    for (const bool tagged : {false, true}) {
        SCOPED_TRACE(tagged ? "an old tag after it" : "no tag");
        test_dir dir;
        dir.add_scratch_dir();
        const std::string old = "# +++Date last modified: 01-Jan-1990";
        dir.write("HI.AWK", tagged ? "#!/usr/bin/awk -f\n" + old + "\n\nBEGIN { }\n" : awk_script, written);
        const run_result run = run_lmstamp(dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        const std::string block =
            tagged ? check_head("HI.AWK", old + "\n", 5, 3, 1998, "05-Mar-1998") +
                         "HI.AWK       : Not up to date\nFound tag\npos=55\n"
                   : check_head("HI.AWK", "BEGIN { print \"hi from awk\" }\n", 5, 3, 1998, "05-Mar-1998") +
                         "HI.AWK       : Not up to date\n+++Date last modified:  not found in BEGIN { print \"hi "
                         "from awk\" }\n\npos=18\n";
        EXPECT_EQ(run.out, expected_walk(dir, {{"HI.AWK", block + "Temporary file name=$$$/HI.AWK\n"
                                                                  "HI.AWK       > Saving date tag\n"}},
                                         "HI.AWK"));
        // The second run must find the new tag on the line after the #! line; if it looked at the
        // first line only, it would stamp the script again.
        const run_result again = run_lmstamp(dir.path());
        EXPECT_NE(again.out.find("Read " + awk_tag + "\n"), std::string::npos) << again.out;
        EXPECT_NE(again.out.find("HI.AWK       : Up to date\n"), std::string::npos) << again.out;
    }
}

// The limit is tested from both sides: a line of 278 bytes before its line end is refused in every
// mode, and one of exactly 256 bytes with its line end is stamped.
TEST(Script, AHashBangLineTooLongToSeePastIsLeftAlone)
{
    // The kernel reads 256 bytes of it; the tool reads no tag beyond it.
    const std::string bytes = "#!/usr/bin/awk -f " + std::string(260, 'x') + "\nBEGIN { }\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--all"}, {"--check"}, {"--diff"},
                                                 std::vector<std::string>{}}) {
        SCOPED_TRACE(args.empty() ? "the classic run" : args[0]);
        test_dir dir;
        dir.write("LONG.AWK", bytes, written);
        if (args.empty())
            dir.add_scratch_dir();
        const run_result run = in(dir, args);
        // The classic run treats such a file as one to pass over, so that the walk can go on, and
        // ends with 0. The other modes count it as failed: exit code 1 from --all, 2 from --check
        // and --diff.
        if (args.empty()) {
            EXPECT_EQ(run.status, 0) << "passed over, as a file that can never be stamped";
            EXPECT_EQ(run.err, "Unable to replace LONG.AWK: its #! line is longer than 256 bytes\n");
        } else {
            EXPECT_EQ(run.status, args[0] == "--all" ? 1 : 2);
            EXPECT_EQ(run.err, "lmstamp: cannot stamp 'LONG.AWK': its #! line is longer than 256 bytes\n"
                               "lmstamp: 0 " +
                                   std::string(args[0] == "--all" ? "stamped" : "not up to date") +
                                   ", 0 up to date, 1 failed\n");
        }
        EXPECT_EQ(dir.read("LONG.AWK"), bytes);
    }
    // At 256 bytes with its line end, it is stamped.
    test_dir dir;
    // The 19 is made up of the 18 bytes before the filling and the line end, so 237 letters are
    // added: 18 + 237 + 1 = 256. One letter more would go over the limit.
    const std::string longest = "#!/usr/bin/awk -f " + std::string(256 - 19, 'x') + "\n";
    ASSERT_EQ(longest.size(), 256u);
    dir.write("EDGE.AWK", longest + "BEGIN { }\n", written);
    const run_result run = in(dir, {"--all"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(dir.read("EDGE.AWK"), longest + awk_tag + "\n\nBEGIN { }\n");
}

// In both rows "#!" is not at the first byte, so the line is ordinary text: the tag goes above it,
// and every line end becomes CR LF, where a real script would have kept its LF. A byte-order mark
// still stays ahead of the tag.
TEST(Script, OnlyTwoBytesHashBangAtTheVeryStartMakeAHashBangLine)
{
    struct row {
        const char* what;
        std::string bytes, after;
    } rows[] = {
        {"behind a byte-order mark", "\xEF\xBB\xBF#!/bin/sh\necho\n",
         "\xEF\xBB\xBF" + awk_tag + "\r\n\r\n#!/bin/sh\r\necho\r\n"},
        {"after a blank", " #!/bin/sh\necho\n", awk_tag + "\r\n\r\n #!/bin/sh\r\necho\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_dir dir;
        dir.write("X.AWK", r.bytes, written);
        const run_result run = in(dir, {"--all"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(dir.read("X.AWK"), r.after);
    }
    // A kind of one's own whose tag begins with "#!" keeps its tag line first.
    test_dir dir;
    // Here the tag line itself begins with "#!". Were it taken for a script's first line, the tag
    // would be looked for on the line after it and the file would never count as up to date.
    dir.write(".lmstamp", "kind *.HB \"#! \"\n");
    const std::string tagged = "#! +++Date last modified: 05-Mar-1998\r\n\r\ntext\r\n";
    dir.write("A.HB", tagged, written);
    // The tag carries the date of written, so the check can fail only over the tag's place and not
    // over its date.
    const run_result check = in(dir, {"--check", "."});
    EXPECT_EQ(check.status, 0) << check.out;
}

}  // namespace
