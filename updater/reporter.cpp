/*
 * Turns the events of a run into output for one face, chosen by reporter_begin from the options
 * and kept in rs. The step-by-step reports print for the classic and verbose faces alone,
 * report_done serves the concise, quiet and NUL-ended ones, and failures and the summary go out as
 * diagnostics. Transcript and result lines pass through the console, which is flushed before each
 * diagnostic so that the two streams keep their order. reporter_begin must come first and
 * reporter_finish last, as it finds out whether the output was written.
 */
#include "updater/reporter.h"

#include "fsport/console.h"
#include "fsport/walk.h"
#include "support/quote.h"
#include "support/report.h"
#include "updater/notices.h"

#include <cerrno>
#include <cstring>

namespace {

enum class face : unsigned char { classic, verbose, concise, quiet, null_paths, diff };

// Set once by reporter_begin and only read after that; mode and check choose the wording, shown_as
// decides whether a line appears.
struct reporter_state {
    face shown_as = face::classic;
    run_mode mode = run_mode::classic;
    bool check = false;
} rs;

bool progress_on()
{
    return rs.shown_as == face::classic || rs.shown_as == face::verbose;
}

// Fits console_put to the callback that put_path and put_text expect; the context pointer is not
// needed here.
void to_console(void*, const char* piece, std::size_t length)
{
    console_put(piece, length);
}

void console_path(entry_ref e)
{
    put_path(path_of(e, e.name), false, to_console, nullptr);
}

// "%-12s": the name as shown, padded to 12 columns, never cut.
void console_column(entry_ref e, const char* rest)
{
    // Counts the bytes as they are written, since escaping can make the shown name longer than the
    // stored one and the padding must follow what is seen.
    struct counted {
        std::size_t length = 0;
    } count;
    const shown_path p = path_of(e, e.name);
    // The lambda captures nothing, so that it can serve as a plain function pointer; the counter
    // reaches it through the context argument.
    put_name(p.text, p.length, false,
             [](void* c, const char* piece, std::size_t length) {
                 console_put(piece, length);
                 static_cast<counted*>(c)->length += length;
             },
             &count);
    static const char spaces[] = "            ";
    if (count.length < 12)
        console_put(spaces, 12 - count.length);
    console_put(rest);
}

// Fills the buffer from its end, as the digits come out lowest first: -42 stores 2, then 4, then
// the sign. The 24 bytes hold any long long, and the negation is done unsigned so that the lowest
// value does not overflow.
void console_number(long long value)
{
    char digits[24];
    char* start = digits + sizeof digits;
    unsigned long long rest = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do
        *--start = static_cast<char>('0' + rest % 10);
    while ((rest /= 10) != 0);
    if (value < 0)
        *--start = '-';
    console_put(start, static_cast<std::size_t>(digits + sizeof digits - start));
}

// File text in a progress line, up to its NUL, with its control bytes escaped.
void console_text(const char* text)
{
    put_text(text, std::strlen(text), to_console, nullptr);
}

}  // namespace

void reporter_begin(const options& o)
{
    rs.mode = o.mode;
    rs.check = o.check;
    // The classic mode is tested first, so the output setting has no say in it. Among the option
    // runs diff comes first, because its standard output may hold nothing but the diff.
    if (o.mode == run_mode::classic)
        rs.shown_as = face::classic;
    else
        rs.shown_as = o.diff                          ? face::diff
                      : o.output == verbosity::verbose  ? face::verbose
                      : o.output == verbosity::quiet  ? face::quiet
                      : o.output == verbosity::null   ? face::null_paths
                                                      : face::concise;
    console_begin();
    // Each line on standard error comes after what standard output was given before it.
    report_before_each_line(console_flush);
}

void report_skipped(entry_ref e)
{
    if (progress_on())
        console_column(e, " > Skipping\n");
}

void report_found(entry_ref e)
{
    if (!progress_on())
        return;
    console_put("Found ");
    console_path(e);
    console_put("\n");
}

