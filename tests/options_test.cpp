// The options of the diff, git and configuration features: what they set in the
// options record, and the combinations that are usage errors.
#include "harness.h"
#include "updater/options.h"

#include <deque>
#include <getopt.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct parsed {
    parse_result result;
    options o;
};

// The record points into argv, which therefore lives as long as the tests.
parsed parse(const std::vector<std::string>& args)
{
    // A deque does not move its elements when it grows at the end, so pointers taken earlier stay
    // good. In a vector, short strings would move together with the characters stored inside them.
    static std::deque<std::string> kept;
    std::vector<char*> argv;
    kept.emplace_back("lmstamp");
    argv.push_back(kept.back().data());
    for (const std::string& arg : args) {
        kept.push_back(arg);
        argv.push_back(kept.back().data());
    }
    // The array ends in a null pointer, as it does for main, and the count passed on leaves that
    // entry out.
    argv.push_back(nullptr);
    // The scanner's state is global and outlives each call. With glibc, 0 also resets its internal
    // position, which the usual start value of 1 does not.
    optind = 0;  // a fresh scan, as at the start of a process
    parsed p{parse_result::run, options{}};
    p.result = parse_options(static_cast<int>(argv.size()) - 1, argv.data(), &p.o);
    return p;
}

TEST(Options, DiffIsACheckAndTheOthersAreRecorded)
{
    const parsed diff = parse({"--diff", "-r", "src"});
    ASSERT_EQ(diff.result, parse_result::run);
    EXPECT_TRUE(diff.o.diff);
    EXPECT_TRUE(diff.o.check) << "--diff implies --check";
    // There is no mode of its own for --diff: it runs as a check with the diff flag set beside it.
    EXPECT_EQ(diff.o.mode, run_mode::check);
    EXPECT_FALSE(diff.o.git);
    EXPECT_EQ(diff.o.config_file, nullptr);
    EXPECT_FALSE(diff.o.no_config);

    const parsed both = parse({"--diff", "--check", "--git", "-k", "-i", "--any-date", "-e", "OLD/*"});
    ASSERT_EQ(both.result, parse_result::run);
    EXPECT_TRUE(both.o.diff && both.o.check && both.o.git && both.o.keep_line_ends && both.o.ignore_case &&
                both.o.any_date);
    EXPECT_EQ(both.o.exclude_count, 1);

    const parsed git = parse({"--all", "--git"});
    ASSERT_EQ(git.result, parse_result::run);
    EXPECT_TRUE(git.o.git);
    EXPECT_FALSE(git.o.diff);
    // --git leaves the mode to the other options, so with --all the run still stamps.
    EXPECT_EQ(git.o.mode, run_mode::stamp);

    const parsed config = parse({"--config=x.cfg", "-c"});
    ASSERT_EQ(config.result, parse_result::run);
    EXPECT_STREQ(config.o.config_file, "x.cfg");
    EXPECT_FALSE(config.o.no_config);
    // The file name may follow as a separate word as well as after an equals sign.
    const parsed separate = parse({"--config", "x.cfg"});
    ASSERT_EQ(separate.result, parse_result::run);
    EXPECT_STREQ(separate.o.config_file, "x.cfg");

    const parsed none = parse({"--no-config", "-a"});
    ASSERT_EQ(none.result, parse_result::run);
    EXPECT_TRUE(none.o.no_config);
    EXPECT_EQ(none.o.config_file, nullptr);
}

TEST(Options, CombinationsThatCannotWorkAreUsageErrorsThatTouchNothing)
{
    const std::string hint = "Try 'lmstamp --help' for more information.\n";
    struct row {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"--diff", "--all"}, "lmstamp: --diff and --all cannot be used together\n"},
        {{"-a", "--diff"}, "lmstamp: --diff and --all cannot be used together\n"},
        {{"--diff", "-t"}, "lmstamp: --diff and --restore-times cannot be used together\n"},
        {{"--diff", "-q"}, "lmstamp: --diff and --quiet cannot be used together\n"},
        {{"--diff", "--verbose"}, "lmstamp: --diff and --verbose cannot be used together\n"},
        {{"--diff", "-z"}, "lmstamp: --diff and --null cannot be used together\n"},
        {{"--git", "--restore-times"}, "lmstamp: --git and --restore-times cannot be used together\n"},
        {{"--config=A", "--no-config"}, "lmstamp: --config and --no-config cannot be used together\n"},
        {{"--config="}, "lmstamp: --config needs the name of a file\n"},
        {{"--config"}, "lmstamp: option '--config' requires an argument\n"},
        {{"--diff=yes"}, "lmstamp: option '--diff' doesn't allow an argument\n"},
        {{"--c"}, "lmstamp: option '--c' is ambiguous; possibilities: '--check' '--config'\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0] + " " + (r.args.size() > 1 ? r.args[1] : ""));
        // Each row gets a new directory, so that anything a run left behind would be seen in its
        // own row.
        test_dir dir;
        dir.write("A.C", "int a;\n", utc(1998, 3, 5));
        run_options options;
        options.args = r.args;
        const run_result run = run_lmstamp(dir.path(), options);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        // The whole of standard error is compared, so one message and the hint are all that may
        // appear.
        EXPECT_EQ(run.err, r.err + hint);
        EXPECT_EQ(dir.read("A.C"), "int a;\n");
        // The listing counts "." and ".." beside A.C, so a scratch directory would make it four.
        EXPECT_EQ(dir.listing().size(), 3u) << "no scratch directory";
    }
}

TEST(Options, HelpDescribesTheNewOptions)
{
    test_dir dir;
    run_options options;
    options.args = {"--help"};
    const run_result run = run_lmstamp(dir.path(), options);
    ASSERT_EQ(run.status, 0);
    // The newline and indent before the option and the space after it tie the match to the start
    // of an entry in the list, so a mention inside some other description does not count.
    for (const char* option : {"\n      --diff ", "\n      --git ", "\n      --config=FILE ", "\n      --no-config "})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

}  // namespace
