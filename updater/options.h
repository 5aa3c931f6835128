// The command line, parsed once into one plain record; nothing else reads argv.
#pragma once

enum class run_mode {
    classic,        // no arguments at all: the tool's first contract
    stamp,          // stamp the first file that needs it, or every one with --all
    check,          // change nothing; say what needs a stamp
    restore_times,  // give files the time their tag says
};

enum class verbosity { concise, verbose, quiet, null };  // null: paths ended by NUL

enum { exclude_room = 256 };

struct options {
    run_mode mode = run_mode::classic;
    bool all = false;
    bool check = false;  // with restore_times: say what would be set, set nothing
    bool recursive = false;
    bool one_file_system = false;
    bool ignore_case = false;
    bool keep_line_ends = false;
    bool any_date = false;
    bool diff = false;            // with check: show each change as a unified diff on standard output
    bool git = false;             // dates as the git repository of each file knows them
    const char* config_file = nullptr;  // --config: the one configuration file to read
    bool no_config = false;       // --no-config: read none
    bool no_attributes = false;  // where attributes cannot be seen, stamp without them
    verbosity output = verbosity::concise;
    const char* excludes[exclude_room] = {};  // patterns, in argv
    int exclude_count = 0;
    const char* const* operands = nullptr;  // paths, in argv
    int operand_count = 0;
};

enum class parse_result {
    run,        // go on with the options
    done,       // help or version was printed: exit 0
    bad_usage,  // reported on standard error: exit 2, nothing touched
};

// argv is reordered (operands after options) and its first element replaced by
// the tool's name, so that the messages of getopt read "lmstamp: ...".
parse_result parse_options(int argc, char** argv, options* result);
