// The configuration file .lmstamp: the nearest one above a directory, looked for
// in the directory itself and then upwards to the top of the git work tree it is
// in (a directory that holds .git) or of the file system, and read whole when it
// may be trusted. One in a directory that others may write, or that is neither the
// user's nor root's, is passed over (anyone could have put it there) and the
// search goes on upwards; one that is neither the user's nor root's, or that
// others may write, in a directory of the user's, is refused. Nothing is said
// here: the outcome tells the caller what to report.
#pragma once

#include "fsport/sizes.h"

#include <cstddef>

inline constexpr char config_file_name[] = ".lmstamp";

enum { config_path_size = path_size, config_text_room = 64 * 1024 };

enum class config_search {
    none,         // there is none
    found,        // read: text holds it
    refused,      // not read: refusal says why
    unreadable,   // it could not be looked at or read: error tells why
    passed_over,  // in a directory that may not be trusted, not read (refusal says why): config_find_on goes on
};

enum class config_refusal { none, owner, writable, not_regular, too_large, directory_owner, directory_writable };

struct config_file {
    config_search outcome;
    config_refusal refusal;
    int error;
    unsigned owner;
    unsigned long long device, inode;  // of the entry refused or passed over
    bool regular;                      // that entry is, or leads to, a regular file (--config reads it)
    char path[config_path_size];   // as shown: from the current directory when beneath it, otherwise absolute
    char below[config_path_size];  // the directory searched from, seen from the file's: "" or ending in '/'
    std::size_t length;
    char text[config_text_room];
    // Where a search stands: the directory in hand, held open while it is passed over.
    int directory_fd;
    char real[path_size];
    std::size_t real_length;
};

// Looks for the nearest configuration file from a directory on. After passed_over,
// config_find_on goes on from the directory above (until it gives anything else,
// the search holds a descriptor).
config_search config_find(const char* directory, config_file* found);
config_search config_find_on(config_file* found);

// Reads the file that --config names, whoever owns it (the user chose it); below
// is the directory's path from the file's own directory, or "" when the
// directory does not lie beneath it.
config_search config_read_named(const char* path, const char* directory, config_file* found);
