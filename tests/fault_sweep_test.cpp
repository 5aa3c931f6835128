// Every system call of a stamping run, made to fail in turn with each of several
// errors (strace's fault injection): the file is afterwards either exactly as it
// was or exactly stamped, with its attributes, and a run that did not stamp it
// has said why. A failure that matters for the truth of the result (a write to
// standard output, a look at a name, the sync of the directory, the copy of an
// attribute) never ends in status 0.
#include "harness.h"
#include "stamp_model.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <fcntl.h>

namespace {

const time_t written = utc(1998, 3, 5, 13, 47, 59);
const long written_nsec = 250000000;
const mode_t target_mode = 0640;

std::string original_text()
{
    std::string text = "/* +++Date last modified: 01-Jan-1990 */\r\n\r\n";
    for (int i = 0; i < 3000; ++i)
        text += i % 3 == 0 ? "lf line " + std::to_string(i) + "\n" : "crlf line " + std::to_string(i) + "\r\n";
    return text;
}

const std::string original = original_text();
const std::string up_to_date_text = "+++Date last modified: 05-Mar-1998\r\n";

// The file's attributes: a note of the user's and an ACL that lets one more user in.
struct attributes {
    std::string note = "kept";
    std::string acl;  // the stored form, as setfacl made it on a file of this mode
};

const attributes& expected_attributes()
{
    static const attributes kept = [] {
        attributes a;
        test_dir dir;
        dir.write("F", "");
        chmod(dir.at("F").c_str(), target_mode);
        EXPECT_EQ(std::system(("setfacl -m u:nobody:r " + dir.at("F")).c_str()), 0);
        char value[256];
        const ssize_t size = getxattr(dir.at("F").c_str(), "system.posix_acl_access", value, sizeof value);
        EXPECT_GT(size, 0);
        a.acl.assign(value, static_cast<size_t>(size > 0 ? size : 0));
        return a;
    }();
    return kept;
}

std::string attribute(const std::string& path, const char* name)
{
    char value[256];
    const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? std::string() : std::string(value, static_cast<size_t>(size));
}

void prepare(const test_dir& dir)
{
    dir.write("FOO.C", original, written, written_nsec);
    chmod(dir.at("FOO.C").c_str(), target_mode);
    const attributes& a = expected_attributes();
    setxattr(dir.at("FOO.C").c_str(), "user.note", a.note.data(), a.note.size(), 0);
    setxattr(dir.at("FOO.C").c_str(), "system.posix_acl_access", a.acl.data(), a.acl.size(), 0);
    const timespec times[2] = {{0, UTIME_OMIT}, {written, written_nsec}};
    utimensat(AT_FDCWD, dir.at("FOO.C").c_str(), times, 0);
    dir.write("README.TXT", up_to_date_text, written);
    dir.write("notes", "not a kind\n", written);
}

std::string stamped()
{
    std::string result;
    EXPECT_EQ(stamp_model::expected(original, "/* %s%s */\n\n", "05-Mar-1998", &result), stamp_model::verdict::stamped);
    return result;
}

std::string slurp(const std::string& path)
{
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Calls of a clean run, by name, and how many of each came before the tool's own
// first call (mkdir of the scratch directory).
struct call_counts {
    std::map<std::string, int> total;
    std::map<std::string, int> before_main;
};

// One sweep: the arguments of the run, the files it starts from, and what it may
// leave behind (an empty text when that is not allowed).
struct sweep_case {
    std::vector<std::string> args;
    std::function<void(const test_dir&)> prepare;
    std::function<std::string(const test_dir&, const run_result&, bool matters, const std::string& error)> judge;
    int most_per_call = 0;  // when set, calls made more often are failed at this many points spread over them
    std::vector<const char*> errors = {"EIO", "ENOSPC", "EACCES", "EPERM"};
};

call_counts count_calls(const sweep_case& c)
{
    test_dir dir, logs;
    c.prepare(dir);
    run_options options;
    options.args = c.args;
    options.wrapper = {"strace", "-f", "-qq", "-o", logs.at("log")};
    const run_result run = run_lmstamp(dir.path(), options);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string clean = c.judge(dir, run, false, "");
    EXPECT_NE(clean.find(", status 0"), std::string::npos) << "the clean run does its work: " << clean;

    call_counts counts;
    bool in_main = false;
    const std::string log = slurp(logs.at("log"));
    const std::regex call("^[0-9]+ +([a-z_0-9]+)\\(", std::regex::multiline);
    for (std::sregex_iterator it(log.begin(), log.end(), call), end; it != end; ++it) {
        const std::string name = (*it)[1];
        // The tool's first own call looks at standard input.
        in_main = in_main || (name == "fcntl" &&
                              log.compare(static_cast<size_t>(it->position() + it->length()), 10, "0, F_GETFD") == 0);
        ++counts.total[name];
        if (!in_main)
            ++counts.before_main[name];
    }
    counts.total.erase("exit_group");  // the end itself cannot fail
    // brk gives no error number: it fails by returning the old break, so an injected
    // error is a result the kernel never gives, which no caller of it expects. The
    // same holds for a wake-up on a futex of the process's own memory (its errors
    // are EFAULT and EINVAL, faults of the caller): a failed one would be a lost
    // wake-up no kernel makes. Yielding cannot fail.
    counts.total.erase("brk");
    counts.total.erase("futex");
    counts.total.erase("sched_yield");
    return counts;
}

// The call that strace failed, as its log shows it (with the paths of descriptors).
std::string injected_call(const std::string& log)
{
    const size_t mark = log.find("(INJECTED)");
    if (mark == std::string::npos)
        return "";
    const size_t start = log.rfind('\n', mark);
    return log.substr(start == std::string::npos ? 0 : start + 1, mark - (start == std::string::npos ? 0 : start + 1));
}

// A failure the run must not end in status 0 after: it could hide a wrong result.
bool failure_matters(const std::string& call, const test_dir& dir)
{
    const std::regex name("^[0-9]+ +([a-z_0-9]+)\\(");
    std::smatch m;
    if (!std::regex_search(call, m, name))
        return false;
    const std::string function = m[1];
    if (function == "write")
        return call.find("write(1<") != std::string::npos;
    if (function == "newfstatat" || function == "statx")
        return call.find("AT_SYMLINK_NOFOLLOW") != std::string::npos;
    if (function == "fsync")
        return call.find("<" + dir.path() + ">") != std::string::npos;
    return function.find("xattr") != std::string::npos;
}

enum class state { untouched, stamped, damaged };

// A file of the sweep: exactly as it was, exactly stamped (with its attributes
// where it had them), or neither; and no copy of it left open to more users.
state file_state(const test_dir& dir, const std::string& name, const std::string& before, const std::string& after,
                 bool attributed)
{
    struct stat target;
    if (lstat(dir.at(name).c_str(), &target) != 0 || !S_ISREG(target.st_mode) ||
        (target.st_mode & 07777) != target_mode)
        return state::damaged;
    struct stat copy;
    if (lstat(dir.at("$$$/" + name).c_str(), &copy) == 0 && (copy.st_mode & 0777 & ~target_mode) != 0)
        return state::damaged;
    const std::string bytes = dir.read(name);
    if (bytes == before && target.st_mtim.tv_sec == written && target.st_mtim.tv_nsec == written_nsec)
        return state::untouched;
    const bool kept = !attributed || (attribute(dir.at(name), "user.note") == expected_attributes().note &&
                                      attribute(dir.at(name), "system.posix_acl_access") == expected_attributes().acl);
    if (bytes == after && target.st_mtim.tv_sec == written - 1 && target.st_mtim.tv_nsec == 0 && kept)
        return state::stamped;
    return state::damaged;
}

bool others_untouched(const test_dir& dir)
{
    return dir.read("README.TXT") == up_to_date_text && dir.read("notes") == "not a kind\n";
}

// What a run without arguments left behind, if it is allowed; an empty text otherwise.
std::string judge(const test_dir& dir, const run_result& run, bool matters, const std::string& = "")
{
    if (run.signal != 0)
        return "";  // nothing may crash or hang
    const state foo = file_state(dir, "FOO.C", original, stamped(), true);
    if (foo == state::damaged || !others_untouched(dir))
        return "";
    const bool untouched = foo == state::untouched;
    const bool is_stamped = foo == state::stamped;
    const bool reported = !run.err.empty();
    const bool open_failure = run.err.find("Unable to open TOLVANE file") != std::string::npos;
    if (is_stamped && run.status == 0)
        return matters ? "" : "stamped, status 0";
    if (is_stamped)
        return reported ? "stamped, reported, status 1" : "";
    if (!untouched || !reported)
        return "";
    if (run.status == 0)
        return open_failure && !matters ? "unchanged, open failure reported, status 0" : "";
    if (run.out.empty() && run.status == 127)
        return "unchanged, did not start, status 127";
    return run.status == 1 ? "unchanged, reported, status 1" : "";
}

void sweep(const sweep_case& c)
{
    call_counts counts = count_calls(c);
    ASSERT_GT(counts.total.size(), 10u);
#ifdef LMSTAMP_SANITIZED
    // The sanitizer runtime makes hundreds of calls of its own before main, and maps
    // all memory itself, aborting when it cannot; the tool's own calls are the rest.
    const bool skip_runtime = true;
    for (const char* runtime_only : {"mmap", "munmap", "mprotect", "madvise"})
        counts.total.erase(runtime_only);
#else
    const bool skip_runtime = false;
#endif
    std::map<std::string, int> outcomes;
    int runs = 0, mattering = 0;
    for (const auto& [name, total] : counts.total) {
        const int first = skip_runtime && counts.before_main.count(name) ? counts.before_main.at(name) + 1 : 1;
        // The points failed: every call, or at most most_per_call spread from the first to the last.
        std::vector<int> points;
        const int calls = total - first + 1;
        const int wanted = c.most_per_call > 0 && calls > c.most_per_call ? c.most_per_call : calls;
        for (int i = 0; i < wanted; ++i)
            points.push_back(first + (wanted > 1 ? static_cast<int>(static_cast<long long>(i) * (calls - 1) / (wanted - 1)) : 0));
        for (const int n : points)
            for (const char* error : c.errors) {
                test_dir dir, logs;
                c.prepare(dir);
                run_options options;
                options.args = c.args;
                options.wrapper = {"strace", "-f", "-qq", "-y", "-o", logs.at("log"), "-e", "trace=" + name,
                                   "-e", "inject=" + name + ":error=" + error + ":when=" + std::to_string(n)};
                const run_result run = run_lmstamp(dir.path(), options);
                const std::string call = injected_call(slurp(logs.at("log")));
                const bool matters = failure_matters(call, dir);
                mattering += matters;
                const std::string outcome = c.judge(dir, run, matters, error);
                ++runs;
                ++outcomes[outcome.empty() ? "NOT ALLOWED" : outcome];
                EXPECT_FALSE(outcome.empty()) << call << " failing with " << error << ": status " << run.status
                                              << ", signal " << run.signal << ", stderr: " << run.err;
            }
    }
    std::printf("%d injected runs over %zu system calls, %d of a call whose failure matters:\n", runs,
                counts.total.size(), mattering);
    EXPECT_GT(mattering, 0);
    for (const auto& [outcome, count] : outcomes)
        std::printf("  %5d  %s\n", count, outcome.c_str());
}

TEST(FaultSweep, EveryFailingCallLeavesTheFileWholeAndTheRunHonest)
{
    sweep({{}, prepare, judge});
}

// --all: three files to stamp; every one ends whole, old or new, and a run that
// did not stamp them all has said why.
const std::string bar_original = "bar\nbar\n";
const std::string baz_original = "/* +++Date last modified: 01-Jan-1990 */\r\n\r\nint baz;\r\n";

void prepare_all(const test_dir& dir)
{
    prepare(dir);
    dir.write("BAR.TXT", bar_original, written, written_nsec);
    chmod(dir.at("BAR.TXT").c_str(), target_mode);
    dir.write("BAZ.H", baz_original, written, written_nsec);
    chmod(dir.at("BAZ.H").c_str(), target_mode);
}

std::string judge_all(const test_dir& dir, const run_result& run, bool matters, const std::string& error)
{
    static std::string bar_stamped, baz_stamped;
    if (bar_stamped.empty()) {
        EXPECT_EQ(stamp_model::expected(bar_original, "%s%s\n\n", "05-Mar-1998", &bar_stamped),
                  stamp_model::verdict::stamped);
        EXPECT_EQ(stamp_model::expected(baz_original, "/* %s%s */\n\n", "05-Mar-1998", &baz_stamped),
                  stamp_model::verdict::stamped);
    }
    if (run.signal != 0 || !others_untouched(dir))
        return "";
    const state files[] = {file_state(dir, "FOO.C", original, stamped(), true),
                           file_state(dir, "BAR.TXT", bar_original, bar_stamped, false),
                           file_state(dir, "BAZ.H", baz_original, baz_stamped, false)};
    int done = 0;
    for (const state f : files) {
        if (f == state::damaged)
            return "";
        done += f == state::stamped;
    }
    // A copy that failed for want of space while the others waited is made again
    // alone once they have landed, and then fits.
    if (run.status == 0 && done == 3 && matters && error == "ENOSPC")
        return "stamped after a try alone, status 0";
    if (run.status == 0)
        return done == 3 && !matters ? "stamped, status 0" : "";
    if (run.out.empty() && run.status == 127)
        return "unchanged, did not start, status 127";
    // What must be known before anything is touched (a configuration file) could
    // not be looked for: the run stops at once and says so.
    if (run.status == 2 && done == 0 && run.out.empty() && !run.err.empty())
        return "unchanged, stopped before the walk, status 2";
    // A report beside the closing summary.
    const std::string summary = std::regex_replace(run.err, std::regex("lmstamp: [0-9]+ stamped, [0-9]+ up to date, "
                                                                      "[0-9]+ failed\n"),
                                                   "");
    if (run.status != 1 || summary.empty())
        return "";
    return std::to_string(done) + " of 3 stamped, reported, status 1";
}

TEST(FaultSweep, EveryFailingCallOfAStampingOfAllLeavesEachFileWhole)
{
    sweep({{"--all"}, prepare_all, judge_all});
}

// --restore-times: the old tag of FOO.C names 01-Jan-1990; its text never changes,
// its time is the old one or noon of that day, and a failure to set it is said.
std::string judge_restore(const test_dir& dir, const run_result& run, bool matters, const std::string&)
{
    if (run.signal != 0 || !others_untouched(dir) || dir.read("FOO.C") != original)
        return "";
    const timespec t = dir.mtime("FOO.C");
    const bool set = t.tv_sec == utc(1990, 1, 1, 12, 0, 0) && t.tv_nsec == 0;
    const bool untouched = t.tv_sec == written && t.tv_nsec == written_nsec;
    if (run.status == 0)
        return set && !matters ? "time set, status 0" : "";
    if (run.out.empty() && run.status == 127)
        return "unchanged, did not start, status 127";
    if (run.status == 2 && untouched && run.out.empty() && !run.err.empty())
        return "unchanged, stopped before the walk, status 2";
    const std::string reports = std::regex_replace(
        run.err, std::regex("lmstamp: [0-9]+ times set, [0-9]+ up to date, [0-9]+ without a tag, [0-9]+ failed\n"), "");
    if (run.status != 1 || reports.empty() || !(set || untouched))
        return "";
    return set ? "time set, reported, status 1" : "unchanged, reported, status 1";
}

// A directory large enough for the read-ahead workers: FOO.C among 300 files that
// are up to date, each of which must stay as it was. The calls made for each file
// are failed at a dozen points, with one error of the system and one of rights.
const int crowd = 300;

void prepare_crowd(const test_dir& dir)
{
    prepare(dir);
    for (int i = 0; i < crowd; ++i)
        dir.write("F" + std::to_string(i) + ".TXT", up_to_date_text, written);
}

std::string judge_crowd(const test_dir& dir, const run_result& run, bool matters, const std::string&)
{
    for (int i = 0; i < crowd; ++i)
        if (dir.read("F" + std::to_string(i) + ".TXT") != up_to_date_text)
            return "";
    return judge(dir, run, matters);
}

TEST(FaultSweep, WithReadAheadWorkersEveryFailingCallLeavesEveryFileWhole)
{
    sweep({{}, prepare_crowd, judge_crowd, 12, {"EIO", "EACCES"}});
}

TEST(FaultSweep, EveryFailingCallOfARestoreOfTimesIsReportedOrHarmless)
{
    sweep({{"--restore-times"}, prepare, judge_restore});
}

}  // namespace
