#include "updater/diff_lines.h"

#include <cerrno>
#include <cstring>

byte_source diff_old, diff_new;
// What failed, for the outcome.
diff_failure diff_failed = diff_failure::none;
int diff_error = 0;

bool diff_fail(diff_failure side)
{
    if (diff_failed == diff_failure::none) {
        diff_failed = side;
        diff_error = errno != 0 ? errno : EIO;
    }
    return false;
}

diff_failure side_of(const byte_source* source)
{
    return source == &diff_old ? diff_failure::old_text : diff_failure::new_text;
}


// Moves past the line at the offset: 1, 0 when the text has ended, -1 after a diff_failed.
int skip_line(byte_source* source, bool* newline)
{
    const unsigned char* data;
    long held = bs_peek(source, &data);
    if (held <= 0)
        return held < 0 ? (diff_fail(side_of(source)), -1) : 0;
    for (;;) {
        const void* lf = std::memchr(data, '\n', static_cast<std::size_t>(held));
        if (lf != nullptr) {
            bs_skip(source, static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - data) + 1);
            if (newline != nullptr)
                *newline = true;
            return 1;
        }
        bs_skip(source, static_cast<std::size_t>(held));
        held = bs_peek(source, &data);
        if (held < 0)
            return diff_fail(side_of(source)), -1;
        if (held == 0) {
            if (newline != nullptr)
                *newline = false;
            return 1;
        }
    }
}

static bool function_start(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

// Whether the old line at the offset is a function line, and its text when it is.
int read_function_line(function_line* f)
{
    const unsigned char* data;
    const long held = bs_peek(&diff_old, &data, sizeof f->text);
    if (held < 0)
        return diff_fail(diff_failure::old_text), -1;
    if (held == 0 || !function_start(data[0]))
        return 0;
    std::size_t length = static_cast<std::size_t>(held) < sizeof f->text ? static_cast<std::size_t>(held) : sizeof f->text;
    if (const void* lf = std::memchr(data, '\n', length))
        length = static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - data) + 1;
    while (length > 0 && std::strchr(" \t\r\n", data[length - 1]) != nullptr && data[length - 1] != '\0')
        --length;
    std::memcpy(f->text, data, length);
    f->length = static_cast<int>(length);
    return 1;
}

// Compares the lines at both offsets and moves past them. present tells which
// side had a line; same, that both had it and it is the same bytes, line end included.
static bool compare_lines(bool* old_present, bool* new_present, bool* same)
{
    const unsigned char *a, *b;
    long na = bs_peek(&diff_old, &a), nb = bs_peek(&diff_new, &b);
    if (na < 0 || nb < 0)
        return diff_fail(na < 0 ? diff_failure::old_text : diff_failure::new_text);
    *old_present = na > 0;
    *new_present = nb > 0;
    *same = false;
    if (!*old_present || !*new_present)
        return skip_line(*old_present ? &diff_old : &diff_new) >= 0;
    for (;;) {
        if (na == 0 || nb == 0) {
            // A last line without a line end on one side at least.
            *same = na == 0 && nb == 0;
            return skip_line(na == 0 ? &diff_new : &diff_old) >= 0;
        }
        const std::size_t common = static_cast<std::size_t>(na < nb ? na : nb);
        const void* lf = std::memchr(a, '\n', common);
        const std::size_t span = lf != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - a) + 1 : common;
        if (std::memcmp(a, b, span) != 0)
            return skip_line(&diff_old) >= 0 && skip_line(&diff_new) >= 0;
        bs_skip(&diff_old, span);
        bs_skip(&diff_new, span);
        if (lf != nullptr) {
            *same = true;
            return true;
        }
        na = bs_peek(&diff_old, &a);
        nb = bs_peek(&diff_new, &b);
        if (na < 0 || nb < 0)
            return diff_fail(na < 0 ? diff_failure::old_text : diff_failure::new_text);
    }
}

static void settle(cursor* c)
{
    c->old_at = bs_tell(&diff_old);
    c->new_at = bs_tell(&diff_new);
}

// The unit that starts at the cursor, which moves past it. False after a diff_failed.
bool next_unit(cursor* c, unit* u)
{
    u->start = *c;
    u->old_lines = u->new_lines = 0;
    u->named = false;
    bs_seek(&diff_old, c->old_at);
    bs_seek(&diff_new, c->new_at);
    // Head lines are changed whatever they hold, once the lines before them are past.
    for (; c->lead == 0 && c->old_head > 0; --c->old_head) {
        function_line f;
        const int named = read_function_line(&f);
        const int skipped = named < 0 ? -1 : skip_line(&diff_old);
        if (skipped < 0)
            return false;
        if (skipped == 0) {
            c->old_head = 0;
            break;
        }
        ++u->old_lines;
        if (named > 0) {
            u->named = true;
            u->name = f;
        }
    }
    for (; c->lead == 0 && c->new_head > 0; --c->new_head) {
        const int skipped = skip_line(&diff_new);
        if (skipped < 0)
            return false;
        if (skipped == 0) {
            c->new_head = 0;
            break;
        }
        ++u->new_lines;
    }
    for (;;) {
        settle(c);
        function_line f;
        const int named = read_function_line(&f);
        bool old_present, new_present, same;
        if (named < 0 || !compare_lines(&old_present, &new_present, &same))
            return false;
        if (!old_present && !new_present)
            break;
        if (same) {
            if (u->old_lines + u->new_lines > 0)
                break;  // the change ends before this line, which is the next unit
            u->kind = unit_kind::common;
            u->old_lines = u->new_lines = 1;
            u->named = named > 0;
            u->name = f;
            settle(c);
            ++c->old_line;
            ++c->new_line;
            if (c->lead > 0)
                --c->lead;
            u->finish = *c;
            return true;
        }
        u->old_lines += old_present;
        u->new_lines += new_present;
        if (old_present && named > 0) {
            u->named = true;
            u->name = f;
        }
    }
    u->kind = u->old_lines + u->new_lines > 0 ? unit_kind::change : unit_kind::end;
    c->old_line += u->old_lines;
    c->new_line += u->new_lines;
    u->finish = *c;
    return true;
}

// Whether line i of the old text and line j of the new one are the same bytes.
bool lines_equal(long i, long j, bool* equal)
{
    bs_seek(&diff_old, 0);
    bs_seek(&diff_new, 0);
    *equal = false;
    for (long k = 0; k < i; ++k)
        if (skip_line(&diff_old) <= 0)
            return diff_failed == diff_failure::none;
    for (long k = 0; k < j; ++k)
        if (skip_line(&diff_new) <= 0)
            return diff_failed == diff_failure::none;
    bool old_present, new_present;
    return compare_lines(&old_present, &new_present, equal);
}

