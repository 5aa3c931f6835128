// What the command line names, and the walks over it: a look at an operand, the
// directories the tool opens, and a tree walk (fts) that goes depth first with
// the entries of each directory in listing order and never follows a link.
#pragma once

#include <cstddef>

enum class operand_kind { missing, directory, file };

// What a path is, through a symbolic link; errno is set when it is missing.
operand_kind look_at_operand(const char* path);

// A directory opened to work in (read its entries, make and rename files in it):
// the descriptor, or -1 with errno set.
int open_directory(const char* path);
void close_directory(int fd);

struct tree_walk;  // the state of one tree walk, owned by fsport

enum class tree_event {
    file,         // anything but a directory (a link to one included)
    enter,        // a directory, before its entries: tree_skip passes over them
    leave,        // the same directory, after its entries
    unreadable,   // a directory that could not be listed: error tells why
    end,
};

struct tree_entry {
    tree_event event;
    const char* path;   // from the current directory: the root given, then names
    const char* name;   // the entry's own name
    std::size_t directory_length;  // path[0 .. directory_length) is its directory's path
    int level;          // 0 for the root itself
    int error;
};

// Starts a walk of the tree under root; with one_file_system it stays on the
// root's file system. Null, with errno set, when it cannot start.
tree_walk* tree_open(const char* root, bool one_file_system);
tree_entry tree_next(tree_walk* walk);
void tree_skip(tree_walk* walk);  // after enter: its entries are not visited
void tree_close(tree_walk* walk);
