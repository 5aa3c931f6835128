// --diff: the change a stamp would make, as a unified diff on standard output,
// with the file itself untouched. The new text is made by the rewrite's own code
// into an anonymous stream, which touches no file system, and compared with the old.
#pragma once

#include "fsport/readahead.h"
#include "updater/failures.h"
#include "updater/tag_check.h"

enum class diff_shown {
    shown,          // written, or nothing to show
    file_failed,    // the file's text, or the new one, could not be read or made: why says
    output_failed,  // standard output could not be written: the run ends
};

// The entry's probe holds the file open.
diff_shown show_diff(readahead_entry* e, const check_result& c, bool keep_line_ends, failure* why);
