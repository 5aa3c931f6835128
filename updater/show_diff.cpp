#include "updater/show_diff.h"

#include "fsport/anon_stream.h"
#include "fsport/console.h"
#include "updater/diff.h"
#include "updater/diff_paths.h"
#include "updater/tag_rewrite.h"

#include <cerrno>
#include <cstring>

namespace {

anon_stream scratch;  // the new text of one file at a time
text_stream writer;

// A write that failed shows at once or when its block goes out, and is reported
// once, at the end of the run.
bool to_console(void*, const char* bytes, std::size_t length)
{
    console_put(bytes, length);
    return console_failed() == 0;
}

long line_feeds(const unsigned char* bytes, std::size_t length)
{
    long count = 0;
    for (std::size_t i = 0; i < length; ++i)
        count += bytes[i] == '\n';
    return count;
}

}  // namespace

diff_shown show_diff(readahead_entry* e, const check_result& c, bool keep_line_ends, failure* why)
{
    if ((scratch.fd < 0 ? anon_open(&scratch) : anon_reset(&scratch)) != 0) {
        *why = {failure_kind::write, errno};
        return diff_shown::file_failed;
    }
    new_text text;
    if (begin_new_text(&e->probe, c, keep_line_ends, &text) != 0) {
        *why = {failure_kind::cannot_read, errno};
        return diff_shown::file_failed;
    }
    ts_attach_writer(&writer, scratch.fd);
    if (write_new_text(text, c, &writer) != 0 || ts_flush(&writer) != 0) {
        *why = {ts_error(text.in) ? failure_kind::cannot_read : failure_kind::write, errno};
        return diff_shown::file_failed;
    }
    // The lines at the top that the stamp takes away and brings: the old ones up to
    // where the copy starts, the new ones the tag lines.
    const std::size_t held = static_cast<std::size_t>(e->probe.length);
    const std::size_t before = text.copy_at < static_cast<long long>(held) ? static_cast<std::size_t>(text.copy_at) : held;
    const long old_head = line_feeds(e->probe.bytes, before);
    const long new_head = new_head_lines(c);
    const char* path = diff_path_of(e->directory, e->name);
    const diff_outcome done = diff_write(diff_sink{to_console, nullptr}, path, e->probe.fd, scratch.fd, old_head, new_head);
    if (done.failed == diff_failure::old_text || done.failed == diff_failure::new_text) {
        *why = {done.failed == diff_failure::old_text ? failure_kind::cannot_read : failure_kind::write, done.error};
        return diff_shown::file_failed;
    }
    return done.failed == diff_failure::output || console_failed() != 0 ? diff_shown::output_failed : diff_shown::shown;
}
