#include "updater/tag_rewrite.h"

#include "fsport/utc_time.h"
#include "support/report.h"
#include "updater/progress.h"
#include "updater/file_kinds.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum { scratch_path_size = sizeof temp_dir + find_name_size };  // "$$$/", 255 bytes, NUL

// Gives the new file the target's owner, group and permission bits. Where they
// cannot be given, bits that would let the new owner's group or others in where the
// target's did not are dropped, so the copy is never open to more users.
int keep_owner_and_mode(int fd, const struct stat& target)
{
    struct stat mine;
    if (fstat(fd, &mine) != 0)
        return -1;
    mode_t mode = target.st_mode & 07777;
    if ((mine.st_uid != target.st_uid || mine.st_gid != target.st_gid) &&
        fchown(fd, target.st_uid, target.st_gid) != 0) {
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        if (mine.st_gid != target.st_gid && fchown(fd, static_cast<uid_t>(-1), target.st_gid) != 0)
            mode &= ~static_cast<mode_t>(S_IRWXG);
    }
    return fchmod(fd, mode);
}

// The former last-write time, to two seconds. The packed form holds 1980-2107;
// other times are set as they were, so that tag date and file date agree.
int restore_time(int fd, find_data* entry, const stamp_job* job)
{
    if (packed_ftime_holds(ff_yr(entry)))
        return set_file_ftime(fd, &job->packed);
    return set_file_mtime(fd, floor_to_even_seconds(ff_seconds(entry)));
}

// Ends a rewrite that failed: the partial copy goes, the target stays as it was.
int abandon(stamp_job* job, int scratch_dir, const char* name, text_stream* out)
{
    if (out != nullptr && out->fd >= 0)
        close(out->fd);
    if (out != nullptr)
        unlinkat(scratch_dir, name, 0);
    if (scratch_dir >= 0)
        close(scratch_dir);
    ts_close(&job->input);
    return 1;
}

}  // namespace

packed_ftime pack_entry_time(find_data* entry)
{
    return pack_ftime(ff_yr(entry), ff_mo(entry), ff_day(entry), ff_hr(entry), ff_min(entry),
                      ff_tsec(entry) * 2);
}

int rewrite_tag(const char* name, find_data* entry, stamp_job* job)
{
    text_stream* in = &job->input;
    const long long pos = ts_tell(in);
    std::printf("pos=%ld\n", static_cast<long>(pos));

    // One blank line where the copy starts is dropped, so tags do not pile up
    // empty lines; anything else is copied.
    const long next = ts_gets(in, job->line, first_line_size);
    const bool blank = next == 1 && job->line[0] == '\n';
    if (ts_error(in) || (!blank && ts_seek(in, pos) != 0)) {
        print_error(stderr, "Unable to read %s", name);
        return abandon(job, -1, name, nullptr);
    }

    char scratch[scratch_path_size];
    std::snprintf(scratch, sizeof scratch, "%s/%s", temp_dir, name);
    progress_line("Temporary file name=", scratch);

    const struct stat& target = job->status;
    // Renaming over a symbolic link would put a copy in the link's place and leave
    // the file it points to unstamped.
    struct stat link;
    if (lstat(name, &link) == 0 && S_ISLNK(link.st_mode)) {
        errno = ELOOP;
        print_error(stderr, "Unable to replace %s", name);
        return abandon(job, -1, name, nullptr);
    }

    // The scratch directory is used only when it is a real directory here, never
    // through a link that could lead out of the current one. A stale scratch file
    // goes first, so the new one is created afresh, open to its owner alone.
    const int scratch_dir = open(temp_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int fd = -1;
    if (scratch_dir >= 0 && (unlinkat(scratch_dir, name, 0) == 0 || errno == ENOENT))
        fd = openat(scratch_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    target.st_mode & 0600);
    if (fd < 0) {
        print_error(stderr, "Unable to open temporary file %s", scratch);
        return abandon(job, scratch_dir, name, nullptr);
    }
    progress_column(name, " > Saving date tag\n");

    static text_stream out;
    ts_attach_writer(&out, fd);
    if (ts_write(&out, job->tag_line, static_cast<std::size_t>(job->tag_length)) != 0 ||
        ts_copy_rest(in, &out) != 0 || ts_flush(&out) != 0 || keep_owner_and_mode(fd, target) != 0) {
        print_error(stderr, ts_error(in) ? "Unable to read %s" : "Unable to write temporary file %s",
                    ts_error(in) ? name : scratch);
        return abandon(job, scratch_dir, name, &out);
    }
    if (restore_time(fd, entry, job) != 0) {
        print_error(stderr, "Unable to set the time of %s", scratch);
        return abandon(job, scratch_dir, name, &out);
    }
    if (fsync(fd) != 0 || ts_close(&out) != 0) {
        print_error(stderr, "Unable to write temporary file %s", scratch);
        return abandon(job, scratch_dir, name, &out);
    }
    ts_close(in);

    // One atomic step: the name holds the old file until it holds the new one.
    if (renameat(scratch_dir, name, AT_FDCWD, name) != 0) {
        print_error(stderr, "Unable to replace %s", name);
        unlinkat(scratch_dir, name, 0);
        close(scratch_dir);
        return 1;
    }
    close(scratch_dir);
    const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here < 0 || fsync(here) != 0) {
        print_error(stderr, "Unable to replace %s", name);
        if (here >= 0)
            close(here);
        return 1;
    }
    close(here);
    return 0;
}
