// Runs of git for the git module: each with the options that keep a question
// from changing anything, its standard output read as it comes and its standard
// error kept in memory, so that neither can fill up and stop it.
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <vector>

enum { git_message_size = 512 };

// Why git could not answer: its own first line where it said one ("fatal: not a
// git repository ..."), or what stopped it from running.
struct git_error {
    char message[git_message_size];
};

struct git_run {
    pid_t pid = -1;
    int out = -1;  // its standard output
    int err = -1;  // its standard error, a file in memory
};

// Fills the error's message: the format with one string.
void set_error(git_error* error, const char* format, const char* detail);

// Starts git in a directory with the arguments (ended by a null) after the
// options every run has (--no-optional-locks, --literal-pathspecs, no pager);
// input is its standard input, or -1 for none. False with the error filled.
bool start_git(const char* directory, const char* const args[], int input, git_run* run, git_error* error);

// Reads more of git's output: the count, 0 at its end, -1 after a failure.
long read_output(const git_run& run, char* buffer, std::size_t size);

// Waits for git. With ok, a run that went well: 0. Otherwise (or when it exited
// with another status) -1, with the error filled from what git said. A run that
// was stopped on purpose is ok however it ended.
int finish_git(git_run* run, bool ok, git_error* error, int* exit_status = nullptr, bool stopped = false);

// The whole output of a short run; 0, or -1 with the error filled.
int run_git(const char* directory, const char* const args[], std::vector<char>* output, git_error* error,
            int* exit_status = nullptr);
