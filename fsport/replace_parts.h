// Inside the replace room only: what its scratch directories, its copies and its
// times share.
#pragma once

#include "fsport/replace.h"

#include <sys/stat.h>

inline bool same_inode(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the lock of an open scratch directory again, as long as it is still the
// scratch directory of its directory and may be used, or opens it afresh.
int scratch_relock(scratch_area* area);

// A copy of the area is renamed or removed: the lock goes with the last one.
void scratch_job_ended(scratch_area* area);

int fail(replace_job* job, replace_step step);  // failed and error set; -1

// A job made ready for the file `name` of the area's directory, nothing held yet.
void reset_job(replace_job* job, scratch_area* area, const char* name, const file_status& target);

// The name must still be the file that was read, and no symbolic link to it: the
// step that forbids going on, or none. What the name is, is left in named.
replace_step look_at_name(int dir_fd, const char* name, const file_status& target, struct stat* named);

// The copy's owner (from its status as created, which is brought up to date), its
// attributes and flags before anything is written, and once it is written its
// mode and flags: each 0, or -1 with the job's failed set.
int keep_owner(replace_job* job, struct stat* copy);
int keep_attributes_and_flags(replace_job* job, int source);
int keep_mode(replace_job* job, int fd);
int keep_job_flags(replace_job* job, int fd);

// The file's times given through fd: its last access and the job's last write,
// judged by what fstat shows to the step the file system keeps. 0, or -1 with
// the job's failed set (time, time_not_kept).
int time_copy(replace_job* job, int fd, const fs_traits& traits);

// The name `name` of dir_fd, looked at afresh (a FUSE or network mount is asked
// again, not its cache) once the file is in place and its time durable, must be
// the job's file and show its last write; where it is the file but the time was
// lost, the times are set once more through a descriptor of the name. A stamp
// that did not stick ends in time_lost (final_look when the name could not be
// looked at); a time set alone in time_not_kept (time, changed).
void check_final_name(replace_job* job, int dir_fd, const char* name, const fs_traits& traits, bool stamped);

// The lease on the original (replace_land.cpp): still held and never broken, that
// is no program opened the file to write or truncate it since; given up.
bool lease_unbroken(const replace_job& job);
void release_lease(replace_job* job);

// Puts the copy, checked unchanged a moment before and with the signals that end
// the process held, in the file's place: by exchanging the two names where the
// lease is held there, or by a rename. 0, the old version gone and the lease
// given up; -1 with failed set, the file as it was (with changed_kept, the other
// version is where job->kept says, out of the signal table's reach).
int land_copy(replace_job* job);

// The text now under the file's name, read past the page cache and compared with
// what was written: text_changed or read_back set where it is not the same.
void read_back_copy(replace_job* job);
