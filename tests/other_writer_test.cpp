// Another program at work on a file while it is being stamped: one that holds it
// open for writing, one that opens it to write in the last moment before the
// landing or while its copy waits in a group, an editor that saves over the name;
// what a killed run left behind. The other program's version always stays under
// its name, and the run says so.
#include "harness.h"
#include "landing_race.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const time_t written = utc(1998, 3, 5, 13, 47, 59);
const std::string tag_text = "+++Date last modified: 05-Mar-1998\r\n\r\n";
const std::string text = "line one\r\nline two\r\n";

run_options with_args(const std::vector<std::string>& args)
{
    run_options options;
    options.args = args;
    return options;
}

// The fixture's directory, where leases are granted.
class AnotherWriter : public testing::Test {
protected:
    void SetUp() override
    {
        if (!leases_granted(dir_.path()))
            GTEST_SKIP() << "no read leases on this file system (or for this user): the window stays there";
    }
    test_dir dir_;
};

// What a directory holds but "." and "..".
std::vector<std::string> entries_of(const test_dir& dir, const std::string& sub)
{
    std::vector<std::string> names;
    for (const std::string& name : dir.listing_of(sub))
        if (name != "." && name != "..")
            names.push_back(name);
    return names;
}

// The names of a kind the tool lands in this order (listing order), of those given.
std::vector<std::string> in_listing_order(const test_dir& dir, const std::vector<std::string>& names)
{
    std::vector<std::string> ordered;
    for (const std::string& name : dir.listing())
        if (std::find(names.begin(), names.end(), name) != names.end())
            ordered.push_back(name);
    return ordered;
}

TEST_F(AnotherWriter, AFileOpenForWritingIsLeftAloneWithTheReason)
{
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> files;
        std::string err;
    } rows[] = {
        {"the classic run", {}, {"A.TXT"}, "Unable to replace A.TXT: it is open for writing by another program\n"},
        {"--all",
         {"--all"},
         {"A.TXT", "B.TXT"},
         "lmstamp: cannot stamp 'A.TXT': it is open for writing by another program\n"
         "lmstamp: 1 stamped, 0 up to date, 1 failed\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_dir dir;
        for (const std::string& name : r.files)
            dir.write(name, text, written);
        dir.add_scratch_dir();
        const int writer = open(dir.at("A.TXT").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(writer, 0);
        const run_result run = run_lmstamp(dir.path(), with_args(r.args));
        close(writer);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, r.err);
        EXPECT_EQ(dir.read("A.TXT"), text);
        EXPECT_EQ(dir.mtime("A.TXT").tv_sec, written);
        EXPECT_EQ(entries_of(dir, "$$$"), std::vector<std::string>{});
        if (r.files.size() > 1) {
            EXPECT_EQ(dir.read("B.TXT"), tag_text + text) << "the run goes on";
        }
    }
}

// The write, or the save, in the moment between the last look at the file and
// its landing: the other program's version stays, every time, and the stamp is
// given up. A lease does not see a rename over the name; the exchange does.
TEST_F(AnotherWriter, AWriteOrASaveInTheLastMomentBeforeTheLandingIsKept)
{
    struct row {
        const char* what;
        std::vector<std::string> args;
        last_moment act;
        std::string after, err;
    } rows[] = {
        {"an append, the classic run", {}, last_moment::append, text + "EDIT\r\n",
         "Unable to replace A.TXT: it changed while being stamped\n"},
        {"an append, --all", {"--all"}, last_moment::append, text + "EDIT\r\n",
         "lmstamp: cannot stamp 'A.TXT': it changed while being stamped\nlmstamp: 0 stamped, 0 up to date, 1 failed\n"},
        {"an editor's save, --all", {"--all"}, last_moment::save_over, "saved\r\n",
         "lmstamp: cannot stamp 'A.TXT': it changed while being stamped\nlmstamp: 0 stamped, 0 up to date, 1 failed\n"},
    };
    for (const row& r : rows) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(r.what) + ", round " + std::to_string(round));
            test_dir dir;
            dir.write("A.TXT", text, written);
            dir.add_scratch_dir();
            const std::string added = r.act == last_moment::append ? "EDIT\r\n" : "saved\r\n";
            const run_result run = act_before_landing(dir.path(), r.args, "A.TXT", r.act, added);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, r.err);
            EXPECT_EQ(dir.read("A.TXT"), r.after);
            EXPECT_EQ(entries_of(dir, "$$$"), std::vector<std::string>{}) << "no copy and no old version left";
        }
    }
}

