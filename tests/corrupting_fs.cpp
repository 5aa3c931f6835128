// A FUSE file system for the tests that passes every call through to a backing
// directory, but damages a file whose name begins with ALLOC the moment it is
// renamed out of a directory named "$$$": its first 32 bytes become a FAT
// directory entry, the size and times unchanged, as a driver that lost track of
// its clusters would leave it. The call itself answers success, and the kernel's
// cached pages (with -o kernel_cache) still hold the text written.
// Usage: corrupting_fs BACKING MOUNTPOINT [FUSE OPTIONS]
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

int backing = -1;  // the backing directory

// A path of the mount as a path below the backing directory ("." for the top).
std::string below(const char* path)
{
    return path[1] == '\0' ? std::string(".") : std::string(path + 1);
}

int result(int done)
{
    return done < 0 ? -errno : 0;
}

const char fat_entry[32] = {'A', 'L', 'L', 'O', 'C', ' ', ' ', ' ', 'A', 'S', 'M', 0x20, 0, 0, 0x21, 0x5C,
                            0x65, 0x24, 0x65, 0x24, 0, 0, 0x21, 0x5C, 0x65, 0x24, 0x02, 0, 0x10, 0x27, 0, 0};

void damage(const std::string& path)
{
    const int fd = openat(backing, path.c_str(), O_WRONLY | O_NOFOLLOW);
    if (fd < 0)
        return;
    struct stat s;
    if (fstat(fd, &s) == 0) {
        const size_t length = s.st_size < 32 ? static_cast<size_t>(s.st_size) : 32;
        if (pwrite(fd, fat_entry, length, 0) < 0)
            std::perror("corrupting_fs: pwrite");
        const timespec keep[2] = {s.st_atim, s.st_mtim};  // the times as they were
        futimens(fd, keep);
    }
    close(fd);
}

int do_getattr(const char* path, struct stat* s, fuse_file_info*)
{
    return result(fstatat(backing, below(path).c_str(), s, AT_SYMLINK_NOFOLLOW));
}

int do_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    const int fd = openat(backing, below(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -errno;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return -errno;
    }
    while (const dirent* entry = readdir(dir))
        fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    closedir(dir);
    return 0;
}

int do_open(const char* path, fuse_file_info* fi)
{
    const int fd = openat(backing, below(path).c_str(), fi->flags & ~(O_DIRECT | O_NOFOLLOW));
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int do_create(const char* path, mode_t mode, fuse_file_info* fi)
{
    const int fd = openat(backing, below(path).c_str(), fi->flags | O_CREAT, mode);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int do_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi)
{
    const ssize_t got = pread(static_cast<int>(fi->fh), buffer, size, offset);
    return got < 0 ? -errno : static_cast<int>(got);
}

int do_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi)
{
    const ssize_t put = pwrite(static_cast<int>(fi->fh), buffer, size, offset);
    return put < 0 ? -errno : static_cast<int>(put);
}

int do_release(const char*, fuse_file_info* fi)
{
    close(static_cast<int>(fi->fh));
    return 0;
}

int do_fsync(const char*, int, fuse_file_info* fi)
{
    return result(fsync(static_cast<int>(fi->fh)));
}

int do_rename(const char* from, const char* to, unsigned int flags)
{
    if (flags != 0)
        return -EINVAL;  // as most drivers: no exchange
    if (renameat(backing, below(from).c_str(), backing, below(to).c_str()) != 0)
        return -errno;
    const std::string source(from), target(to);
    if (source.find("/$$$/") != std::string::npos && target.find("/ALLOC", target.rfind('/')) != std::string::npos)
        damage(below(to));
    return 0;
}

int do_unlink(const char* path)
{
    return result(unlinkat(backing, below(path).c_str(), 0));
}

int do_mkdir(const char* path, mode_t mode)
{
    return result(mkdirat(backing, below(path).c_str(), mode));
}

int do_rmdir(const char* path)
{
    return result(unlinkat(backing, below(path).c_str(), AT_REMOVEDIR));
}

int do_chmod(const char* path, mode_t mode, fuse_file_info* fi)
{
    if (fi != nullptr)
        return result(fchmod(static_cast<int>(fi->fh), mode));
    return result(fchmodat(backing, below(path).c_str(), mode, 0));
}

int do_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi)
{
    if (fi != nullptr)
        return result(fchown(static_cast<int>(fi->fh), uid, gid));
    return result(fchownat(backing, below(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int do_utimens(const char* path, const timespec times[2], fuse_file_info* fi)
{
    if (fi != nullptr)
        return result(futimens(static_cast<int>(fi->fh), times));
    return result(utimensat(backing, below(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int do_truncate(const char* path, off_t size, fuse_file_info* fi)
{
    if (fi != nullptr)
        return result(ftruncate(static_cast<int>(fi->fh), size));
    const int fd = openat(backing, below(path).c_str(), O_WRONLY);
    if (fd < 0)
        return -errno;
    const int done = ftruncate(fd, size);
    close(fd);
    return result(done);
}

int do_statfs(const char*, struct statvfs* about)
{
    return result(fstatvfs(backing, about));
}

// No extended attributes: none listed, none to be had.
int do_listxattr(const char*, char*, size_t)
{
    return 0;
}

int do_getxattr(const char*, const char*, char*, size_t)
{
    return -ENODATA;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: corrupting_fs BACKING MOUNTPOINT [FUSE OPTIONS]\n");
        return 2;
    }
    backing = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (backing < 0) {
        std::perror(argv[1]);
        return 2;
    }
    fuse_operations ops{};
    ops.getattr = do_getattr;
    ops.readdir = do_readdir;
    ops.open = do_open;
    ops.create = do_create;
    ops.read = do_read;
    ops.write = do_write;
    ops.release = do_release;
    ops.fsync = do_fsync;
    ops.rename = do_rename;
    ops.unlink = do_unlink;
    ops.mkdir = do_mkdir;
    ops.rmdir = do_rmdir;
    ops.chmod = do_chmod;
    ops.chown = do_chown;
    ops.utimens = do_utimens;
    ops.truncate = do_truncate;
    ops.statfs = do_statfs;
    ops.listxattr = do_listxattr;
    ops.getxattr = do_getxattr;
    // The mount point and the options after it, run in the foreground, one thread.
    char* fuse_argv[32];
    int fuse_argc = 0;
    fuse_argv[fuse_argc++] = argv[0];
    for (int i = 2; i < argc && fuse_argc < 29; ++i)
        fuse_argv[fuse_argc++] = argv[i];
    fuse_argv[fuse_argc++] = const_cast<char*>("-f");
    fuse_argv[fuse_argc++] = const_cast<char*>("-s");
    fuse_argv[fuse_argc] = nullptr;
    return fuse_main(fuse_argc, fuse_argv, &ops, nullptr);
}
