// Runs of git for the git modules: each with the options that keep a question
// from changing anything and the settings that keep git's answer in the form the
// tool reads, whatever the user's, the system's or the repository's configuration
// says; its standard output read as it comes and its standard error kept in
// memory, so that neither can fill up and stop it.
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

// What every run of git starts with, ended by a null: the program, the options
// that keep it from writing anything or reading a pathspec as a pattern, and a
// "-c NAME=VALUE" for each setting that changes what git prints.
extern const char* const git_fixed_arguments[];

// Whether git is given the environment variable NAME=VALUE (the entry as environ
// holds it): not those that carry settings (GIT_CONFIG_PARAMETERS, GIT_CONFIG_COUNT
// and its GIT_CONFIG_KEY_n and GIT_CONFIG_VALUE_n), nor those that change which
// history git shows or how it reads a pathspec.
bool git_keeps_variable(const char* entry);

// Fills the error's message: the format with one string.
void set_error(git_error* error, const char* format, const char* detail);

// Starts git in a directory with the arguments (ended by a null) after the fixed
// ones; input is its standard input (read from its offset), or -1 for none.
// False with the error filled.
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
