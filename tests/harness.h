// Test harness: fresh directories of files with known bytes and last-write times,
// and runs of the built lmstamp binary in them with every output captured.
#pragma once

#include <ctime>
#include <sys/types.h>
#include <functional>
#include <map>
#include <string>
#include <vector>

time_t utc(int year, int month, int day, int hour = 12, int minute = 0, int second = 0);

struct run_result {
    std::string out;
    std::string err;
    int status = -1;       // exit status, or -1 when a signal ended the process
    int signal = 0;
};

struct run_options {
    std::vector<std::string> env;        // NAME=VALUE; PATH is always passed
    std::function<void()> in_child;      // runs in the child just before exec
    std::vector<std::string> wrapper;    // e.g. {"strace", "-f", ...} in front of the tool
    std::string program;                 // another copy of the tool to run, if set
    std::vector<std::string> args;       // the tool's arguments
    int timeout_seconds = 30;
};

// A fresh directory under the system's temporary one, removed with all it holds.
class test_dir {
public:
    test_dir();
    explicit test_dir(const std::string& base);  // under another directory, e.g. a tmpfs
    ~test_dir();
    test_dir(const test_dir&) = delete;
    test_dir& operator=(const test_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string at(const std::string& name) const { return path_ + "/" + name; }

    // Writes a file and sets its last-write time (seconds, nanoseconds).
    void write(const std::string& name, const std::string& bytes, time_t mtime = 0, long nsec = 0) const;
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;
    struct timespec mtime(const std::string& name) const;
    void mkdir(const std::string& name) const;
    // The scratch directory, as an earlier run would have left it, so that the
    // listing does not change when the tool starts.
    void add_scratch_dir() const { mkdir("$$$"); }

    // The names as the directory listing yields them now (of a subdirectory).
    std::vector<std::string> listing() const;
    std::vector<std::string> listing_of(const std::string& sub) const;

private:
    std::string path_;
};

run_result run_lmstamp(const std::string& dir, const run_options& options = {});

// A copy of the tool that every user may run, for runs as an unprivileged user.
class shared_copy {
public:
    shared_copy();
    const std::string& path() const { return path_; }

private:
    test_dir dir_;
    std::string path_;
};
// Options for a run as an unprivileged user: as nobody when the tests run as root,
// as the user itself otherwise; `dir` is made enterable by that user.
run_options unprivileged(const shared_copy& tool, const std::string& dir);

run_result run_command(const std::vector<std::string>& command, const std::string& dir,
                       const run_options& options = {});

// A library to name in LD_PRELOAD, which splits its value at spaces and colons: the
// library itself, or a copy of it in dir when its path holds either.
std::string preloadable(const test_dir& dir, const std::string& library);

// A command that starts a program of the build: in a cross build, under the emulator
// that runs the build's programs.
std::vector<std::string> built_command(const std::vector<std::string>& command);

// What a shell command prints on its standard output.
std::string command_output(const std::string& command);

// A run of the tool that goes on while the test does something else.
class background_run {
public:
    background_run(const std::string& dir, const run_options& options = {});
    ~background_run();
    background_run(const background_run&) = delete;
    background_run& operator=(const background_run&) = delete;
    pid_t pid() const { return pid_; }
    run_result wait();  // once

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
};

// Runs a function in a child process, its standard output fully buffered into a
// capture as the tool's is; the result holds what it wrote and how it ended.
run_result run_in_child(const std::function<void()>& body);

// "%-12s": a name padded to 12 columns, never cut.
std::string col(const std::string& name);

// Expected standard output of a walk over the listing: the given block for each
// named entry, the skipping line for every other one. With stop_after, the walk
// ends after that entry's block.
std::string expected_walk(const test_dir& dir, const std::map<std::string, std::string>& blocks,
                          const std::string& stop_after = "");

// The lines of the tag check up to and including the date text.
std::string check_head(const std::string& name, const std::string& first_line, int day, int month, int year,
                       const std::string& datebuf);
