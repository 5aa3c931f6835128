// The safe replace: a new version of a file is written to a scratch file in the
// scratch directory beside it, given the file's owner, mode and last-write time,
// made durable and renamed over the file in one step, so that the name always
// holds either the whole old file or the whole new one. In the manner of a lock
// file: begin gives a writer stream, commit puts the copy in place, abort removes it.
#pragma once

#include "fsport/file_status.h"
#include "fsport/text_stream.h"

inline constexpr char scratch_dir_name[] = "$$$";

// The step at which a replace failed; errno said why (kept in replace_job::error).
enum class replace_step {
    none,
    symbolic_link,  // the name is a symbolic link: replacing it would put a copy in its place
    create,       // the scratch file could not be created
    write,        // the copy could not be written out, or given its owner and mode
    time,         // the copy could not be given its last-write time
    sync,         // the copy could not be made durable
    put_in_place,   // the copy could not be put in the file's place
    dir_sync,     // the file was replaced, but its directory could not be synced
};

struct replace_job {
    int dir_fd;          // the directory of the file, borrowed
    int scratch_fd;      // the scratch directory, -1 when not open
    text_stream* out;    // the writer stream on the scratch file, null when none
    file_status target;  // the file as the caller opened it
    replace_step failed;
    int error;
    char name[256];
};

// Makes the scratch directory in a directory; 0, or the error of mkdir (EEXIST when
// it is there already).
int replace_make_scratch_dir(int dir_fd);

// Starts the replacement of the file `name` in dir_fd, which the caller opened with
// the status `target`: the writer stream on a fresh scratch file, or null after a
// failure (job->failed and job->error tell which and why; nothing is left behind).
text_stream* replace_begin(replace_job* job, int dir_fd, const char* name, const file_status& target);

// Puts the written copy in the file's place with the given last-write time. 0 when
// done; -1 after a failure, which leaves the file as it was (but for dir_sync, after
// which the file is replaced) and nothing in the scratch directory.
int replace_commit(replace_job* job, long long mtime_seconds);

// Gives up a begun replacement: the scratch file goes, everything is closed.
void replace_abort(replace_job* job);