// In a group of --all, each file holds its lease until its own landing: one
// written to in the moment before it lands is given up alone, the rest stamped.
TEST_F(AnotherWriter, AWriteWhileItsGroupLandsGivesUpThatFileAlone)
{
    const std::vector<std::string> names = {"A.TXT", "B.TXT", "C.TXT"};
    for (const std::string& name : names)
        dir_.write(name, text, written);
    dir_.add_scratch_dir();
    const std::string second = in_listing_order(dir_, names)[1];
    const run_result run = act_before_landing(dir_.path(), {"--all"}, second, last_moment::append, "EDIT\r\n", 2);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "lmstamp: cannot stamp '" + second +
                           "': it changed while being stamped\nlmstamp: 2 stamped, 0 up to date, 1 failed\n");
    for (const std::string& name : names)
        EXPECT_EQ(dir_.read(name), name == second ? text + "EDIT\r\n" : tag_text + text) << name;
    EXPECT_EQ(entries_of(dir_, "$$$"), std::vector<std::string>{});
}

// A lease is given up the moment another program opens its file to write: that
// program waits no longer than a signal takes, not for the landing and never the
// kernel's lease-break time; SIGIO (sent when too many such signals queue) does
// not end the run.
TEST_F(AnotherWriter, AnotherProgramOpeningTheFileWaitsOnlyForTheSignal)
{
    dir_.write("A.TXT", text, written);
    dir_.add_scratch_dir();
    const int scratch = open(dir_.at("$$$").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(scratch, LOCK_EX), 0);  // the run holds its lease, and waits for this
    background_run run(dir_.path(), with_args({"--all"}));
    const std::string holder = " " + std::to_string(run.pid()) + " ";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool leased = false;
    while (!leased && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::ifstream locks("/proc/locks");
        for (std::string line; !leased && std::getline(locks, line);)
            leased = line.find("LEASE") != std::string::npos && line.find(holder) != std::string::npos;
    }
    ASSERT_TRUE(leased) << "the run never took its lease";
    kill(run.pid(), SIGIO);
    auto opened = std::async(std::launch::async, [&] {
        std::ofstream(dir_.at("A.TXT"), std::ios::app | std::ios::binary) << "EDIT\r\n";
    });
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the watchdog: a lease held on";
    EXPECT_EQ(waitpid(run.pid(), nullptr, WNOHANG), 0) << "the run goes on, still waiting for the lock";
    EXPECT_FALSE(dir_.exists("$$$/A.TXT"));
    ASSERT_EQ(flock(scratch, LOCK_UN), 0);
    close(scratch);
    const run_result done = run.wait();
    EXPECT_EQ(done.signal, 0);
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, "lmstamp: cannot stamp 'A.TXT': it changed while being stamped\n"
                        "lmstamp: 0 stamped, 0 up to date, 1 failed\n");
    EXPECT_EQ(dir_.read("A.TXT"), text + "EDIT\r\n");
}

