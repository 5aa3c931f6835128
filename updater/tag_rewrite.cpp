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

// The report of a replace that did not happen, in the words of the step that
// stopped it.
rewrite_result report(const replace_job& job, const char* where, const char* name, const char* scratch)
{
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

// The mark of each encoding that has one to keep.
const char* mark_bytes(const text_form& form)
{
    switch (form.encoding) {
    case text_encoding::utf16le:
        return "\xFF\xFE";
    case text_encoding::utf16be:
        return "\xFE\xFF";
    case text_encoding::bytes:
    case text_encoding::utf32:
        break;
    }
    return "\xEF\xBB\xBF";
}

// How the new tag lines end: CR LF, or with keep_line_ends as the file's first
// line does (CR LF too when it has no line end).
int tag_line_end(text_stream* in, const check_result& found, bool keep_line_ends, line_end* end)
{
    *end = line_end::crlf;
    if (!keep_line_ends)
        return 0;
    line_end first = found.first_end;
    if (first == line_end::unknown) {
        const long long resume = ts_tell(in);
        if (ts_line_end_at(in, found.form.mark_length, found.form, &first) != 0 || ts_seek(in, resume) != 0)
            return -1;
    }
    if (first == line_end::lf || first == line_end::cr)
        *end = first;
    return 0;
}

// The new beginning of the file: the mark where there was one, then the tag line
// in the file's encoding, each newline made the line end asked for.
int write_tag(text_stream* out, const check_result& found, line_end end)
{
    const text_form& form = found.form;
    if (form.mark_length > 0 && ts_write_bytes(out, mark_bytes(form), static_cast<std::size_t>(form.mark_length)) != 0)
        return -1;
    unsigned char bytes[tag_line_size * 4];
    std::size_t length = 0;
    const std::size_t unit = static_cast<std::size_t>(form.unit);
    for (int i = 0; i < found.tag_length; ++i) {
        const unsigned char c = static_cast<unsigned char>(found.tag_line[i]);
        if (c == '\n' && end != line_end::lf) {
            put_text_unit(form, '\r', bytes + length);
            length += unit;
        }
        if (c != '\n' || end != line_end::cr) {
            put_text_unit(form, c, bytes + length);
            length += unit;
        }
    }
    return ts_write_bytes(out, reinterpret_cast<const char*>(bytes), length);
}

// The bytes of an empty line at offset, which the copy leaves out: a LF, a CR LF,
// or a lone CR in a file whose lines end so; 0 for none, -1 after a failed read.
long blank_line_at(text_stream* in, long long offset, const check_result& found)
{
    unsigned char next[4];
    const long unit = found.form.unit;
    const long got = ts_peek(in, offset, next, static_cast<std::size_t>(2 * unit));
    if (got < unit)
        return got < 0 ? -1 : 0;
    const unsigned first = text_unit(found.form, next);
    if (first == '\n')
        return unit;
    if (first != '\r')
        return 0;
    if (got == 2 * unit && text_unit(found.form, next + unit) == '\n')
        return 2 * unit;
    return found.first_end == line_end::cr ? unit : 0;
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
    const long blank = blank_line_at(in, pos, found);
    line_end end;
    if (blank < 0 || ts_seek(in, pos + blank) != 0 || tag_line_end(in, found, keep_line_ends, &end) != 0)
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

    // UTF-16 text is copied as it is: a CR byte would break its units.
    const bool verbatim = keep_line_ends || found.form.unit > 1;
    if (write_tag(out, found, end) != 0 || (verbatim ? ts_copy_verbatim(in, out) : ts_copy_rest(in, out)) != 0) {
        const bool read_failed = ts_error(in);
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
