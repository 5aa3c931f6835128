#include "updater/tag_rewrite.h"

#include "fsport/text_stream.h"
#include "fsport/utc_time.h"
#include "support/report.h"
#include "updater/progress.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

text_stream reader;  // the old text, one file at a time

enum { scratch_path_size = 2 * shown_path_size };

// The scratch file of a file, as reports and progress lines name it.
void scratch_path(char* path, const char* where, const char* name)
{
    std::snprintf(path, scratch_path_size, "%s%s/%s", where, scratch_dir_name, name);
}

// A last-write time as a report shows it: the date as a tag writes it, and the time of day.
void format_shown_time(char* text, int size, long long seconds)
{
    const utc_fields f = utc_from_seconds(seconds);
    char date[date_text_size];
    format_date(date, sizeof date, f.year, f.month, f.day);
    std::snprintf(text, static_cast<std::size_t>(size), "%s %02d:%02d:%02d", date, f.hour, f.minute, f.second);
}

// The report of a replace that did not happen, in the words of the step that
// stopped it.
rewrite_result report(const replace_job& job, const char* where, const char* name, const char* scratch)
{
    char shown[date_text_size + 16];
    format_shown_time(shown, sizeof shown, job.shown_mtime);
    errno = job.error;
    switch (job.failed) {
    case replace_step::symbolic_link:
        if (job.link_target[0] != '\0' && std::strchr(job.link_target, '/') == nullptr)
            std::fprintf(stderr, "Unable to replace %s%s: it is a symbolic link; stamp %s%s instead\n", where, name,
                         where, job.link_target);
        else
            std::fprintf(stderr, "Unable to replace %s%s: it is a symbolic link\n", where, name);
        break;
    case replace_step::hard_links:
        std::fprintf(stderr, "Unable to replace %s%s: it has %d names\n", where, name, job.links);
        break;
    case replace_step::owner:
        std::fprintf(stderr, "Unable to replace %s%s: its owner cannot be kept\n", where, name);
        break;
    case replace_step::mode:
        std::fprintf(stderr, "Unable to replace %s%s: its mode cannot be kept on this file system\n", where, name);
        break;
    case replace_step::attributes_unseen:
        std::fprintf(stderr,
                     "Unable to replace %s%s: its extended attributes cannot be seen on this file system "
                     "(--no-attributes stamps it without them)\n",
                     where, name);
        break;
    case replace_step::flags:
        std::fprintf(stderr, "Unable to replace %s%s: its file flags cannot be kept on this file system\n", where,
                     name);
        break;
    case replace_step::flags_copy:
        print_error(stderr, "Unable to copy the file flags of %s%s", where, name);
        break;
    case replace_step::scratch_too_open:
        std::fprintf(stderr, "Unable to use %s%s: it is more open than its directory\n", where, scratch_dir_name);
        break;
    case replace_step::time_not_kept:
        std::fprintf(stderr, "Unable to set the time of %s: this file system did not keep it (it shows %s)\n", scratch,
                     shown);
        break;
    case replace_step::time_lost:
        std::fprintf(stderr, "%s%s is stamped, but this file system did not keep its time (it shows %s)\n", where,
                     name, shown);
        break;
    case replace_step::final_look:
        print_error(stderr, "%s%s is stamped, but its time could not be checked", where, name);
        return rewrite_result::stamped_unsafe;
    case replace_step::scratch_owner:
        std::fprintf(stderr, "Unable to use %s%s: it belongs to another user\n", where, scratch_dir_name);
        break;
    case replace_step::locked:
        std::fprintf(stderr, "Unable to lock %s%s: another run is stamping here\n", where, scratch_dir_name);
        break;
    case replace_step::changed:
        std::fprintf(stderr, "Unable to replace %s%s: it changed while being stamped\n", where, name);
        break;
    case replace_step::scratch_dir:
    case replace_step::create:
        print_error(stderr, "Unable to open temporary file %s", scratch);
        break;
    case replace_step::attributes:
        print_error(stderr, "Unable to copy the extended attributes of %s%s", where, name);
        break;
    case replace_step::write:
    case replace_step::sync:
        print_error(stderr, "Unable to write temporary file %s", scratch);
        break;
    case replace_step::time:
        print_error(stderr, "Unable to set the time of %s", scratch);
        break;
    case replace_step::dir_sync:
        print_error(stderr, "%s%s is stamped, but the directory could not be synced", where, name);
        return rewrite_result::stamped_unsafe;
    case replace_step::none:
    case replace_step::look:
    case replace_step::put_in_place:
        print_error(stderr, "Unable to replace %s%s", where, name);
        break;
    }
    return replace_step_lasting(job.failed) ? rewrite_result::lasting : rewrite_result::failed;
}