// A lease broken while its copy waits with a group: given up at once, while the
// group is still being written and made durable, and that file alone is not
// stamped. The last file of the group is large, so that the group waits a while.
TEST_F(AnotherWriter, ALeaseBrokenWhileItsGroupWaitsIsGivenUpAtOnce)
{
    const std::vector<std::string> names = {"A.TXT", "B.TXT", "C.TXT", "D.TXT"};
    for (const std::string& name : names)
        dir_.write(name, text, written);
    const std::vector<std::string> order = in_listing_order(dir_, names);
    std::string big = text;
    while (big.size() < (300u << 20))
        big += std::string(4095, 'x') + "\n";
    dir_.write(order.back(), big, written);
    dir_.add_scratch_dir();
    background_run run(dir_.path(), with_args({"--all"}));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!dir_.exists("$$$/" + order.back()) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(dir_.exists("$$$/" + order.back())) << "the group's last copy never began";
    kill(run.pid(), SIGIO);
    auto opened = std::async(std::launch::async, [&] {
        std::ofstream(dir_.at(order[0]), std::ios::app | std::ios::binary) << "EDIT\r\n";
    });
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the watchdog: a lease held on";
    EXPECT_TRUE(dir_.exists("$$$/" + order[0])) << "the other program waited for the group to land";
    const run_result done = run.wait();
    EXPECT_EQ(done.signal, 0);
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, "lmstamp: cannot stamp '" + order[0] +
                            "': it changed while being stamped\nlmstamp: 3 stamped, 0 up to date, 1 failed\n");
    EXPECT_EQ(dir_.read(order[0]), text + "EDIT\r\n");
    EXPECT_EQ(dir_.read(order[1]), tag_text + text);
    EXPECT_EQ(entries_of(dir_, "$$$"), std::vector<std::string>{});
}

// Should the exchange back fail (here the editor removes the name at that
// moment), the other version stays in the scratch directory's own $$$, which the
// report names and later runs leave alone.
TEST_F(AnotherWriter, AVersionThatCannotBePutBackIsKeptWhereTheReportSays)
{
    dir_.write("A.TXT", text, written);
    dir_.add_scratch_dir();
    test_dir logs;
    run_options options;
    options.wrapper = landing_held_up(800000, "", logs.at("calls"));
    background_run run(dir_.path(), options);
    const pid_t tool = traced_tool(run.pid());
    ASSERT_TRUE(tool > 0 && wait_in_landing(tool));
    save_over(dir_.at("A.TXT"), "saved\r\n");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (logs.read("calls").find(") = ") == std::string::npos && std::chrono::steady_clock::now() < give_up)  // the exchange
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(wait_in_landing(tool)) << "no exchange back";
    ASSERT_EQ(unlink(dir_.at("A.TXT").c_str()), 0);
    const run_result done = run.wait();
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, "Unable to replace A.TXT: it changed while being stamped, and the other version could not be "
                        "put back: it is kept as $$$/$$$/A.TXT\n");
    EXPECT_EQ(dir_.read("$$$/$$$/A.TXT"), "saved\r\n");
    EXPECT_EQ(entries_of(dir_, "$$$"), std::vector<std::string>{"$$$"});
    dir_.write("A.TXT", text, written);
    EXPECT_EQ(run_lmstamp(dir_.path()).status, 0);
    EXPECT_EQ(dir_.read("A.TXT"), tag_text + text);
    EXPECT_EQ(dir_.read("$$$/$$$/A.TXT"), "saved\r\n") << "later runs leave it";
}

// A run ended by SIGKILL leaves its copy; the next run that stamps in the
// directory removes it, under the scratch directory's lock, whatever it stamps.
TEST(Leftovers, ACopyLeftByAKilledRunGoesWithTheNextRun)
{
    test_dir dir;
    dir.write("A.TXT", text, written);
    dir.write("B.TXT", text, written);
    dir.add_scratch_dir();
    run_options held;
    held.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync,syncfs", "-e",
                    "inject=fsync,syncfs:delay_enter=5000000"};
    held.args = {"--all", "A.TXT"};
    background_run killed(dir.path(), held);
    const pid_t tool = traced_tool(killed.pid());
    ASSERT_GT(tool, 0);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!dir.exists("$$$/A.TXT") && std::chrono::steady_clock::now() < give_up) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its copy written, the run at the sync
    ASSERT_EQ(kill(tool, SIGKILL), 0);
    killed.wait();
    ASSERT_TRUE(dir.exists("$$$/A.TXT")) << "what SIGKILL leaves";
    dir.write("$$$/NOTES", "not a copy of a file here\r\n");
    const run_result next = run_lmstamp(dir.path(), with_args({"--all", "B.TXT"}));
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(dir.read("B.TXT"), tag_text + text);
    EXPECT_EQ(dir.read("A.TXT"), text);
    EXPECT_EQ(entries_of(dir, "$$$"), std::vector<std::string>{"NOTES"}) << "only the copy goes";
}

}  // namespace
