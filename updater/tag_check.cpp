#include "updater/tag_check.h"

#include "support/report.h"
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
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* name = month >= 1 && month <= 12 ? months[month - 1] : "???";
    std::snprintf(text, static_cast<std::size_t>(size), "%02u-%s-%04u", day % 100u, name,
                  static_cast<unsigned>(year));
}

check_outcome check_tag(const char* name, find_data* entry, const file_kind* kind, stamp_job* job)
{
    if (ts_open(&job->input, name) != 0) {
        print_error(stderr, "Unable to open TOLVANE file %s", name);
        return check_outcome::not_opened;
    }
    if (ff_stat(entry) != 0) {
        const int error = errno;
        ts_close(&job->input);
        errno = error;
        print_error(stderr, "Unable to open TOLVANE file %s", name);
        return check_outcome::not_opened;
    }
    std::printf("Opened %s\n", name);

    job->line_length = ts_gets(&job->input, job->line, first_line_size);
    if (job->line_length == 0) {
        // Data that ends at once leaves no error of its own to show.
        if (!ts_error(&job->input))
            errno = ENODATA;
        print_error(stderr, "Unable to read %s", name);
        ts_close(&job->input);
        return check_outcome::unreadable;
    }
    std::printf("Read %s", job->line);

    const unsigned short day = ff_day(entry), month = ff_mo(entry), year = ff_yr(entry);
    std::printf("ff_day=%ld, ff_mo=%ld, ff_yr=%ld\n", static_cast<long>(day), static_cast<long>(month),
                static_cast<long>(year));
    std::tm date{};
    date.tm_mday = day;
    date.tm_mon = month - 1;
    date.tm_year = year - 1900;
    char datebuf[15];
    format_date(datebuf, sizeof datebuf, year, month, day);
    job->tag_length = std::snprintf(job->tag_line, tag_line_size, kind->format, date_tag, datebuf);
    std::printf("datebuf=%s\n", datebuf);

    // Up to date when the tag line begins with the whole first line as read.
    if (job->line_length <= job->tag_length &&
        std::memcmp(job->tag_line, job->line, static_cast<std::size_t>(job->line_length)) == 0) {
        ts_close(&job->input);
        std::printf("%-12s : Up to date\n", name);
        return check_outcome::up_to_date;
    }
    std::printf("%-12s : Not up to date\n", name);
    job->packed = pack_entry_time(entry);

    if (memmem(job->line, static_cast<std::size_t>(job->line_length), date_tag, sizeof date_tag - 1) != nullptr) {
        std::printf("Found tag\n");
        if (is_release_date(date)) {
            ts_close(&job->input);
            std::printf("%-12s : Found release date\n", name);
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
