// The tag rewrite: writes the new tag line and the rest of the file to a file of the
// same name in the scratch directory, gives it the target's permissions and last-write
// time, and renames it over the target in one step, so the name always holds either
// the whole old file or the whole new one.
#pragma once

#include "fsport/find.h"
#include "fsport/ftime.h"
#include "updater/stamp_job.h"

// The entry's last-write time in the packed form (meaningful for 1980-2107).
packed_ftime pack_entry_time(find_data* entry);

// Returns the exit status of the run: 0 when the file is stamped and has its time
// back, 1 after a reported failure, which leaves the target as it was.
int rewrite_tag(const char* name, find_data* entry, stamp_job* job);
