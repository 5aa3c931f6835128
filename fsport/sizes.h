// The sizes names and paths are kept in, one constant each, for every room.
#pragma once

#include <climits>

enum {
    name_size = NAME_MAX + 1,  // the name of a directory entry and its terminator
    path_size = PATH_MAX,      // a path the system takes in one piece, terminator included
};
