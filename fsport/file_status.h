// What the tool knows of a file from one status call: the version it read (device,
// inode, size, times) and what a replacement must keep (mode, owner, links, the
// last access, which a replacement gives back with the last write).
#pragma once

struct file_status {
    unsigned long long device;
    unsigned long long inode;
    unsigned mode;           // permission, set-id and sticky bits (07777)
    unsigned uid;
    unsigned gid;
    unsigned long long links;
    long long size;
    long long mtime_sec;     // last write, seconds since 1970-01-01 UTC
    long mtime_nsec;
    long long ctime_sec;     // last status change
    long ctime_nsec;
    long long atime_sec;     // last access, as it was when the file was opened
    long atime_nsec;
};

// The same file in the same version: no write and no status change in between.
bool same_version(const file_status& a, const file_status& b);