rewrite_result read_failure(const char* where, const char* name, file_probe* input)
{
    print_error(stderr, "Unable to read %s%s", where, name);
    probe_close(input);
    return rewrite_result::failed;
}

// The new beginning of the file: the mark where there was one, then the tag line
// with its line ends, CR LF unless the file's own first line ends in a bare LF and
// its line ends are kept.
int write_tag(text_stream* in, text_stream* out, const check_result& found, bool keep_line_ends)
{
    if (found.mark && ts_write_bytes(out, byte_order_mark, sizeof byte_order_mark - 1) != 0)
        return -1;
    const std::size_t length = static_cast<std::size_t>(found.tag_length);
    if (!keep_line_ends)
        return ts_write(out, found.tag_line, length);
    const long long text_start = found.mark ? static_cast<long long>(sizeof byte_order_mark - 1) : 0;
    const long long resume = ts_tell(in);
    const int line_end = ts_line_end_at(in, text_start);
    if (line_end < 0 || ts_seek(in, resume) != 0)
        return -1;
    return line_end == 1 ? ts_write_bytes(out, found.tag_line, length) : ts_write(out, found.tag_line, length);
}

}  // namespace

rewrite_result rewrite_tag(scratch_area* area, const char* where, const char* name, file_probe* input,
                           const check_result& found, bool keep_line_ends, waiting_stamp* later)
{
    text_stream* in = &reader;
    ts_attach_reader(in, input->fd, input->bytes, static_cast<std::size_t>(input->length));
    const long long pos = found.copy_from;
    progress_number("pos=", pos);

    // One blank line where the copy starts is dropped, so tags do not pile up
    // empty lines; anything else is copied.
    char line[first_line_size];
    const bool at_pos = ts_seek(in, pos) == 0;
    const long next = at_pos ? ts_gets(in, line, first_line_size) : 0;
    const bool blank = next == 1 && line[0] == '\n';
    if (!at_pos || ts_error(in) || (!blank && ts_seek(in, pos) != 0))
        return read_failure(where, name, input);

    char scratch[scratch_path_size];
    scratch_path(scratch, where, name);
    progress_line("Temporary file name=", scratch);

    replace_job own_job;
    replace_job& job = later != nullptr ? later->job : own_job;
    text_stream* out = replace_begin(&job, area, name, input->fd, found.status);
    if (out == nullptr) {
        probe_close(input);
        return report(job, where, name, scratch);
    }
    char shown[shown_path_size];
    std::snprintf(shown, sizeof shown, "%s%s", where, name);
    progress_column(shown, " > Saving date tag\n");

    if (write_tag(in, out, found, keep_line_ends) != 0 ||
        (keep_line_ends ? ts_copy_verbatim(in, out) : ts_copy_rest(in, out)) != 0) {
        const bool read_failed = ts_error(in);
        if (!read_failed) {  // kept with the job, for a retry of a copy that found no room
            job.failed = replace_step::write;
            job.error = errno;
        }
        if (read_failed)
            print_error(stderr, "Unable to read %s%s", where, name);
        else
            print_error(stderr, "Unable to write temporary file %s", scratch);
        replace_abort(&job);
        probe_close(input);
        return rewrite_result::failed;
    }
    probe_close(input);
    // The former last-write time, to two seconds, as the packed DOS form keeps it.
    const long long mtime = floor_to_even_seconds(found.status.mtime_sec);
    if (later == nullptr)
        return replace_commit(&job, mtime) == 0 ? rewrite_result::stamped : report(job, where, name, scratch);
    if (replace_finish(&job, mtime) != 0)
        return report(job, where, name, scratch);
    later->name_at = std::snprintf(later->shown, sizeof later->shown, "%s", where);
    std::snprintf(later->shown + later->name_at, sizeof later->shown - static_cast<std::size_t>(later->name_at), "%s",
                  name);
    std::snprintf(later->date_text, sizeof later->date_text, "%s", found.date_text);
    later->size = found.status.size;
    return rewrite_result::waiting;
}

void rewrite_commit_group(waiting_stamp* group[], int count, rewrite_result results[])
{
    replace_job* jobs[replace_group_room];
    for (int i = 0; i < count; ++i)
        jobs[i] = &group[i]->job;
    replace_commit_group(jobs, count);
    for (int i = 0; i < count; ++i) {
        const waiting_stamp* w = group[i];
        results[i] = rewrite_result::stamped;
        if (w->job.failed == replace_step::none)
            continue;
        char where[shown_path_size];
        std::snprintf(where, sizeof where, "%.*s", w->name_at, w->shown);
        char scratch[scratch_path_size];
        scratch_path(scratch, where, w->shown + w->name_at);
        results[i] = report(w->job, where, w->shown + w->name_at, scratch);
    }
}
