#include "updater/tag_check.h"

#include "support/report.h"
#include "updater/progress.h"
#include "updater/tag_rewrite.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Dates of files that keep their tag as it stands. Nothing fills the list yet.
enum { release_date_room = 100 };
const std::tm release_dates[release_date_room] = {};
const int release_date_count = 0;

bool is_release_date(const std::tm& date)
{
    for (int i = 0; i < release_date_count; ++i) {
        const std::tm& release = release_dates[i];
        if (release.tm_year == date.tm_year && release.tm_mon == date.tm_mon &&
            release.tm_mday == date.tm_mday)
            return true;
    }
    return false;
}

}  // namespace

void format_date(char* text, int size, unsigned short year, unsigned short month, unsigned short day)
{
    // Put together digit by digit: no locale can reach it.
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* name = month >= 1 && month <= 12 ? months[month - 1] : "???";
    char date[12] = {static_cast<char>('0' + day / 10 % 10), static_cast<char>('0' + day % 10), '-', name[0], name[1],
                     name[2], '-'};
    int length = 7;
    if (year > 9999)
        date[length++] = static_cast<char>('0' + year / 10000);
    for (int divisor = 1000; divisor > 0; divisor /= 10)
        date[length++] = static_cast<char>('0' + year / divisor % 10);
    const int kept = length < size - 1 ? length : size - 1;
    std::memcpy(text, date, static_cast<std::size_t>(kept));
    text[kept] = '\0';
}

check_outcome check_tag(const char* name, find_data* entry, const file_kind* kind, stamp_job* job)
{
    if (ts_open(&job->input, name, &job->status) != 0) {
        print_error(stderr, "Unable to open TOLVANE file %s", name);
        return check_outcome::not_opened;
    }
    // The date is that of the file as opened, through a link too.
    ff_set_mtime(entry, job->status.st_mtim.tv_sec);
    progress_line("Opened ", name);

    job->line_length = ts_gets(&job->input, job->line, first_line_size);
    if (job->line_length == 0) {
        // Data that ends at once leaves no error of its own to show.
        if (!ts_error(&job->input))
            errno = ENODATA;
        print_error(stderr, "Unable to read %s", name);
        ts_close(&job->input);
        return check_outcome::unreadable;
    }
    progress("Read ", job->line);  // the line's own newline ends the output line

    const unsigned short day = ff_day(entry), month = ff_mo(entry), year = ff_yr(entry);
    const char* field_names[3] = {"ff_day", "ff_mo", "ff_yr"};
    const long field_values[3] = {day, month, year};
    progress_numbers(field_names, field_values);
    std::tm date{};
    date.tm_mday = day;
    date.tm_mon = month - 1;
    date.tm_year = year - 1900;
    char datebuf[15];
    format_date(datebuf, sizeof datebuf, year, month, day);
    job->tag_length = std::snprintf(job->tag_line, tag_line_size, kind->format, date_tag, datebuf);
    progress_line("datebuf=", datebuf);

    // Up to date when the tag line begins with the whole first line as read.
    if (job->line_length <= job->tag_length &&
        std::memcmp(job->tag_line, job->line, static_cast<std::size_t>(job->line_length)) == 0) {
        ts_close(&job->input);
        progress_column(name, " : Up to date\n");
        return check_outcome::up_to_date;
    }
    progress_column(name, " : Not up to date\n");
    job->packed = pack_entry_time(entry);

    if (memmem(job->line, static_cast<std::size_t>(job->line_length), date_tag, sizeof date_tag - 1) != nullptr) {
        progress("Found tag\n");
        if (is_release_date(date)) {
            ts_close(&job->input);
            progress_column(name, " : Found release date\n");
            return check_outcome::release_date;
        }
        return check_outcome::rewrite_replacing_first;
    }
    std::printf("%s not found in %s\n", date_tag, job->line);
    if (ts_rewind(&job->input) != 0) {
        print_error(stderr, "Unable to read %s", name);
        ts_close(&job->input);
        return check_outcome::unreadable;
    }
    return check_outcome::rewrite_keeping_first;
}
