// The safe replace: a new version of a file is written to a scratch file in the
// scratch directory beside it, given the file's owner, mode, extended attributes,
// flags and times, made durable and renamed over the file in one step, so that
// the name always holds either the whole old file or the whole new one. Every
// rule about other programs, other users, signals, file systems that answer
// "success" and keep nothing, and durability lives here.
//
// One file goes through these states, in the manner of a lock file:
//
//   (nothing) --replace_hold--> HELD: a read lease on the original, whose status
//       ^                         is still what was judged (where leases can be
//       |                         had; refused while another program has the
//       |                         file open for writing)
//       |                            |  replace_begin
//       |                            v
//       |                        BEGUN: $$$/NAME made, open to its owner alone,
//       |                            |  with the file's owner and attributes and none
//       |                            |  it inherited; the scratch directory locked and
//       |                            |  no more open than its directory; NAME in the
//       |                            |  signal table
//       |                            |  the text written through the stream (and
//       |                            v  summed, where it is to be read back)
//       +<---replace_abort------- WRITTEN
//       |    (from any state         |  replace_finish: mode and flags set, and on
//       |    before RENAMED:         |  a local file system both times; each judged
//       |    the copy removed,       |  by what fstat shows, not by what a call
//       |    the lease given up)     |  returned; where the original may not stay
//       |                            |  open across its landing, the lease checked
//       |                            v  and given up
//       +<---------------------- FINISHED: the job holds the descriptor
//       |                            |  replace_commit_group (on FUSE replace_land_now
//       |                            |  for each copy as it is finished, and
//       |                            |  replace_sync_landed for the group): the data
//       |                            |  durable (one syncfs for a group where that
//       |                            |  reaches the device, else fsync each); on other file
//       |                            |  systems the times now, judged, and fsync
//       |                            |  again; then, the signals that end the
//       |                            |  process held: copy and file checked
//       |                            |  unchanged and the lease unbroken; landed by
//       |                            |  exchanging the two names, or by renameat
//       |                            |  where there is no lease or no exchange
//       |                            v
//       +<---exchanged back------ EXCHANGED: $$$/NAME holds the old version; unless
//       |    (the other program's    |  it is the leased file and the lease still
//       |    version under NAME      |  unbroken, the names are exchanged back (and
//       |    again; should that      |  should that fail, the other version stays in
//       |    fail, kept in $$$)      |  $$$/$$$/ or $$$/, named by the report)
//       |                            v  the lease given up, the old version removed
//       |                        RENAMED: the final name looked at again (statx,
//       |                            |  forced sync, no follow); a time it lost is
//       |                            |  set once more through that name; on FUSE the
//       |                            |  text read back past the page cache and its
//       |                            v  sum compared with what was written
//       +----------------------- DONE: the directory synced once for the group, the
//                                  slot free; the lock goes with the group's last copy
//
// A failure after RENAMED leaves the file stamped and says so (dir_sync,
// time_lost, final_look, text_changed, read_back); any other leaves it as it was
// and nothing behind, but for changed_kept.
//
// What remains open: a program that opened the name before the exchange but
// reaches the lease only after its release writes to the old version (a few
// microseconds); where no lease can be had or names cannot be exchanged (another
// user's file without CAP_LEASE, FUSE, network mounts), the window between the
// last look at the name and the rename.
#pragma once

#include "fsport/file_status.h"
#include "fsport/fs_traits.h"
#include "fsport/signal_table.h"
#include "fsport/sizes.h"
#include "fsport/text_stream.h"

inline constexpr char scratch_dir_name[] = "$$$";

enum { replace_group_room = signal_file_slots };  // the most copies begun and not yet put in place

// Why a replace did not happen; errno said why where the system refused (kept in
// the record's error: ENOSPC or EDQUOT from a write or a sync among them, for a
// retry alone). Those replace_step_lasting names can never be replaced as they
// stand, on this file system: another run would fail the same way.
enum class replace_step {
    none,
    symbolic_link,      // the name is a symbolic link: a copy would take the link's place
    hard_links,         // the file has other names, which would keep the old text
    owner,              // the copy cannot be given the file's owner and group
    mode,               // the copy cannot be given the file's permission bits
    attributes_unseen,  // the file's extended attributes cannot be listed here, and may be there
    flags,              // the copy cannot be given the file's chattr flags
    flags_copy,         // the file's chattr flags could not be read or set
    look,               // the name could not be looked at
    scratch_dir,        // the scratch directory could not be made or opened
    scratch_owner,      // the scratch directory belongs to another user
    scratch_too_open,   // the scratch directory is more open than its directory, and stays so
    locked,             // another run is stamping in this directory
    create,             // the scratch file could not be created
    attributes,         // the file's extended attributes (its ACL) could not be copied
    write,              // the copy could not be written out, or given its mode
    time,               // the copy could not be given its times
    time_not_kept,      // the copy shows another last-write time than it was given (shown_mtime)
    sync,               // the copy could not be made durable
    open_for_writing,   // another program has the file open for writing (no lease granted)
    changed,            // the file, or its copy, changed while being stamped
    changed_kept,       // so, and the other version could not be put back: it is in kept
    put_in_place,       // the copy could not be put in the file's place
    time_lost,          // the file is stamped, but its name shows another time (shown_mtime)
    final_look,         // the file is stamped, but its name could not be looked at again
    text_changed,       // the file is stamped, but read back it shows another text
    read_back,          // the file is stamped, but its text could not be read back
    dir_sync,           // the file was replaced, but its directory could not be synced
};

