#include "updater/tag_check.h"

#include "fsport/text_stream.h"
#include "fsport/utc_time.h"
#include "updater/tag_line.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

struct calendar_date {
    long long year;
    int month, day;
};

// Dates of files that keep their tag as it stands. Nothing fills the list yet.
enum { release_date_room = 100 };
const calendar_date release_dates[release_date_room] = {};
const int release_date_count = 0;

bool is_release_date(long long year, int month, int day)
{
    for (int i = 0; i < release_date_count; ++i) {
        const calendar_date& release = release_dates[i];
        if (release.year == year && release.month == month && release.day == day)
            return true;
    }
    return false;
}

// The kind's format with the tag text for its first "%s" and the date for its
// second, put together by hand: the formats hold nothing else to convert.
int build_tag_line(const char* format, const char* date, char* line, int size)
{
    const char* fill[2] = {date_tag, date};
    int used = 0, length = 0;
    for (const char* f = format; *f != '\0' && length < size - 1; ++f) {
        if (f[0] == '%' && f[1] == 's' && used < 2) {
            for (const char* piece = fill[used++]; *piece != '\0' && length < size - 1; ++piece)
                line[length++] = *piece;
            ++f;
        } else {
            line[length++] = *f;
        }
    }
    line[length] = '\0';
    return length;
}

