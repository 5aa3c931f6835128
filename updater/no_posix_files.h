// Put in front of every source under updater/ by the build: the system's file
// services are declared, then their names are poisoned, so that a call of any of
// them from here fails to build. updater/ says what to write; how it lands on
// disk is fsport's business.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <utime.h>
#include <unistd.h>

#pragma GCC poison open openat open64 creat fopen freopen opendir fdopendir
#pragma GCC poison stat lstat fstat fstatat statx stat64 lstat64 fstat64
#pragma GCC poison mkdir mkdirat rmdir rename renameat renameat2 remove unlink unlinkat link linkat symlink
#pragma GCC poison fsync fdatasync syncfs sync_file_range ftruncate truncate
#pragma GCC poison chown fchown lchown fchownat chmod fchmod fchmodat futimens utimensat utimes futimes utime
#pragma GCC poison setxattr fsetxattr lsetxattr getxattr fgetxattr lgetxattr listxattr flistxattr llistxattr
#pragma GCC poison flock lockf
