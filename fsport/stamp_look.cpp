#include "fsport/stamp_look.h"

#include "fsport/fs_traits.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Whether the process may give a file away (CAP_CHOWN in its effective set).
bool may_chown()
{
    static int known = -1;
    if (known < 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        known = syscall(SYS_capget, &header, data) == 0 && (data[0].effective & (1U << CAP_CHOWN)) != 0 ? 1 : 0;
    }
    return known == 1;
}

bool among_groups(unsigned gid)
{
    static gid_t groups[1024];
    static int count = -1;
    if (count < 0)
        count = getgroups(1024, groups);
    if (gid == getegid())
        return true;
    for (int i = 0; i < count; ++i)
        if (groups[i] == gid)
            return true;
    return false;
}

// A copy made by this run belongs to the run's user and to its group, or to the
// directory's where that is set-group-ID; fchown without CAP_CHOWN gives it only
// another of the user's groups.
bool owner_can_be_kept(const stamp_look_directory& d, const file_status& target)
{
    if (may_chown())
        return true;
    return target.uid == geteuid() && ((d.set_group && d.group == target.gid) || among_groups(target.gid));
}

// Flags that forbid replacing a name: on the file, or on the directory that holds it.
bool unchangeable(int fd)
{
    int flags = 0;
    return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

// The scratch directory as the stamp would open it: a real directory of the user's,
// or of the directory's owner and no more open than the directory.
void look_at_scratch(int dir_fd, const struct stat& parent, stamp_look_directory* d)
{
    const int fd = openat(dir_fd, scratch_dir_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            d->scratch = replace_step::scratch_dir;
            d->scratch_error = errno;
        }
        return;
    }
    struct stat mine;
    if (fstat(fd, &mine) == 0) {
        const bool own = mine.st_uid == geteuid();
        const bool more_open = (mine.st_mode & 077 & ~(parent.st_mode & 077)) != 0;
        if (!own && (mine.st_uid != parent.st_uid || more_open))
            d->scratch = replace_step::scratch_owner;
        d->scratch_there = d->scratch == replace_step::none;
    }
    close(fd);
}

}  // namespace

void look_at_directory(int dir_fd, unsigned long long device, stamp_look_directory* d)
{
    d->fd = dir_fd;
    struct statvfs mount;
    d->read_only = fstatvfs(dir_fd, &mount) == 0 && (mount.f_flag & ST_RDONLY) != 0;
    d->writable = faccessat(dir_fd, ".", W_OK | X_OK, AT_EACCESS) == 0;
    d->unchangeable = unchangeable(dir_fd);
    struct stat status;
    const bool looked = fstat(dir_fd, &status) == 0;
    d->scratch_there = false;
    d->scratch = replace_step::none;
    d->scratch_error = 0;
    if (looked)
        look_at_scratch(dir_fd, status, d);
    // Owners are judged only where the file system keeps them as they are, and
    // where a copy can be made at all, in the directory or in its scratch directory
    // (elsewhere the stamp fails for a reason that is not the file's).
    d->owners_judged = looked && fs_traits_of(dir_fd, device).sync_reaches_device && (d->writable || d->scratch_there);
    d->set_group = d->owners_judged && (status.st_mode & S_ISGID) != 0;
    d->group = d->owners_judged ? status.st_gid : 0;
}

namespace {

// Whether the file `name` may be replaced, by its flags.
bool file_unchangeable(int dir_fd, const char* name)
{
    const int fd = openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;  // a failure of the moment, as the stamp would find it
    const bool fixed = unchangeable(fd);
    close(fd);
    return fixed;
}

void refuse(stamp_look* look, replace_step step, int error)
{
    look->refused = step;
    look->error = error;
}

}  // namespace

void look_before_stamp(const stamp_look_directory& d, const char* name, entry_type type, const file_status& target,
                       stamp_look* look)
{
    look->refused = replace_step::none;
    look->error = 0;
    look->links = 0;
    look->link_target[0] = '\0';
    unsigned long long links = target.links;
    if (type != entry_type::regular) {
        struct stat named;
        if (fstatat(d.fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
            return;  // a failure of the moment, as the stamp would find it
        if (S_ISLNK(named.st_mode)) {
            const ssize_t length = readlinkat(d.fd, name, look->link_target, sizeof look->link_target - 1);
            look->link_target[length > 0 ? length : 0] = '\0';
            look->refused = replace_step::symbolic_link;
            return;
        }
        links = named.st_nlink;
    }
    // In the order the stamp meets them: the name, the scratch directory, the copy,
    // the rename.
    if (links > 1) {
        look->links = static_cast<int>(links);
        look->refused = replace_step::hard_links;
    } else if (d.read_only) {
        refuse(look, replace_step::create, EROFS);
    } else if (d.scratch != replace_step::none) {
        refuse(look, d.scratch, d.scratch_error);
    } else if (!d.scratch_there && !d.writable) {
        refuse(look, replace_step::scratch_dir, EACCES);  // it cannot be made
    } else if (d.owners_judged && !owner_can_be_kept(d, target)) {
        look->refused = replace_step::owner;
    } else if (d.unchangeable || file_unchangeable(d.fd, name)) {
        refuse(look, replace_step::put_in_place, EPERM);
    } else if (!d.writable) {
        refuse(look, replace_step::put_in_place, EACCES);
    }
}
