#include "fsport/fs_traits.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

const long long nanosecond = 1, second = 1000000000LL;

// By the magic number statfs gives. Local file systems sync to their device (or
// to memory, which is all they have); every other one is synced file by file.
struct known_type {
    unsigned long magic;
    fs_traits traits;
};
const known_type known_types[] = {
    {0xEF53, {true, false, nanosecond, true, true, false}},          // ext2, ext3, ext4
    {0x58465342, {true, false, nanosecond, true, true, false}},      // xfs
    {0x9123683E, {true, false, nanosecond, true, true, false}},      // btrfs
    {0x01021994, {true, false, nanosecond, true, true, false}},      // tmpfs
    {0x858458F6, {true, false, nanosecond, true, true, false}},      // ramfs
    {0xF2F52010, {true, false, nanosecond, true, true, false}},      // f2fs
    {0x3153464A, {true, false, nanosecond, true, true, false}},      // jfs
    {0x52654973, {true, false, nanosecond, true, true, false}},      // reiserfs
    {0xCA451A4E, {true, false, nanosecond, true, true, false}},      // bcachefs
    {0x3434, {true, false, nanosecond, true, true, false}},          // nilfs2
    {0x2FC12FC1, {true, false, nanosecond, true, true, false}},      // zfs
    {0x794C7630, {true, false, nanosecond, true, true, false}},      // overlayfs: its syncfs syncs the upper layer
    {0x4D44, {false, true, 2 * second, true, true, false}},          // vfat, msdos
    {0x2011BAB0, {false, true, 10000000LL, true, true, false}},      // exfat
    {0x5346544E, {false, false, 100, true, true, false}},            // ntfs (the old driver)
    {0x7366746E, {false, false, 100, true, true, false}},            // ntfs3
    // A lease on a network mount is the server's to grant (NFS answers EAGAIN
    // without a delegation), and an open file replaced there is kept under
    // another name until closed: neither is used.
    {0x6969, {false, false, second, false, false, false}},           // nfs: the server's disk may keep whole seconds
    {0xFF534D42, {false, false, 2 * second, false, false, false}},   // cifs: the server's disk may be FAT
    {0xFE534D42, {false, false, 2 * second, false, false, false}},   // smb2
};
const unsigned long fuse_magic = 0x65735546;
const fs_traits careful = {false, false, second, false, false, false};

// FUSE mounts by the type the mount table gives them. A FUSE driver of a block
// device is the only one who could enforce an ACL there, and one that lists none
// has none; which driver it is the table does not say, so times are judged to
// FAT's step. Leases are the kernel's own there, and see the writers that go
// through the mount; a file replaced while open is kept under another name
// (.fuse_hidden...) until closed, so the original is closed before its landing.
struct fuse_type {
    const char* name;
    fs_traits traits;
};
const fuse_type fuse_types[] = {
    {"fuseblk", {false, true, 2 * second, true, false, true}},
    {"fuse.fusefat", {false, true, 2 * second, true, false, true}},
    {"fuse.sshfs", {false, false, second, true, false, true}},
};
const fs_traits other_fuse = {false, false, second, true, false, true};

// Reads the mount table a block at a time, line by line.
char table_block[16384];
char mount_type[64];

// The type field of one line of /proc/self/mountinfo when its device is `wanted`
// ("MAJOR:MINOR"): the field after the lone "-".
bool type_of_line(const char* line, const char* wanted, char* type, std::size_t size)
{
    const char* field = line;
    for (int skip = 0; skip < 2; ++skip) {  // the mount's number and its parent's
        field = std::strchr(field, ' ');
        if (field == nullptr)
            return false;
        ++field;
    }
    const std::size_t wanted_length = std::strlen(wanted);
    if (std::strncmp(field, wanted, wanted_length) != 0 || field[wanted_length] != ' ')
        return false;
    const char* separator = std::strstr(field, " - ");
    if (separator == nullptr)
        return false;
    const char* start = separator + 3;
    const std::size_t length = std::strcspn(start, " ");
    if (length == 0 || length >= size)
        return false;
    std::memcpy(type, start, length);
    type[length] = '\0';
    return true;
}

const char* fuse_mount_type(unsigned long long device)
{
    mount_type[0] = '\0';
    char wanted[48];
    std::snprintf(wanted, sizeof wanted, "%u:%u", major(device), minor(device));
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return mount_type;
    std::size_t held = 0;
    bool found = false;
    while (!found) {
        const ssize_t got = read(fd, table_block + held, sizeof table_block - 1 - held);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        held += static_cast<std::size_t>(got);
        table_block[held] = '\0';
        char* line = table_block;
        for (char* end; !found && (end = std::strchr(line, '\n')) != nullptr; line = end + 1) {
            *end = '\0';
            found = type_of_line(line, wanted, mount_type, sizeof mount_type);
        }
        // A partial line is kept for the next block; one longer than the block is dropped.
        held = static_cast<std::size_t>(table_block + held - line);
        if (held == sizeof table_block - 1)
            held = 0;
        std::memmove(table_block, line, held);
    }
    close(fd);
    if (!found)
        mount_type[0] = '\0';
    return mount_type;
}

fs_traits traits_of_type(unsigned long magic, unsigned long long device)
{
    for (const known_type& known : known_types)
        if (known.magic == magic)
            return known.traits;
    if (magic != fuse_magic)
        return careful;
    const char* type = fuse_mount_type(device);
    for (const fuse_type& known : fuse_types)
        if (std::strcmp(known.name, type) == 0)
            return known.traits;
    return other_fuse;
}

// The last answer, by device and type: a FUSE mount's is not read from the mount
// table again for each of its files.
struct remembered {
    bool valid;
    unsigned long long device;
    unsigned long magic;
    fs_traits traits;
};
remembered last;

}  // namespace

fs_traits fs_traits_of(int fd, unsigned long long device)
{
    struct statfs about;
    if (fstatfs(fd, &about) != 0)
        return careful;
    const unsigned long magic = static_cast<unsigned long>(about.f_type) & 0xFFFFFFFFUL;
    if (!last.valid || last.device != device || last.magic != magic) {
        last.traits = traits_of_type(magic, device);
        last.device = device;
        last.magic = magic;
        last.valid = true;
    }
    return last.traits;
}
