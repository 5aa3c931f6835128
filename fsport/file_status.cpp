/*
 * Copies a stat result into the tool's own record, and compares two records to tell whether a file
 * changed between them.
 */
#include "fsport/file_status.h"
#include "fsport/posix_status.h"

file_status status_from(const struct stat& s)
{
    file_status f{};
    f.device = s.st_dev;
    f.inode = s.st_ino;
    // The mask drops the file type bits: 0100644 becomes 0644.
    f.mode = s.st_mode & 07777;
    f.uid = s.st_uid;
    f.gid = s.st_gid;
    f.links = s.st_nlink;
    f.size = s.st_size;
    f.mtime_sec = s.st_mtim.tv_sec;
    f.mtime_nsec = s.st_mtim.tv_nsec;
    f.ctime_sec = s.st_ctim.tv_sec;
    f.ctime_nsec = s.st_ctim.tv_nsec;
    f.atime_sec = s.st_atim.tv_sec;
    f.atime_nsec = s.st_atim.tv_nsec;
    return f;
}

bool same_version(const file_status& a, const file_status& b)
{
    // Mode and owner need no test of their own: changing either moves the ctime.
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime_sec == b.mtime_sec &&
           a.mtime_nsec == b.mtime_nsec && a.ctime_sec == b.ctime_sec && a.ctime_nsec == b.ctime_nsec;
}
