// One run of the tool over the current directory: creates the scratch directory,
// walks every entry, checks each recognised file and stamps at most one.
#pragma once

// Returns the exit status: 0 at the normal end, 1 after a failure that stops the run.
int run_updater();
