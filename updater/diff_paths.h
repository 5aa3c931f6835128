// --diff: the path each header names, for patch -p1 in the current directory: the
// operand's own path below it (see operand_below_here), then the entry's path
// below the operand. An operand that leads outside the current directory, or
// whose ".." follows a symbolic link, is refused before anything is read.
#pragma once

#include "updater/options.h"

// False after a reported refusal (exit status 2).
bool diff_paths_begin(const options& o);
void diff_paths_end();

// The header path of the entry `name` of a directory record, valid until the next call.
const char* diff_path_of(int directory, const char* name);
