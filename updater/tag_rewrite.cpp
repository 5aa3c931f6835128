#include "updater/tag_rewrite.h"

#include "fsport/replace.h"
#include "fsport/text_stream.h"
#include "fsport/utc_time.h"
#include "support/report.h"
#include "updater/progress.h"

#include <cerrno>
#include <cstdio>

namespace {

enum { scratch_path_size = sizeof scratch_dir_name + 256 };  // "$$$/", 255 bytes, NUL

text_stream reader;  // the old text, one file at a time

int read_failure(const char* name, file_probe* input)
{
    print_error(stderr, "Unable to read %s", name);
    probe_close(input);
    return 1;
}

// The report of a replace that failed, in the words of the step that failed.
int replace_failure(const replace_job& job, const char* name, const char* scratch)
{
    errno = job.error;
    switch (job.failed) {
    case replace_step::create:
        print_error(stderr, "Unable to open temporary file %s", scratch);
        break;
    case replace_step::write:
    case replace_step::sync:
        print_error(stderr, "Unable to write temporary file %s", scratch);
        break;
    case replace_step::time:
        print_error(stderr, "Unable to set the time of %s", scratch);
        break;
    case replace_step::none:
    case replace_step::symbolic_link:
    case replace_step::put_in_place:
    case replace_step::dir_sync:
        print_error(stderr, "Unable to replace %s", name);
        break;
    }
    return 1;
}

}  // namespace

int rewrite_tag(int dir_fd, const char* name, file_probe* input, const check_result& found)
{
    text_stream* in = &reader;
    ts_attach_reader(in, input->fd, input->bytes, static_cast<std::size_t>(input->length), false);
    const long long pos = found.copy_from;
    std::printf("pos=%ld\n", static_cast<long>(pos));

    // One blank line where the copy starts is dropped, so tags do not pile up
    // empty lines; anything else is copied.
    char line[first_line_size];
    const bool at_pos = ts_seek(in, pos) == 0;
    const long next = at_pos ? ts_gets(in, line, first_line_size) : 0;
    const bool blank = next == 1 && line[0] == '\n';
    if (!at_pos || ts_error(in) || (!blank && ts_seek(in, pos) != 0))
        return read_failure(name, input);

    char scratch[scratch_path_size];
    std::snprintf(scratch, sizeof scratch, "%s/%s", scratch_dir_name, name);
    progress_line("Temporary file name=", scratch);

    replace_job job;
    text_stream* out = replace_begin(&job, dir_fd, name, found.status);
    if (out == nullptr) {
        probe_close(input);
        return replace_failure(job, name, scratch);
    }
    progress_column(name, " > Saving date tag\n");

    if (ts_write(out, found.tag_line, static_cast<std::size_t>(found.tag_length)) != 0 || ts_copy_rest(in, out) != 0) {
        const bool read_failed = ts_error(in);
        print_error(stderr, read_failed ? "Unable to read %s" : "Unable to write temporary file %s",
                    read_failed ? name : scratch);
        replace_abort(&job);
        probe_close(input);
        return 1;
    }
    probe_close(input);
    // The former last-write time, to two seconds, as the packed DOS form keeps it.
    if (replace_commit(&job, floor_to_even_seconds(found.status.mtime_sec)) != 0)
        return replace_failure(job, name, scratch);
    return 0;
}
