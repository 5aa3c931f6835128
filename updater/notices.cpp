/*
 * Composes the tool's one-line diagnostics for faults that belong to no file of the walk. A report
 * builds a local report_line from left to right, prefix first, then names through line_add_name
 * and the tool's own words through line_add, and line_write sends it out whole. No state passes
 * from one report to the next, and nothing here ends the run: the caller decides what follows.
 */
#include "updater/notices.h"

#include "support/report.h"

namespace {

void start(report_line* line)
{
    line_add(line, "lmstamp: ");
}

void try_help()
{
    report_line line;
    line_add(&line, "Try 'lmstamp --help' for more information.");
    line_write(&line);
}

// A path named in a line: as it is, unless it could forge one or reach the terminal.
void path_then(report_line* line, const char* path, const char* after)
{
    // The false leaves an ordinary path bare, where operands and options pass true and stand in
    // quotes.
    line_add_name(line, path, false);
    line_add(line, after);
}

}  // namespace

// With a null message, just the pointer to --help is written.
void report_usage(const char* message)
{
    if (message != nullptr) {
        report_line line;
        start(&line);
        line_add(&line, message);
        line_write(&line);
    }
    try_help();
}

// An ambiguous --no comes out as: lmstamp: option '--no' is ambiguous; possibilities:
// '--no-attributes' '--no-config'. The array is read only up to the count, so a null pointer is
// fine with a count of 0.
void report_bad_option(const char* before, const char* option, const char* after, const char* const possibilities[],
                       int possibility_count)
{
    report_line line;
    start(&line);
    line_add(&line, before);
    line_add_name(&line, option, true);
    line_add(&line, after);
    for (int i = 0; i < possibility_count; ++i) {
        line_add(&line, " ");
        line_add_name(&line, possibilities[i], true);
    }
    line_write(&line);
    try_help();
}

void report_config_fault(const char* path, int number, const char* fault)
{
    report_line line;
    start(&line);
    path_then(&line, path, ":");
    line_add_number(&line, number);
    line_add(&line, ": ");
    line_add(&line, fault);
    line_write(&line);
}

void report_config(const char* path, const char* what)
{
    report_line line;
    start(&line);
    path_then(&line, path, ": ");
    line_add(&line, what);
    line_write(&line);
}

void report_config_error(const char* path, int error)
{
    report_line line;
    start(&line);
    path_then(&line, path, ": ");
    line_add_reason(&line, error);
    line_write(&line);
}

void report_operand_refused(const char* what, const char* operand)
{
    report_line line;
    start(&line);
    line_add(&line, what);
    line_add_name(&line, operand, true);
    line_write(&line);
}

// For a regular file the path appears twice, the second time as the value to give to --config; for
// anything else that advice is left out and --no-config alone is offered.
void report_config_refused(const char* path, const char* why, bool regular)
{
    report_line line;
    start(&line);
    path_then(&line, path, ": not read, as ");
    line_add(&line, why);
    if (regular) {
        line_add(&line, "; --config=");
        path_then(&line, path, " reads it all the same, --no-config reads none");
    } else {
        line_add(&line, "; --no-config reads none");
    }
    line_write(&line);
}

void report_config_passed_over(const char* path, const char* why, bool regular)
{
    report_line line;
    start(&line);
    path_then(&line, path, ": passed over, as ");
    line_add(&line, why);
    if (regular) {
        line_add(&line, "; --config=");
        path_then(&line, path, " reads it");
    }
    line_write(&line);
}

void report_git_failure(const char* directory, const char* message)
{
    report_line line;
    start(&line);
    path_then(&line, directory, ": ");
    // These words come from git and not from the tool, so they take line_add_said where the other
    // reports use line_add.
    line_add_said(&line, message);
    line_write(&line);
}

void report_run_failure(const char* text)
{
    report_line line;
    start(&line);
    line_add(&line, text);
    line_write(&line);
}

void report_unconfined(const char* reason)
{
    report_line line;
    start(&line);
    line_add(&line, "writes are not confined to the operands: ");
    line_add(&line, reason);
    line_write(&line);
}

void report_write_error(int error)
{
    report_line line;
    start(&line);
    line_add(&line, "write error: ");
    line_add_reason(&line, error);
    line_write(&line);
}
