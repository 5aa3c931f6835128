#include "fsport/attributes.h"

#include <cerrno>
#include <cstring>
#include <linux/fs.h>
#include <linux/limits.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>

namespace {

// Names and values of the original and of the copy: the largest the system allows.
char original_names[XATTR_LIST_MAX];
char copy_names[XATTR_LIST_MAX];
char original_value[XATTR_SIZE_MAX];
char copy_value[XATTR_SIZE_MAX];

// Attributes that only a privileged process may set (SELinux labels, trusted
// data) are copied where permitted, and the copy may keep the label it was given;
// any other that cannot be copied, the ACL among them, stops the replace, so that
// no one's access is lost or widened.
bool privileged(const char* name)
{
    return std::strncmp(name, "security.", 9) == 0 || std::strncmp(name, "trusted.", 8) == 0;
}

bool not_permitted(int error)
{
    return error == EPERM || error == ENOTSUP || error == EACCES;
}

bool listed(const char* names, ssize_t length, const char* name)
{
    for (const char* n = names; n < names + length; n += std::strlen(n) + 1)
        if (std::strcmp(n, name) == 0)
            return true;
    return false;
}

// The copy's own attributes that the original lacks go. 0, 1 when one stays that
// is not the copy's to remove, or -1.
int remove_others(int to, ssize_t copy_length, ssize_t original_length)
{
    int stayed = 0;
    for (const char* name = copy_names; name < copy_names + copy_length; name += std::strlen(name) + 1) {
        if (listed(original_names, original_length, name) || fremovexattr(to, name) == 0 || errno == ENODATA)
            continue;
        if (!privileged(name) || !not_permitted(errno))
            return -1;
        stayed = 1;
    }
    return stayed;
}

// Each of the original's, set on the copy and read back.
attributes_outcome copy_each(int from, int to, ssize_t original_length)
{
    for (const char* name = original_names; name < original_names + original_length; name += std::strlen(name) + 1) {
        const ssize_t size = fgetxattr(from, name, original_value, sizeof original_value);
        if (size < 0) {
            if (errno == ENODATA)
                continue;  // removed since it was listed
            return attributes_outcome::failed;
        }
        if (fsetxattr(to, name, original_value, static_cast<size_t>(size), 0) != 0) {
            if (privileged(name) && not_permitted(errno))
                continue;
            return attributes_outcome::failed;
        }
        const ssize_t back = fgetxattr(to, name, copy_value, sizeof copy_value);
        if (back < 0 && errno != ENODATA)
            return attributes_outcome::failed;
        if (back != size || std::memcmp(copy_value, original_value, static_cast<size_t>(size)) != 0) {
            errno = 0;
            return attributes_outcome::refused;
        }
    }
    return attributes_outcome::kept;
}

const unsigned owner_flags = FS_NOATIME_FL | FS_NODUMP_FL | FS_SYNC_FL | FS_NOTAIL_FL | FS_UNRM_FL;
const unsigned first_write_flags = FS_NOCOW_FL;  // taken only by an empty file

// The answers of a file system that has no inode flags.
bool no_flags_here(int error)
{
    return error == ENOTTY || error == ENOTSUP || error == EINVAL || error == ENOSYS;
}

int get_flags(int fd, unsigned* flags)
{
    int value = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &value) != 0)
        return -1;
    *flags = static_cast<unsigned>(value);
    return 0;
}

}  // namespace

attributes_outcome keep_attributes(int from, int to, bool absent_here, bool accept_unseen, bool* changed)
{
    *changed = false;
    const ssize_t original_length = flistxattr(from, original_names, sizeof original_names);
    if (original_length < 0) {
        if (errno != ENOTSUP)
            return attributes_outcome::failed;
        return absent_here || accept_unseen ? attributes_outcome::kept : attributes_outcome::unseen;
    }
    const ssize_t copy_length = flistxattr(to, copy_names, sizeof copy_names);
    if (copy_length < 0)
        return errno == ENOTSUP && original_length == 0 ? attributes_outcome::kept : attributes_outcome::failed;
    *changed = copy_length > 0 || original_length > 0;
    const int stayed = remove_others(to, copy_length, original_length);
    if (stayed < 0)
        return attributes_outcome::failed;
    const attributes_outcome copied = copy_each(from, to, original_length);
    if (copied != attributes_outcome::kept || copy_length == 0 || stayed > 0)
        return copied;
    // What was removed must be gone.
    const ssize_t now = flistxattr(to, copy_names, sizeof copy_names);
    if (now < 0)
        return attributes_outcome::failed;
    for (const char* name = copy_names; name < copy_names + now; name += std::strlen(name) + 1)
        if (!listed(original_names, original_length, name) && !privileged(name)) {
            errno = 0;
            return attributes_outcome::refused;
        }
    return attributes_outcome::kept;
}

int wanted_flags(int from, unsigned* wanted)
{
    unsigned flags = 0;
    if (get_flags(from, &flags) != 0) {
        if (!no_flags_here(errno))
            return -1;
        flags = 0;
    }
    *wanted = flags & (owner_flags | first_write_flags);
    return 0;
}

void prepare_flags(int to, unsigned wanted)
{
    unsigned flags = 0;
    if ((wanted & first_write_flags) == 0 || get_flags(to, &flags) != 0 || (flags & first_write_flags) == wanted)
        return;
    int value = static_cast<int>(flags | (wanted & first_write_flags));
    ioctl(to, FS_IOC_SETFLAGS, &value);  // judged with the others
}

attributes_outcome keep_flags(int to, unsigned wanted)
{
    unsigned flags = 0;
    if (get_flags(to, &flags) != 0) {
        if (!no_flags_here(errno))
            return attributes_outcome::failed;
        errno = 0;
        return wanted == 0 ? attributes_outcome::kept : attributes_outcome::refused;
    }
    // A C the copy inherited is left: no one can set or clear it on a file with data.
    const unsigned judged = owner_flags | (wanted & first_write_flags);
    if ((flags & judged) == wanted)
        return attributes_outcome::kept;
    int value = static_cast<int>((flags & ~judged) | wanted);
    if (ioctl(to, FS_IOC_SETFLAGS, &value) != 0 && !no_flags_here(errno) && !not_permitted(errno))
        return attributes_outcome::failed;
    if (get_flags(to, &flags) != 0)
        return attributes_outcome::failed;
    errno = 0;
    return (flags & judged) == wanted ? attributes_outcome::kept : attributes_outcome::refused;
}
