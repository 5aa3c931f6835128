// The safe replace: a new version of a file is written to a scratch file in the
// scratch directory beside it, given the file's owner, mode, extended attributes
// and last-write time, made durable and renamed over the file in one step, so
// that the name always holds either the whole old file or the whole new one. In
// the manner of a lock file: begin gives a writer stream, commit puts the copy in
// place, abort removes it. Every rule about other programs, other users, signals
// and durability lives here.
#pragma once

#include "fsport/file_status.h"
#include "fsport/text_stream.h"

inline constexpr char scratch_dir_name[] = "$$$";

enum { replace_group_room = 64 };  // the most copies that may be begun and not yet put in place

// Why a replace did not happen; errno said why where the system refused (kept in
// the record's error). The first group are lasting: the file can never be
// replaced as it stands, and another run would fail the same way.
enum class replace_step {
    none,
    symbolic_link,   // the name is a symbolic link: a copy would take the link's place
    hard_links,      // the file has other names, which would keep the old text
    owner,           // the copy cannot be given the file's owner and group
    look,            // the name could not be looked at
    scratch_dir,     // the scratch directory could not be made or opened
    scratch_owner,   // the scratch directory belongs to another user
    locked,          // another run is stamping in this directory
    create,          // the scratch file could not be created
    attributes,      // the file's extended attributes (its ACL) could not be copied
    write,           // the copy could not be written out, or given its mode
    time,            // the copy could not be given its last-write time
    sync,            // the copy could not be made durable
    changed,         // the file, or its copy, changed while being stamped
    put_in_place,    // the copy could not be put in the file's place
    dir_sync,        // the file was replaced, but its directory could not be synced
};

bool replace_step_lasting(replace_step step);

// The scratch directory of one directory, open and locked while files of that
// directory are being replaced.
struct scratch_area {
    int dir_fd;           // the directory, borrowed
    int fd;               // the scratch directory, -1 when not open
    bool made_here;       // this run made it
    bool locked;
    int active;           // scratch files begun and not yet renamed or removed
    replace_step failed;  // why opening it failed
    int error;
};

// Makes the scratch directory, open to its owner alone; 0, or the error of mkdir
// (EEXIST when it is there already).
int replace_make_scratch_dir(int dir_fd);

// A scratch area of dir_fd that is not open yet: replace_begin opens it when a file
// of that directory is first replaced.
void scratch_init(scratch_area* area, int dir_fd);

// Opens the scratch directory of dir_fd, making it when it is missing, and locks it
// against other runs, waiting a bounded time for one that holds it. It must be a
// real directory of this user's; one that others may write to is made private
// first. 0, or -1 with failed and error set.
int scratch_open(scratch_area* area, int dir_fd);

// Unlocks and closes it; when this run made it and it is empty, it goes too.
void scratch_close(scratch_area* area, bool remove_if_made_here);

struct replace_job {
    scratch_area* area;
    int fd;                // the scratch file, while no stream holds it
    text_stream* out;      // the writer stream on the scratch file, null when none
    file_status target;    // the file as the caller opened it
    unsigned long long copy_device, copy_inode;
    replace_step failed;
    int error;
    int links;             // with hard_links: how many names the file has
    char link_target[256]; // with symbolic_link: where it points, when that fits
    int slot;              // in the table the signal handler clears
    bool counted;          // among the area's active jobs
    char name[256];
    // Called the moment the copy has taken the file's place (before the directory
    // sync), with the signals that end the process held until it returns, so that
    // what is said of a stamp never lags behind what is on disk. Set by the caller
    // before replace_begin, or null.
    void (*renamed)(replace_job* job);
    void* owner;
};

// Starts the replacement of the file `name` of the area's directory, which the
// caller opened as `source` with the status `target`: the writer stream on a fresh
// scratch file that already has the file's owner and extended attributes, or null
// after a failure (failed and error tell which and why; nothing is left behind).
text_stream* replace_begin(replace_job* job, scratch_area* area, const char* name, int source,
                           const file_status& target);

// Puts the written copy in the file's place with the given last-write time: the
// mode, the time, the data made durable; the copy and the file checked unchanged;
// the rename and the directory synced. 0 when done; -1 after a failure, which
// leaves the file as it was (but for dir_sync, after which the file is replaced)
// and nothing in the scratch directory.
int replace_commit(replace_job* job, long long mtime_seconds);

// The same in two halves, for a group of copies of one directory whose data are
// made durable together: finish gives the copy its mode and time and hands it to
// the system; replace_commit_group then syncs each, puts each in place that is
// still whole, and syncs the directory once. Each job tells its own result.
int replace_finish(replace_job* job, long long mtime_seconds);
void replace_commit_group(replace_job* jobs[], int count);

// Gives up a begun replacement: the scratch file goes, everything is closed.
void replace_abort(replace_job* job);

// Gives the file `name` of dir_fd, which the caller opened as fd with the status
// target, a new last-write time, leaving its text alone. The name must still be
// that file, and not a symbolic link to it. 0, or -1 with failed set (symbolic_link,
// changed, look or time) and errno.
int replace_set_time(int dir_fd, const char* name, int fd, const file_status& target, long long seconds,
                     replace_step* failed);

// Catches the signals that end a process (interrupt, hang-up, termination, a
// broken pipe), so that a scratch file being written is removed before the
// process ends as the signal would have it. A signal ignored at the start stays
// ignored. A file-size limit makes a write fail instead of ending the process.
void replace_guard_signals();
