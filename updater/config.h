// The settings of a configuration file (.lmstamp, or the file --config names),
// one a line, '#' for comments:
//   kind PATTERN "OPENER" ["CLOSER"] [single]   a kind of one's own, tried before the built-in rows
//   exclude PATTERN                             as -e, a pattern with a '/' from the file's directory
//   ignore-case                                 as -i
// parsed into one plain record. Bad lines are reported as "lmstamp: PATH:LINE: what is wrong".
#pragma once

#include "fsport/config_file.h"

#include <cstddef>

enum {
    config_kind_room = 64,
    config_exclude_room = 256,
    config_pattern_size = 64 + 1,
    config_marker_size = 16 + 1,
    config_format_size = 2 * (config_marker_size - 1) + 4 + 2 + 1,
};

struct config_kind {
    char pattern[config_pattern_size];
    char opener[config_marker_size];
    char closer[config_marker_size];
    bool single;                      // no empty line after the tag line, as *.NDX
    char format[config_format_size];  // as a built-in kind's: opener "%s%s" closer, then the line ends
};

struct config_rules {
    bool present;                  // a file was read
    char path[config_path_size];   // as shown
    char below[config_path_size];  // the directory searched from, seen from the file's: "" or ending in '/'
    config_kind kinds[config_kind_room];
    int kind_count;
    char excludes[config_exclude_room][config_pattern_size];
    int exclude_count;
    bool ignore_case;
};

// Parses a configuration file's text, reporting every bad line; true when there was none.
bool config_parse(const char* path, const char* text, std::size_t length, config_rules* rules);

enum class config_load_result {
    none,     // no file: rules hold nothing
    loaded,
    refused,  // a file that may not be trusted, reported: the run stops before anything is touched (status 2)
    failed,   // reported: the run stops before anything is touched (status 2)
};

// A run's loads begin: each file passed over is said once in them.
void config_loads_begin();

// The configuration for a directory: the file named (with --config), or else
// the nearest .lmstamp from the directory upwards; one in a directory that may
// not be trusted is passed over, said once a run, and the search goes on.
config_load_result config_load(const char* directory, const char* named, config_rules* rules);

// The kind of one's own for a name; null when none of them matches.
const config_kind* config_classify(const config_rules& rules, const char* name, bool ignore_case);

// Whether the file's excludes pass over an entry, by its path below the
// directory searched from (a pattern with a '/' is matched from the file's own
// directory).
bool config_excludes(const config_rules& rules, const char* path, bool directory);

// As config_excludes, for a directory searched from whose place, seen from the
// file's directory, is `below` ("" or ending in '/') rather than the rules' own.
bool config_excludes_from(const config_rules& rules, const char* below, const char* path, bool directory);