bool replace_step_lasting(replace_step step);

// Where a file system cannot show extended attributes that it may hold (a FUSE or
// network mount), the files are left alone unless this is set: the user accepts
// that whatever attributes they have are not kept.
void replace_accept_unseen_attributes(bool accept);

// The scratch directory of one directory, open and locked while files of that
// directory are being replaced.
struct scratch_area {
    int dir_fd;           // the directory, borrowed
    int fd;               // the scratch directory, -1 when not open
    bool made_here;       // this run made it
    bool locked;
    int active;           // scratch files begun and not yet renamed or removed
    int signal_slot;      // with made_here: the handler removes it when empty
    fs_traits traits;     // of the file system it is on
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
// real directory, this user's own, or of the user who owns dir_fd too and no more
// open than dir_fd; one of this user's that others may write to, or that is more
// open than dir_fd, is made private first. 0, or -1 with failed and error set.
int scratch_open(scratch_area* area, int dir_fd);

// Unlocks and closes it; when this run made it and it is empty, it goes too.
void scratch_close(scratch_area* area, bool remove_if_made_here);

struct replace_job {
    scratch_area* area;
    int lease_fd;           // the original, leased until its landing; -1 when nothing is held
    int lease_slot;         // in the signal table
    int fd;                 // the scratch file, while no stream holds it
    text_stream* out;       // the writer stream on the scratch file, null when none
    file_status target;     // the file as the caller opened it
    unsigned long long copy_device, copy_inode;
    unsigned copy_mode;     // the copy's permission bits as last seen
    unsigned flags;         // the chattr flags of the file that the copy must have
    long long mtime;        // the last-write time the copy is given
    replace_step failed;
    int error;
    long long shown_mtime;  // with time_not_kept and time_lost: the time shown instead
    int links;              // with hard_links: how many names the file has
    char link_target[name_size];  // with symbolic_link: where it points, when that fits
    int slot;               // in the signal table
    bool counted;           // among the area's active jobs
    bool in_place;          // the copy took the file's place
    bool read_back;         // the text is read back once in place, and compared with its sum
    unsigned text_sum;      // of the bytes written, with read_back
    long long text_size;
    char name[name_size];
    char kept[name_size + 8];  // with changed_kept: where the other version is, from the directory
    // Called the moment the copy has taken the file's place (before the directory
    // sync), with the signals that end the process held until it returns, so that
    // what is said of a stamp never lags behind what is on disk. Set by the caller
    // before replace_begin, or null.
    void (*renamed)(replace_job* job);
    void* owner;
};

// Starts the replacement of the file `name` of the area's directory, which the
// caller opened as `source` (read-only) with the status `target`, before anything
// of it is read for the copy: where the file system grants leases, a read lease
// on it is held from here to the landing, so that a write by another program
// meanwhile is seen. 0, or -1 with failed set (open_for_writing, changed, look)
// and nothing held. The caller's descriptor stays the caller's.
int replace_hold(replace_job* job, scratch_area* area, const char* name, int source, const file_status& target);

// Then: the writer stream on a fresh scratch file that already has the file's
// owner and extended attributes, or null after a failure (failed and error tell
// which and why; nothing is left behind, nothing held).
text_stream* replace_begin(replace_job* job, int source);

// Whether copies of the files of this area (source is one of them, open) must
// land one at a time, each read back once in place: on a FUSE mount, whose
// drivers have been seen to damage files when many copies wait in one directory.
bool replace_one_at_a_time(const scratch_area* area, int source, const file_status& target);

// Puts the written copy in the file's place with the given last-write time (the
// last access is the file's own). 0 when done; -1 after a failure, which leaves
// the file as it was (but for the steps after the rename, after which the file
// is replaced) and nothing in the scratch directory.
int replace_commit(replace_job* job, long long mtime_seconds);

// The same in two halves, for a group of copies of one directory whose data are
// made durable together: finish gives the copy its mode, flags and (where the
// file system is local) times and hands it to the system; replace_commit_group
// then makes each durable, puts each in place that is still whole, and syncs the
// directory once. Each job tells its own result.
int replace_finish(replace_job* job, long long mtime_seconds);
void replace_commit_group(replace_job* jobs[], int count);

// Where copies land one at a time (replace_one_at_a_time), a finished copy is made
// durable and put in place at once, and the directory synced later, once for the
// copies that landed so: each job tells its result (dir_sync the only one the
// second step adds).
void replace_land_now(replace_job* job);
void replace_sync_landed(replace_job* jobs[], int count);

// Gives up a held or begun replacement: the scratch file goes, the lease is given
// up, everything is closed.
void replace_abort(replace_job* job);

// Gives the file `name` of dir_fd, which the caller opened as fd with the status
// target, a new last-write time, leaving its text and last access alone, and reads
// it back. The name must still be that file, and not a symbolic link to it. 0, or
// -1 with failed set (symbolic_link, changed, look, time, or time_not_kept with
// the time the file shows in *shown) and errno.
int replace_set_time(int dir_fd, const char* name, int fd, const file_status& target, long long seconds,
                     replace_step* failed, long long* shown = nullptr);

// Catches the signals that end a process, so that the scratch files being written
// (and the scratch directories this run made, when empty) are removed before the
// process ends as the signal would have it.
void replace_guard_signals();
