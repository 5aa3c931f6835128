// The reporter's lines about no entry of the walk: the command line, the
// configuration files, git, the confinement, and standard output that could not
// be written. Each is composed here, names quoted where they must be, and goes
// out through support/report.
#pragma once

// "lmstamp: MESSAGE" where one is given, then the pointer to --help.
void report_usage(const char* message);
// What getopt found wrong: "lmstamp: BEFORE'OPTION'AFTER", each possibility after
// it in quotes, then the pointer to --help.
void report_bad_option(const char* before, const char* option, const char* after,
                       const char* const possibilities[] = nullptr, int possibility_count = 0);

// "lmstamp: PATH:LINE: FAULT", a line of a configuration file that cannot be read.
void report_config_fault(const char* path, int line, const char* fault);
// "lmstamp: PATH: WHAT", a configuration file that stops the run.
void report_config(const char* path, const char* what);
void report_config_error(const char* path, int error);
// A file that may not be trusted: not read, and the run stops; the line says how to
// read it all the same (when it is a regular file, which --config reads), or none.
void report_config_refused(const char* path, const char* why, bool regular);
// A file in a directory that may not be trusted: passed over, and the search goes on.
void report_config_passed_over(const char* path, const char* why, bool regular);

// "lmstamp: DIRECTORY: MESSAGE", git's words for a directory.
void report_git_failure(const char* directory, const char* message);

// "lmstamp: WHAT 'OPERAND'", an operand the run refuses before it reads anything.
void report_operand_refused(const char* what, const char* operand);

// "lmstamp: TEXT", of the run as a whole.
void report_run_failure(const char* text);
void report_unconfined(const char* reason);
void report_write_error(int error);
