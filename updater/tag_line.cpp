/*
 * Matches a line against the tag pattern from left to right, moving a cursor past each part in
 * turn. is_tag_line tries the line with no opener first, then with each opener given, and
 * rest_is_tag judges all that follows. A failed take_digits or take_date may leave its cursor part
 * way, so alternatives are tried on copies.
 */
#include "updater/tag_line.h"

#include <cstring>

namespace {

const char month_names[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

struct cursor {
    const char* at;
    const char* end;
};

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

void skip_blanks(cursor* c)
{
    while (c->at < c->end && blank(*c->at))
        ++c->at;
}

// Folds ASCII letters only, so the result doesn't depend on the locale.
char folded(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Takes the mark, its outer blanks left off, when the text goes on with it.
bool take_mark(cursor* c, const char* mark)
{
    std::size_t length = std::strlen(mark);
    while (length > 0 && blank(mark[0])) {
        ++mark;
        --length;
    }
    while (length > 0 && blank(mark[length - 1]))
        --length;
    // An empty or all-blank mark never matches; a tag without a closer is accepted by the last
    // test in rest_is_tag instead.
    if (length == 0 || static_cast<std::size_t>(c->end - c->at) < length)
        return false;
    for (std::size_t i = 0; i < length; ++i)
        if (folded(c->at[i]) != folded(mark[i]))
            return false;
    c->at += length;
    return true;
}

// With exactly set it stops after least digits: of 123 it takes 12, and the 3 then fails the
// caller's hyphen test.
bool take_digits(cursor* c, int least, bool exactly)
{
    int count = 0;
    while (c->at < c->end && *c->at >= '0' && *c->at <= '9' && (!exactly || count < least)) {
        ++c->at;
        ++count;
    }
    return count >= least;
}

// 05-Mar-1998, -0044 for 44 BC, 12345 after 9999.
bool take_date(cursor* c)
{
    // The four bytes required after the hyphen keep the month comparison and the look at c->at[3]
    // inside the line.
    if (!take_digits(c, 2, true) || c->at == c->end || *c->at++ != '-' || c->end - c->at < 4)
        return false;
    bool month = false;
    for (int m = 0; m < 12 && !month; ++m)
        month = std::memcmp(c->at, month_names + 3 * m, 3) == 0;
    if (!month || c->at[3] != '-')
        return false;
    c->at += 4;
    if (c->at < c->end && *c->at == '-')
        ++c->at;
    return take_digits(c, 4, false);
}

// What follows the opener: blanks, the tag text, the date, blanks, a closer or
// none, blanks, and the end.
bool rest_is_tag(cursor c, const comment_marks* marks, int mark_count)
{
    const std::size_t tag_length = sizeof date_tag - 1;
    skip_blanks(&c);
    if (static_cast<std::size_t>(c.end - c.at) < tag_length || std::memcmp(c.at, date_tag, tag_length) != 0)
        return false;
    c.at += tag_length;
    if (!take_date(&c))
        return false;
    skip_blanks(&c);
    for (int i = 0; i < mark_count && c.at < c.end; ++i) {
        // A closer may match yet leave text behind it, so each starts afresh from the end of the
        // date.
        cursor after = c;
        if (take_mark(&after, marks[i].closer)) {
            skip_blanks(&after);
            if (after.at == after.end)
                return true;
        }
    }
    return c.at == c.end;
}

}  // namespace

bool is_tag_line(const char* text, std::size_t length, const comment_marks* marks, int mark_count)
{
    cursor c{text, text + length};
    skip_blanks(&c);
    if (rest_is_tag(c, marks, mark_count))
        return true;
    // One opener may be a leading part of another (# and ##): each is tried.
    for (int i = 0; i < mark_count; ++i) {
        cursor after = c;
        if (take_mark(&after, marks[i].opener) && rest_is_tag(after, marks, mark_count))
            return true;
    }
    return false;
}
