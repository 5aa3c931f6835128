// The configuration file .lmstamp: the nearest one above a directory, looked for
// in the directory itself and then upwards to the top of the git work tree it is
// in (a directory that holds .git) or of the file system, and read whole when it
// may be trusted: a file that is neither the user's nor root's, or that others
// may write, is not read, so that one planted in a shared parent decides nothing.
#pragma once

#include "fsport/sizes.h"

#include <cstddef>

inline constexpr char config_file_name[] = ".lmstamp";

enum { config_path_size = path_size, config_text_room = 64 * 1024 };

enum class config_search {
    none,        // there is none
    found,       // read: text holds it
    refused,     // not read: refusal says why
    unreadable,  // it could not be looked at or read: error tells why
};

enum class config_refusal { none, owner, writable, not_regular, too_large };

struct config_file {
    config_search outcome;
    config_refusal refusal;
    int error;
    unsigned owner;
    char path[config_path_size];   // as shown: from the current directory when beneath it, otherwise absolute
    char below[config_path_size];  // the directory searched from, seen from the file's: "" or ending in '/'
    std::size_t length;
    char text[config_text_room];
};

// Looks for the nearest configuration file from a directory on.
config_search config_find(const char* directory, config_file* found);

// Reads the file that --config names, whoever owns it (the user chose it); below
// is the directory's path from the file's own directory, or "" when the
// directory does not lie beneath it.
config_search config_read_named(const char* path, const char* directory, config_file* found);
