#include "fsport/confine.h"

#include "fsport/identity_set.h"
#include "fsport/sizes.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Kernel headers older than the kernel may lack the later rights; their values are fixed.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace {

// Everything that changes the file system, as far as each version of Landlock
// knows how to refuse it.
unsigned long long write_rights(int abi)
{
    unsigned long long rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                                LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                                LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                                LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2)
        rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    return rights;
}

// The directory an operand's writes go to, opened to name it in a rule: the operand
// itself when it is a directory, otherwise the directory it is in.
int directory_of(const char* operand)
{
    const int itself = open(operand, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (itself >= 0 || errno != ENOTDIR)
        return itself;  // a missing operand gets no rule
    const char* slash = std::strrchr(operand, '/');
    if (slash == nullptr)
        return open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    char parent[path_size];
    const std::size_t length = slash == operand ? 1 : static_cast<std::size_t>(slash - operand);
    if (length >= sizeof parent) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(parent, operand, length);
    parent[length] = '\0';
    return open(parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

confinement confine_writes_to_operands(const char* const operands[], int count, int* error)
{
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
        *error = errno;
        return confinement::unavailable;
    }
    landlock_ruleset_attr ruleset{};
    ruleset.handled_access_fs = write_rights(static_cast<int>(abi));
    const int rules = static_cast<int>(syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0));
    if (rules < 0) {
        *error = errno;
        return confinement::refused;
    }
    identity_set named;
    bool ready = true;
    static const char* const here[] = {"."};
    if (count == 0) {
        operands = here;
        count = 1;
    }
    for (int i = 0; i < count && ready; ++i) {
        landlock_path_beneath_attr beneath{};
        beneath.allowed_access = ruleset.handled_access_fs;
        beneath.parent_fd = directory_of(operands[i]);
        struct stat status;
        if (beneath.parent_fd < 0)
            continue;
        if (fstat(beneath.parent_fd, &status) == 0 && identity_mark(named, status.st_dev, status.st_ino) == 0) {
            identity_put(&named, status.st_dev, status.st_ino, 1);
            ready = syscall(SYS_landlock_add_rule, rules, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) == 0;
        }
        close(beneath.parent_fd);
    }
    // /dev/null stays writable: the programs the tool runs (git) open it so.
    landlock_path_beneath_attr null{};
    null.allowed_access = ruleset.handled_access_fs & (LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE);
    null.parent_fd = open("/dev/null", O_PATH | O_CLOEXEC);
    if (ready && null.parent_fd >= 0)
        ready = syscall(SYS_landlock_add_rule, rules, LANDLOCK_RULE_PATH_BENEATH, &null, 0) == 0;
    if (null.parent_fd >= 0)
        close(null.parent_fd);
    ready = ready && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_landlock_restrict_self, rules, 0) == 0;
    *error = errno;
    close(rules);
    identity_clear(&named);
    return ready ? confinement::in_force : confinement::refused;
}
