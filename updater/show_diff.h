// --diff: the change a stamp would make, as a unified diff on standard output,
// with the file itself untouched. The new text is made by the rewrite's own code
// into an anonymous stream, which touches no file system, and compared with the old.
#pragma once

#include "fsport/readahead.h"
#include "updater/failures.h"
#include "updater/tag_check.h"

// 0, or -1 with why filled; the entry's probe holds the file open.
int show_diff(readahead_entry* e, const check_result& c, bool keep_line_ends, failure* why);