// Retells a finished check as the steps that led to its outcome, stopping where the check itself
// had nothing more to show. The order of the tests is therefore the order of the transcript.
void report_check(entry_ref e, const check_result& r, bool text_required)
{
    if (!progress_on() || r.outcome == check_outcome::not_opened)
        return;
    console_put("Opened ");
    console_path(e);
    console_put("\n");
    // These outcomes end before there is a line and a date to show. An entry with no text ends
    // here only when text is required; otherwise it goes on and is shown as lacking the tag.
    if (r.outcome == check_outcome::unreadable || r.outcome == check_outcome::utf32_text ||
        r.outcome == check_outcome::not_text || r.outcome == check_outcome::shebang_too_long ||
        (r.outcome == check_outcome::no_text && text_required))
        return;
    console_put("Read ");
    console_text(r.line);  // the line's own newline ends the output line
    console_put("ff_day=");
    console_number(r.day);
    console_put(", ff_mo=");
    console_number(r.month);
    console_put(", ff_yr=");
    console_number(r.year);
    console_put("\ndatebuf=");
    console_put(r.date_text);
    console_put("\n");
    if (r.outcome == check_outcome::up_to_date) {
        console_column(e, " : Up to date\n");
        return;
    }
    console_column(e, " : Not up to date\n");
    // Both outcomes mean that the first line carries no tag; the ones left after this return do
    // have one.
    if (r.outcome == check_outcome::stamp_keeping_first || r.outcome == check_outcome::no_text) {
        console_put(date_tag);
        console_put(" not found in ");
        console_text(r.line);
        console_put("\n");
        return;
    }
    console_put("Found tag\n");
    if (r.outcome == check_outcome::release_date)
        console_column(e, " : Found release date\n");
}

void report_position(long long pos)
{
    if (!progress_on())
        return;
    console_put("pos=");
    console_number(pos);
    console_put("\n");
}

void report_scratch_name(entry_ref e)
{
    if (!progress_on())
        return;
    console_put("Temporary file name=");
    // Room for scratch_path_of to put the name together; it must last until put_path has written
    // it.
    char room[512];
    put_path(scratch_path_of(e, true, room, sizeof room), false, to_console, nullptr);
    console_put("\n");
}

void report_saving(entry_ref e)
{
    if (progress_on())
        console_column(e, " > Saving date tag\n");
}

// Writes the one result line of a file, or nothing where other output has covered it.
void report_done(entry_ref e, const char* date)
{
    const shown_path p = path_of(e, e.name);
    switch (rs.shown_as) {
    case face::classic:
    case face::verbose:
    case face::diff:
        return;  // the classic lines, or the diff, have said it
    // The one face that writes the path's bytes as they are: the reader splits at the NUL, and
    // escaping would give it a name that does not exist.
    case face::null_paths:
        console_put(p.text, p.length);
        console_put("", 1);
        return;
    case face::quiet:
        put_path(p, false, to_console, nullptr);
        console_put("\n");
        return;
    case face::concise:
        break;
    }
    put_path(p, false, to_console, nullptr);
    // With --check a restore speaks of what would be set, since the mode stays restore_times and
    // only rs.check tells the two apart.
    if (rs.mode == run_mode::restore_times)
        console_put(rs.check ? ": time would be set to " : ": time set to ");
    else if (rs.mode == run_mode::check)
        console_put(": not up to date (");
    else
        console_put(": stamped ");
    console_put(date);
    // Closes the bracket opened for check mode above, so the two tests must agree: "PATH: not up
    // to date (DATE)" against "PATH: stamped DATE".
    console_put(rs.mode == run_mode::check ? ")\n" : "\n");
}

void report_failure(entry_ref e, const failure& f)
{
    // Only the classic face asks for the classic wording; verbose shares the transcript but takes
    // its failures in the form of the option runs.
    say_failure(rs.shown_as == face::classic, e, f);
}

// Goes out as a report line and not through the console, which keeps the diff on standard output
// clear of it. With 2 done, 5 up to date and none failed, a stamping run says "lmstamp: 2 stamped,
// 5 up to date, 0 failed".
void report_summary(const tally& c)
{
    if (rs.shown_as == face::classic || rs.shown_as == face::quiet || rs.shown_as == face::null_paths)
        return;
    report_line line;
    line_add(&line, "lmstamp: ");
    line_add_number(&line, c.done);
    // Files without a tag are counted apart only here, because the other modes have no such line
    // in their summary.
    if (rs.mode == run_mode::restore_times) {
        line_add(&line, rs.check ? " times to set, " : " times set, ");
        line_add_number(&line, c.up_to_date);
        line_add(&line, " up to date, ");
        line_add_number(&line, c.untagged);
        line_add(&line, " without a tag, ");
    } else {
        line_add(&line, rs.mode == run_mode::check ? " not up to date, " : " stamped, ");
        line_add_number(&line, c.up_to_date);
        line_add(&line, " up to date, ");
    }
    line_add_number(&line, c.failed);
    line_add(&line, " failed");
    if (c.stopped_early)
        line_add(&line, "; stopped after the first stamp (--all stamps every file)");
    line_write(&line);
}

// Called after the last output, because a failed write may show only when the console is finished;
// the 1 lets the caller make the run fail.
int reporter_finish()
{
    const int error = console_finish();
    if (error == 0)
        return 0;
    report_write_error(error);
    return 1;
}
