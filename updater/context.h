// What governs the entries of each operand, worked out once before the walk: the
// kinds (a configuration file's own before the built-in rows) with the marks of
// their old tag lines, the exclude patterns, and with --git the repository and the
// operand's place in it. The judge reads it on any thread.
#pragma once

#include "fsport/git.h"
#include "updater/config.h"
#include "updater/file_kinds.h"
#include "updater/options.h"
#include "updater/tag_check.h"

// The kinds and marks one configuration file brings (or none).
struct kind_set {
    const config_rules* config;  // null: no file
    file_kind kinds[config_kind_room];
    int kind_count;
    comment_marks marks[int{config_kind_room} + int{file_kind_count}];
    int mark_count;
    bool ignore_case;  // -i, or the file's ignore-case
};

struct run_context {
    const kind_set* kinds;
    const git_repo* repo;    // --git: the repository of the operand
    const char* git_prefix;  // the operand's directory from the repository's top: "" or ends in '/'
};

// Reads the configuration files and asks git as the options say; false after a
// reported failure, with nothing touched (exit status 2).
bool contexts_begin(const options& o);
void contexts_end();

// The context of the entries of a directory record.
const run_context& context_of(int directory);

// Whether the entry `name` of the directory record is passed over by an exclude
// pattern (-e, or the configuration file's), or, with --git, ignored by git. For
// a directory, whether it is not to be walked; with --git, a submodule is not
// (it is another repository's, walked when it is named itself).
// The state git gives it goes into *state when that is given and the entry is not
// excluded by a pattern.
bool passed_over(const options& o, int directory, const char* name, bool is_directory, git_state* state = nullptr);

// The state git gives the entry (clean when --git is not given).
git_state git_state_of_entry(const run_context& c, int directory, const char* name, bool is_directory = false);
// The entry's path from the top of its work tree, into `size` bytes: its length, or
// `size` when it does not fit.
std::size_t git_path_of_entry(const run_context& c, int directory, const char* name, char* out, std::size_t size);

// The check rules of an entry of the context.
check_rules check_rules_of(const options& o, const run_context& c);
