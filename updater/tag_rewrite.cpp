#include "updater/tag_rewrite.h"

#include "fsport/text_stream.h"
#include "fsport/utc_time.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

text_stream reader;  // the old text, one file at a time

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

rewrite_result rewrite_tag(scratch_area* area, entry_ref e, file_probe* input, const check_result& found,
                           bool keep_line_ends, bool later, replace_job* job, failure* why)
{
    text_stream* in = &reader;
    ts_attach_reader(in, input->fd, input->bytes, static_cast<std::size_t>(input->length));
    const long long pos = found.copy_from;
    report_position(pos);

    // One blank line where the copy starts is dropped, so tags do not pile up
    // empty lines; anything else is copied.
    char line[first_line_size];
    const bool at_pos = ts_seek(in, pos) == 0;
    const long next = at_pos ? ts_gets(in, line, first_line_size) : 0;
    const bool blank = next == 1 && line[0] == '\n';
    if (!at_pos || ts_error(in) || (!blank && ts_seek(in, pos) != 0)) {
        *why = {failure_kind::cannot_read, errno, 0, nullptr};
        probe_close(input);
        return rewrite_result::failed;
    }
    report_scratch_name(e);

    text_stream* out = replace_begin(job, area, e.name, input->fd, found.status);
    if (out == nullptr) {
        probe_close(input);
        *why = failure_of_replace(*job);
        return rewrite_result::failed;
    }
    report_saving(e);

    if (write_tag(in, out, found, keep_line_ends) != 0 ||
        (keep_line_ends ? ts_copy_verbatim(in, out) : ts_copy_rest(in, out)) != 0) {
        *why = {ts_error(in) ? failure_kind::cannot_read : failure_kind::write, errno, 0, nullptr};
        replace_abort(job);
        probe_close(input);
        return rewrite_result::failed;
    }
    probe_close(input);
    // The former last-write time, to two seconds, as the packed DOS form keeps it.
    const long long mtime = floor_to_even_seconds(found.status.mtime_sec);
    const int done = later ? replace_finish(job, mtime) : replace_commit(job, mtime);
    if (done != 0) {
        *why = failure_of_replace(*job);
        return rewrite_result::failed;
    }
    return later ? rewrite_result::waiting : rewrite_result::stamped;
}
