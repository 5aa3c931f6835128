/*
 * Walks a directory through a stream held in the caller's record: a start function opens it and
 * loads the first entry, find_next overwrites that with the following one, and find_close ends the
 * walk. The last-write time is looked up by name, relative to the open stream, when first asked
 * for, and stays in the record until the next entry replaces it. The calendar and MS-DOS accessors
 * all derive from that one count of seconds.
 */
#include "fsport/find.h"

#include "fsport/utc_time.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

utc_fields entry_fields(find_data* record)
{
    return utc_from_seconds(ff_seconds(record));
}

}  // namespace

int find_first(const char* pattern, int /*attributes: every entry is returned*/, find_data* record)
{
    record->handle = nullptr;
    record->error = 0;
    if (std::strcmp(pattern, "*.*") != 0 && std::strcmp(pattern, "*") != 0) {
        record->error = EINVAL;
        return 1;
    }
    return find_first_in(AT_FDCWD, record);
}

int find_first_in(int dir_fd, find_data* record)
{
    record->handle = nullptr;
    record->error = 0;
    // Opening "." anew gives the walk a descriptor and read position of its own, so closedir
    // leaves the caller's dir_fd open.
    const int listed = dir_fd == AT_FDCWD ? open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                          : openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed >= 0)
        record->handle = fdopendir(listed);
    if (record->handle == nullptr) {
        // Taken before close, which may change errno.
        record->error = errno;
        if (listed >= 0)
            close(listed);
        return 1;
    }
    // An empty or failed listing leaves no stream open; record->error keeps what find_next stored.
    if (find_next(record) != 0) {
        closedir(record->handle);
        record->handle = nullptr;
        return 1;
    }
    return 0;
}

int find_next(find_data* record)
{
    // readdir returns null both at the end and on failure but sets errno only on failure, so it
    // must be cleared first.
    errno = 0;
    const dirent* entry = readdir(record->handle);
    if (entry == nullptr) {
        record->error = errno;
        return 1;
    }
    // d_name holds at most 255 bytes and its terminator, so it always fits.
    const std::size_t length = strnlen(entry->d_name, find_name_size - 1);
    std::memcpy(record->entry.name, entry->d_name, length);
    record->entry.name[length] = '\0';
    record->entry.time_loaded = false;
    record->entry.mtime = 0;
    return 0;
}

int find_close(find_data* record)
{
    if (record->handle == nullptr)
        return 0;
    const int closed = closedir(record->handle) == 0;
    record->handle = nullptr;
    return closed;
}

int ff_stat(find_data* record)
{
    struct stat status;
    // Through a symbolic link: the date is that of the text that is read.
    if (fstatat(dirfd(record->handle), record->entry.name, &status, 0) != 0)
        return -1;
    record->entry.mtime = status.st_mtim.tv_sec;
    record->entry.time_loaded = true;
    return 0;
}

long long ff_seconds(find_data* record)
{
    if (!record->entry.time_loaded && ff_stat(record) != 0)
        record->entry.time_loaded = true;  // unreadable: keep 1970-01-01 and do not retry
    return record->entry.mtime;
}

unsigned short ff_yr(find_data* record) { return static_cast<unsigned short>(entry_fields(record).year); }
unsigned short ff_mo(find_data* record) { return static_cast<unsigned short>(entry_fields(record).month); }
unsigned short ff_day(find_data* record) { return static_cast<unsigned short>(entry_fields(record).day); }
unsigned short ff_hr(find_data* record) { return static_cast<unsigned short>(entry_fields(record).hour); }
unsigned short ff_min(find_data* record) { return static_cast<unsigned short>(entry_fields(record).minute); }
unsigned short ff_tsec(find_data* record) { return static_cast<unsigned short>(entry_fields(record).second / 2); }

unsigned short ff_dosdate(find_data* record)
{
    const utc_fields f = entry_fields(record);
    if (f.year < 1980 || f.year > 2107)
        return 0;
    // Seven bits of year, four of month, five of day: 2024-03-15 gives 44 << 9 | 3 << 5 | 15 =
    // 0x586F.
    return static_cast<unsigned short>((f.year - 1980) << 9 | f.month << 5 | f.day);
}

unsigned short ff_dostime(find_data* record)
{
    const utc_fields f = entry_fields(record);
    // Five bits of hour, six of minute, five of halved seconds: 13:45:30 gives 13 << 11 | 45 << 5
    // | 15 = 0x6DAF.
    return static_cast<unsigned short>(f.hour << 11 | f.minute << 5 | f.second / 2);
}
