#include "fsport/stamp_look.h"

#include "fsport/fs_traits.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/capability.h>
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
    if (gid == getegid())
        return true;
    gid_t groups[1024];
    const int count = getgroups(1024, groups);
    for (int i = 0; i < count; ++i)
        if (groups[i] == gid)
            return true;
    return false;
}

// A copy made by this run in the directory belongs to the run's user and to its
// group, or to the directory's where that is set-group-ID; fchown without
// CAP_CHOWN gives it only another of the user's groups.
bool owner_can_be_kept(int dir_fd, const file_status& target)
{
    if (may_chown())
        return true;
    if (target.uid != geteuid())
        return false;
    struct stat directory;
    const bool inherited = fstat(dir_fd, &directory) == 0 && (directory.st_mode & S_ISGID) != 0 &&
                           directory.st_gid == target.gid;
    return inherited || among_groups(target.gid);
}

}  // namespace

void look_before_stamp(int dir_fd, const char* name, const file_status& target, stamp_look* look)
{
    look->refused = replace_step::none;
    look->error = 0;
    look->links = 0;
    look->link_target[0] = '\0';
    struct stat named;
    if (fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
        return;  // a failure of the moment, as the stamp would find it
    if (S_ISLNK(named.st_mode)) {
        const ssize_t length = readlinkat(dir_fd, name, look->link_target, sizeof look->link_target - 1);
        look->link_target[length > 0 ? length : 0] = '\0';
        look->refused = replace_step::symbolic_link;
        return;
    }
    if (named.st_nlink > 1) {
        look->links = static_cast<int>(named.st_nlink);
        look->refused = replace_step::hard_links;
        return;
    }
    struct statvfs mount;
    if (fstatvfs(dir_fd, &mount) == 0 && (mount.f_flag & ST_RDONLY) != 0) {
        look->refused = replace_step::create;
        look->error = EROFS;
        return;
    }
    // Owners are judged only where the file system keeps them as they are, and
    // where the run may write the directory at all (elsewhere the stamp fails, for
    // a reason that is not the file's).
    if (!fs_traits_of(dir_fd, named.st_dev).sync_reaches_device || faccessat(dir_fd, ".", W_OK | X_OK, AT_EACCESS) != 0)
        return;
    if (!owner_can_be_kept(dir_fd, target))
        look->refused = replace_step::owner;
}
