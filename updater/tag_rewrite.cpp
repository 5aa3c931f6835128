#include "updater/tag_rewrite.h"

#include "fsport/text_stream.h"
#include "fsport/utc_time.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

text_stream reader;  // the old text, one file at a time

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
// line does (CR LF too when it has no line end). After a #! line, as it ends: a
// LF when it has none, for a script must still run.
int tag_line_end(text_stream* in, const check_result& found, bool keep_line_ends, line_end* end)
{
    *end = line_end::crlf;
    if (found.shebang_length > 0) {
        *end = found.shebang_end == line_end::crlf || found.shebang_end == line_end::cr ? found.shebang_end
                                                                                        : line_end::lf;
        return 0;
    }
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

// The new beginning of the file: the mark where there was one, or the #! line
// (given a line end where it had none), then the tag line in the file's encoding,
// each newline made the line end asked for.
int write_tag(text_stream* out, const check_result& found, const unsigned char* first_bytes, line_end end)
{
    const text_form& form = found.form;
    if (form.mark_length > 0 && ts_write_bytes(out, mark_bytes(form), static_cast<std::size_t>(form.mark_length)) != 0)
        return -1;
    if (found.shebang_length > 0) {
        const char* line = reinterpret_cast<const char*>(first_bytes + found.shebang_at);
        if (ts_write_bytes(out, line, static_cast<std::size_t>(found.shebang_length)) != 0 ||
            (found.shebang_end == line_end::text_end && ts_write_bytes(out, "\n", 1) != 0))
            return -1;
    }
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

int begin_new_text(file_probe* input, const check_result& found, bool keep_line_ends, new_text* t)
{
    text_stream* in = &reader;
    ts_attach_reader(in, input->fd, input->bytes, static_cast<std::size_t>(input->length));
    t->in = in;
    // One blank line where the copy starts is dropped, so tags do not pile up
    // empty lines; anything else is copied.
    const long blank = blank_line_at(in, found.copy_from, found);
    t->copy_at = found.copy_from + (blank > 0 ? blank : 0);
    if (blank < 0 || ts_seek(in, t->copy_at) != 0 || tag_line_end(in, found, keep_line_ends, &t->end) != 0)
        return -1;
    // UTF-16 text is copied as it is: a CR byte would break its units. So is a
    // script's: a CR at the end of a line breaks the line for its interpreter.
    t->verbatim = keep_line_ends || found.form.unit > 1 || found.shebang_length > 0;
    t->first_bytes = input->bytes;
    return 0;
}

long new_head_lines(const check_result& found)
{
    long lines = found.shebang_length > 0 ? found.shebang_lines : 0;
    for (int i = 0; i < found.tag_length; ++i)
        lines += found.tag_line[i] == '\n';
    return lines;
}

int write_new_text(const new_text& t, const check_result& found, text_stream* out)
{
    if (write_tag(out, found, t.first_bytes, t.end) != 0)
        return -1;
    return t.verbatim ? ts_copy_verbatim(t.in, out) : ts_copy_rest(t.in, out);
}

rewrite_result rewrite_tag(scratch_area* area, entry_ref e, file_probe* input, const check_result& found,
                           bool keep_line_ends, bool later, replace_job* job, failure* why)
{
    report_position(found.copy_from);
    // Held before any more of the text is read, so that every write until the
    // landing is either in the copy or seen.
    if (replace_hold(job, area, e.name, input->fd, found.status) != 0) {
        *why = failure_of_replace(*job);
        probe_close(input);
        return rewrite_result::failed;
    }
    new_text text;
    if (begin_new_text(input, found, keep_line_ends, &text) != 0) {
        *why = {failure_kind::cannot_read, errno};
        replace_abort(job);
        probe_close(input);
        return rewrite_result::failed;
    }
    report_scratch_name(e);

    text_stream* out = replace_begin(job, input->fd);
    if (out == nullptr) {
        probe_close(input);
        *why = failure_of_replace(*job);
        return rewrite_result::failed;
    }
    report_saving(e);

    if (write_new_text(text, found, out) != 0) {
        *why = {ts_error(text.in) ? failure_kind::cannot_read : failure_kind::write, errno};
        replace_abort(job);
        probe_close(input);
        return rewrite_result::failed;
    }
    probe_close(input);
    // The time the tag names (the former last write, unless given), to two seconds,
    // as the packed DOS form keeps it.
    const long long mtime = floor_to_even_seconds(found.date_seconds);
    const int done = later ? replace_finish(job, mtime) : replace_commit(job, mtime);
    if (done != 0) {
        *why = failure_of_replace(*job);
        return rewrite_result::failed;
    }
    return later ? rewrite_result::waiting : rewrite_result::stamped;
}