const char month_names[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool leap_year(long long year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}  // namespace

bool parse_date(const char* text, long long* year, int* month, int* day)
{
    auto digits = [](const char* from, int count, int* value) {
        *value = 0;
        for (int i = 0; i < count; ++i) {
            if (from[i] < '0' || from[i] > '9')
                return false;
            *value = *value * 10 + (from[i] - '0');
        }
        return true;
    };
    int d = 0, y = 0, m = 0;
    if (std::strlen(text) != 11 || text[2] != '-' || text[6] != '-' || !digits(text, 2, &d) || !digits(text + 7, 4, &y))
        return false;
    while (m < 12 && std::memcmp(text + 3, month_names[m], 3) != 0)
        ++m;
    if (m == 12)
        return false;
    static const int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int last = month_days[m] + (m == 1 && leap_year(y) ? 1 : 0);
    if (d < 1 || d > last)
        return false;
    *year = y;
    *month = m + 1;
    *day = d;
    return true;
}

namespace {

// The first line's text is the kind's tag line with some date: the format's text
// before its first "%s", the tag text, eleven characters of date, and the text
// after the second "%s" up to the line end.
bool well_formed_tag(const char* format, const char* line, long length, long long* year, int* month, int* day)
{
    const char* first = std::strstr(format, "%s");
    const char* closer = first != nullptr ? std::strstr(first + 2, "%s") : nullptr;
    if (closer == nullptr)
        return false;
    closer += 2;
    const std::size_t opener_length = static_cast<std::size_t>(first - format);
    std::size_t closer_length = 0;
    while (closer[closer_length] != '\0' && closer[closer_length] != '\n')
        ++closer_length;
    const std::size_t tag_length = sizeof date_tag - 1, date_length = 11;
    const std::size_t text = static_cast<std::size_t>(length);
    if (text != opener_length + tag_length + date_length + closer_length ||
        std::memcmp(line, format, opener_length) != 0 || std::memcmp(line + opener_length, date_tag, tag_length) != 0 ||
        std::memcmp(line + text - closer_length, closer, closer_length) != 0)
        return false;
    char date[12];
    std::memcpy(date, line + opener_length + tag_length, date_length);
    date[date_length] = '\0';
    return parse_date(date, year, month, day);
}

}  // namespace

void format_date(char* text, int size, long long year, int month, int day)
{
    // Put together digit by digit: no locale can reach it.
    const char* name = month >= 1 && month <= 12 ? month_names[month - 1] : "???";
    char date[date_text_size] = {static_cast<char>('0' + day / 10 % 10), static_cast<char>('0' + day % 10), '-',
                                 name[0], name[1], name[2], '-'};
    int length = 7;
    if (year < 0)
        date[length++] = '-';
    unsigned long long rest = year < 0 ? 0ULL - static_cast<unsigned long long>(year) : static_cast<unsigned long long>(year);
    char digits[20];
    int count = 0;
    do
        digits[count++] = static_cast<char>('0' + rest % 10);
    while ((rest /= 10) != 0);
    while (count < 4)
        digits[count++] = '0';
    while (count > 0)
        date[length++] = digits[--count];
    const int kept = length < size - 1 ? length : size - 1;
    std::memcpy(text, date, static_cast<std::size_t>(kept));
    text[kept] = '\0';
}

// A #! line of shebang_room bytes, a blank line, and a whole tag line with its line
// end and the unit after a CR, among the first bytes read; or a whole tag line
// behind a mark of up to three bytes.
static_assert(probe_size >= shebang_room + 2 + tag_line_room + 2, "the probe holds a #! line and a tag line");

namespace {

// The line as DOS text delivers it, to be shown: a short line that ends in a
// newline whole, else as the text stream reads it; UTF-16 in UTF-8.
void show_line(const text_form& form, const unsigned char* text, std::size_t length, const line_span& span,
               char* line)
{
    const bool ended = span.end == line_end::lf || span.end == line_end::crlf;
    if (form.unit > 1) {
        utf16_first_line(form, text, length, shown_characters, line);
    } else if (ended && span.length < shown_characters) {
        std::memcpy(line, text, span.length);
        line[span.length] = '\n';
        line[span.length + 1] = '\0';
    } else {
        ts_scan_line(text, length, line, shown_characters + 1);
    }
}

// What judge_line found of the line beyond the result: its bytes with its line
// end, and whether it is a tag line as a whole.
struct judged_line {
    std::size_t bytes;
    bool tag_line;
};

// The line of text at `text` as the tag line to judge: shown, its line end, its
// date, and what it makes of the file. The bytes hold the rest of the file when
// file_end is set. Sets outcome (no_text, up_to_date, stamp_replacing_first or
// stamp_keeping_first), copy_from (from `at`, the line's offset), first_end, line,
// well_formed and its date.
judged_line judge_line(const text_form& form, const unsigned char* text, std::size_t length, bool file_end, long long at,
                const file_kind& kind, const check_rules& rules, check_result* r)
{
    r->copy_from = at;
    const line_span first = first_line_span(form, text, length, file_end);
    r->first_end = first.end;
    const bool ended = first.end == line_end::lf || first.end == line_end::crlf || first.end == line_end::cr;
    show_line(form, text, length, first, r->line);
    if (first.length == 0 && first.end == line_end::text_end) {
        // Data that ends at once leaves no error of its own to show.
        r->outcome = check_outcome::no_text;
        r->error = ENODATA;
        return {0, false};
    }

    // The line as one byte a character: bytes as they are, and of UTF-16 a unit
    // that is not ASCII as a byte that matches nothing a tag line holds.
    const std::size_t unit = static_cast<std::size_t>(form.unit);
    const std::size_t characters = first.length / unit;
    char wide[tag_line_room];
    const char* judged = reinterpret_cast<const char*>(text);
    const std::size_t judged_length = characters < std::size_t{tag_line_room} ? characters : std::size_t{tag_line_room};
    if (unit > 1) {
        for (std::size_t i = 0; i < judged_length; ++i) {
            const unsigned c = text_unit(form, text + i * unit);
            wide[i] = static_cast<char>(c < 0x80 ? c : 0x80);
        }
        judged = wide;
    }
    const bool whole = first.end != line_end::unknown && first.length + first.end_length <= tag_line_room;
    judged_line line{first.length + first.end_length, false};

    r->well_formed = rules.tag_dates && whole &&
                     well_formed_tag(kind.format, judged, static_cast<long>(judged_length), &r->tag_year,
                                     &r->tag_month, &r->tag_day);
    // Up to date when the tag line begins with the whole line, its line end read as
    // one newline.
    if (whole && characters + (ended ? 1 : 0) <= static_cast<std::size_t>(r->tag_length) &&
        std::memcmp(r->tag_line, judged, judged_length) == 0 && (!ended || r->tag_line[judged_length] == '\n')) {
        // Ended, it is the whole of the kind's tag line; without a line end, a leading part.
        r->outcome = check_outcome::up_to_date;
        line.tag_line = ended;
        return line;
    }
    line.tag_line = whole && is_tag_line(judged, judged_length, rules.marks, rules.mark_count);
    if (line.tag_line) {
        r->copy_from = at + static_cast<long long>(line.bytes);
        r->outcome = is_release_date(r->year, r->month, r->day) ? check_outcome::release_date
                                                                : check_outcome::stamp_replacing_first;
        return line;
    }
    r->outcome = check_outcome::stamp_keeping_first;
    return line;
}

bool starts_shebang(const unsigned char* bytes, std::size_t length, std::size_t at)
{
    return at + 2 <= length && bytes[at] == '#' && bytes[at + 1] == '!';
}

// A declaration of the text's encoding, which Python (and Ruby) read on the first
// or second line only: blanks, '#', then "coding:" or "coding=" and a name.
bool coding_line(const unsigned char* bytes, std::size_t length)
{
    std::size_t i = 0;
    while (i < length && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\f'))
        ++i;
    if (i == length || bytes[i] != '#')
        return false;
    for (; i + 7 < length; ++i)
        if (std::memcmp(bytes + i, "coding", 6) == 0 && (bytes[i + 6] == ':' || bytes[i + 6] == '=')) {
            std::size_t name = i + 7;
            while (name < length && (bytes[name] == ' ' || bytes[name] == '\t'))
                ++name;
            return name < length && (std::isalnum(bytes[name]) || bytes[name] == '-' || bytes[name] == '_');
        }
    return false;
}

// The lines that stay first: a #! line, a coding line, or a #! line and a coding
// line after it.
bool starts_head(const unsigned char* bytes, std::size_t length, std::size_t at, bool file_end)
{
    if (starts_shebang(bytes, length, at))
        return true;
    const text_form plain{text_encoding::bytes, 0, 1};
    const line_span line = first_line_span(plain, bytes + at, length - at, file_end);
    return line.end != line_end::unknown && line.end != line_end::text_end && coding_line(bytes + at, line.length);
}

// The lines that stay first at `at` (see starts_head): true, and their place in the
// result, when they lie whole within the bytes read and within shebang_room; false
// when they run on past them, which leaves the file alone (a tag after them could
// not be seen by the next run). A coding line after a #! line that would pass the
// room is not kept with it.
bool place_shebang(const unsigned char* bytes, std::size_t length, bool file_end, std::size_t at, check_result* r)
{
    const text_form plain{text_encoding::bytes, 0, 1};
    const line_span line = first_line_span(plain, bytes + at, length - at, file_end);
    if (line.end == line_end::unknown || line.length + line.end_length > shebang_room) {
        r->outcome = check_outcome::shebang_too_long;
        return false;
    }
    r->shebang_at = static_cast<long long>(at);
    r->shebang_length = static_cast<int>(line.length + line.end_length);
    r->shebang_end = line.end;
    r->shebang_lines = 1;
    const std::size_t next = at + line.length + line.end_length;
    if (!starts_shebang(bytes, length, at) || line.end == line_end::text_end)
        return true;
    const line_span second = first_line_span(plain, bytes + next, length - next, file_end);
    if (second.end != line_end::unknown && second.end != line_end::text_end &&
        r->shebang_length + second.length + second.end_length <= shebang_room &&
        coding_line(bytes + next, second.length)) {
        r->shebang_length += static_cast<int>(second.length + second.end_length);
        r->shebang_end = second.end;
        r->shebang_lines = 2;
    }
    return true;
}

// A whole tag line first (of `line_bytes`), then (after one blank line) a #! line,
// as 1.2.0 wrote a script: not up to date, the #! line goes first again and the
// old tag goes.
void look_behind_tag(const unsigned char* bytes, std::size_t length, bool file_end, std::size_t line_bytes,
                     check_result* r)
{
    std::size_t at = line_bytes;
    if (at < length && bytes[at] == '\n')
        at += 1;
    else if (at + 1 < length && bytes[at] == '\r' && bytes[at + 1] == '\n')
        at += 2;
    else if (at < length && bytes[at] == '\r' && r->first_end == line_end::cr)
        at += 1;
    if (!starts_head(bytes, length, at, file_end) || !place_shebang(bytes, length, file_end, at, r))
        return;
    r->copy_from = r->shebang_at + r->shebang_length;
    r->outcome = check_outcome::stamp_replacing_first;
}

}  // namespace

namespace {

void start_result(const file_probe& probe, check_result* r)
{
    r->status = probe.status;
    r->error = probe.error;
    r->form = {text_encoding::bytes, 0, 1};
    r->first_end = line_end::text_end;
    r->line[0] = '\0';
    r->copy_from = 0;
    r->well_formed = false;
    r->shebang_at = 0;
    r->shebang_length = 0;
    r->shebang_lines = 0;
    r->shebang_end = line_end::text_end;
}

}  // namespace

void check_file(const file_probe& probe, const file_kind& kind, check_result* r, const check_rules& rules)
{
    start_result(probe, r);
    if (!probe.opened) {
        r->outcome = check_outcome::not_opened;
        return;
    }
    if (probe.error != 0) {
        r->outcome = check_outcome::unreadable;
        return;
    }
    r->date_seconds = rules.date_given ? rules.date_seconds : probe.status.mtime_sec;
    const utc_fields written = utc_from_seconds(r->date_seconds);
    r->year = written.year;
    r->month = written.month;
    r->day = written.day;
    format_date(r->date_text, date_text_size, r->year, r->month, r->day);
    r->tag_length = build_tag_line(kind.format, r->date_text, r->tag_line, tag_line_size);

    // A byte-order mark stays where it is: the text, and its first line, come after it.
    const std::size_t length = static_cast<std::size_t>(probe.length);
    const text_form form = text_form_of(probe.bytes, length);
    r->form = form;
    if (form.encoding == text_encoding::utf32) {
        r->outcome = check_outcome::utf32_text;
        return;
    }
    const std::size_t start = static_cast<std::size_t>(form.mark_length);
    const unsigned char* text = probe.bytes + start;
    if (form.unit == 1 && bytes_are_not_text(text, length - start)) {
        r->outcome = check_outcome::not_text;
        return;
    }
    // Fewer bytes than asked for: the whole file.
    const bool file_end = probe.length < probe_size;
    const judged_line first = judge_line(form, text, length - start, file_end, static_cast<long long>(start), kind,
                                         rules, r);
    if (start > 0)
        return;  // no #! line behind a mark
    if (first.tag_line) {
        look_behind_tag(probe.bytes, length, file_end, first.bytes, r);
        return;  // a tag line first, even one that begins with "#!" as a kind of one's own may
    }
    if (!starts_head(probe.bytes, length, 0, file_end))
        return;
    // A #! line (and a coding line) stays first: the line after is judged as the tag line.
    if (!place_shebang(probe.bytes, length, file_end, 0, r))
        return;
    const std::size_t after = static_cast<std::size_t>(r->shebang_length);
    r->well_formed = false;
    judge_line(form, probe.bytes + after, length - after, file_end, static_cast<long long>(after), kind, rules, r);
}
