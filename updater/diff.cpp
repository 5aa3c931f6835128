#include "updater/diff.h"

#include "fsport/byte_source.h"

#include <cerrno>
#include <cstring>

// The diff is found in one pass over both texts and printed hunk by hunk: once a
// hunk's extent is known, the reading goes back to its start and prints it, then
// carries on where the search stopped. A run of changed lines prints its old
// lines, then goes back once more and prints the new ones, so no line is held.

namespace {

const long context = 3;

byte_source old_text, new_text;

// The text a hunk header shows after "@@": the last line before the hunk that
// begins with a letter, '_' or '$', cut to 80 bytes and stripped of trailing
// blanks, as git finds it when no attribute says otherwise.
struct function_line {
    int length = 0;
    char text[80];
};

// A place in both texts: the offsets and numbers (from 0) of the next lines, and
// the head lines still to go on either side.
struct cursor {
    long long old_at = 0, new_at = 0;
    long long old_line = 0, new_line = 0;
    long old_head = 0, new_head = 0;
};

enum class unit_kind { common, change, end };

// A line the texts have in common, or a run of changed lines between two such.
struct unit {
    unit_kind kind;
    cursor start, finish;
    long long old_lines, new_lines;
    bool named;           // of a common line: it is a function line; of a change: one of its old lines is
    function_line name;   // the (last) one
};

// What failed, for the outcome.
diff_failure failure = diff_failure::none;
int failure_error = 0;

bool fail(diff_failure side)
{
    if (failure == diff_failure::none) {
        failure = side;
        failure_error = errno != 0 ? errno : EIO;
    }
    return false;
}

diff_failure side_of(const byte_source* source)
{
    return source == &old_text ? diff_failure::old_text : diff_failure::new_text;
}

// Moves past the line at the offset: 1, 0 when the text has ended, -1 after a failure.
int skip_line(byte_source* source, bool* newline = nullptr)
{
    const unsigned char* data;
    long held = bs_peek(source, &data);
    if (held <= 0)
        return held < 0 ? (fail(side_of(source)), -1) : 0;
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
            return fail(side_of(source)), -1;
        if (held == 0) {
            if (newline != nullptr)
                *newline = false;
            return 1;
        }
    }
}

bool function_start(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

// Whether the old line at the offset is a function line, and its text when it is.
int read_function_line(function_line* f)
{
    const unsigned char* data;
    const long held = bs_peek(&old_text, &data, sizeof f->text);
    if (held < 0)
        return fail(diff_failure::old_text), -1;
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
bool compare_lines(bool* old_present, bool* new_present, bool* same)
{
    const unsigned char *a, *b;
    long na = bs_peek(&old_text, &a), nb = bs_peek(&new_text, &b);
    if (na < 0 || nb < 0)
        return fail(na < 0 ? diff_failure::old_text : diff_failure::new_text);
    *old_present = na > 0;
    *new_present = nb > 0;
    *same = false;
    if (!*old_present || !*new_present)
        return skip_line(*old_present ? &old_text : &new_text) >= 0;
    for (;;) {
        if (na == 0 || nb == 0) {
            // A last line without a line end on one side at least.
            *same = na == 0 && nb == 0;
            return skip_line(na == 0 ? &new_text : &old_text) >= 0;
        }
        const std::size_t common = static_cast<std::size_t>(na < nb ? na : nb);
        const void* lf = std::memchr(a, '\n', common);
        const std::size_t span = lf != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - a) + 1 : common;
        if (std::memcmp(a, b, span) != 0)
            return skip_line(&old_text) >= 0 && skip_line(&new_text) >= 0;
        bs_skip(&old_text, span);
        bs_skip(&new_text, span);
        if (lf != nullptr) {
            *same = true;
            return true;
        }
        na = bs_peek(&old_text, &a);
        nb = bs_peek(&new_text, &b);
        if (na < 0 || nb < 0)
            return fail(na < 0 ? diff_failure::old_text : diff_failure::new_text);
    }
}

void settle(cursor* c)
{
    c->old_at = bs_tell(&old_text);
    c->new_at = bs_tell(&new_text);
}

// The unit that starts at the cursor, which moves past it. False after a failure.
bool next_unit(cursor* c, unit* u)
{
    u->start = *c;
    u->old_lines = u->new_lines = 0;
    u->named = false;
    bs_seek(&old_text, c->old_at);
    bs_seek(&new_text, c->new_at);
    // Head lines are changed whatever they hold.
    for (; c->old_head > 0; --c->old_head) {
        function_line f;
        const int named = read_function_line(&f);
        const int skipped = named < 0 ? -1 : skip_line(&old_text);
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
    for (; c->new_head > 0; --c->new_head) {
        const int skipped = skip_line(&new_text);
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

// Output, with the first failure kept.
bool put(const diff_sink& out, const void* bytes, std::size_t length)
{
    if (length > 0 && !out.put(out.context, static_cast<const char*>(bytes), length))
        return fail(diff_failure::output);
    return true;
}

bool put(const diff_sink& out, const char* text)
{
    return put(out, text, std::strlen(text));
}

// Prints count lines from the offset, each after the mark.
bool print_lines(const diff_sink& out, byte_source* source, long long offset, long long count, char mark)
{
    bs_seek(source, offset);
    for (long long i = 0; i < count; ++i) {
        if (!put(out, &mark, 1))
            return false;
        for (;;) {
            const unsigned char* data;
            const long held = bs_peek(source, &data);
            if (held < 0)
                return fail(side_of(source));
            if (held == 0) {
                if (!put(out, "\n\\ No newline at end of file\n"))
                    return false;
                break;
            }
            const void* lf = std::memchr(data, '\n', static_cast<std::size_t>(held));
            const std::size_t span =
                lf != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - data) + 1
                              : static_cast<std::size_t>(held);
            if (!put(out, data, span))
                return false;
            bs_skip(source, span);
            if (lf != nullptr)
                break;
        }
    }
    return true;
}

// A hunk header's range: the first line (counted from 1, or the line before an
// empty range) and the count, left out when it is 1.
void put_range(char* text, std::size_t size, char sign, long long first, long long count)
{
    if (count == 1)
        std::snprintf(text, size, "%c%lld", sign, first + 1);
    else
        std::snprintf(text, size, "%c%lld,%lld", sign, count == 0 ? first : first + 1, count);
}

// The changes of one hunk, found by the search and kept so that its printing
// need not look for them again; a hunk with more of them looks again for the rest.
enum { remembered_room = 64 };
unit remembered[remembered_room];
int remembered_count = 0;

bool same_place(const cursor& a, const cursor& b)
{
    return a.old_at == b.old_at && a.new_at == b.new_at && a.old_head == b.old_head && a.new_head == b.new_head;
}

struct diff_names {
    const char* path;
    bool written;
};

bool print_headers(const diff_sink& out, diff_names* names)
{
    if (names->written)
        return true;
    names->written = true;
    static char label[4 * 4096 + 64];
    static const char* const sides[] = {"--- ", "+++ "};
    for (const char* side : sides) {
        const int length = diff_label(label, sizeof label, side[0] == '-' ? "a/" : "b/", names->path);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof label) {
            errno = ENAMETOOLONG;
            return fail(diff_failure::output);
        }
        if (!put(out, side) || !put(out, label, static_cast<std::size_t>(length)) || !put(out, "\n"))
            return false;
    }
    return true;
}

bool print_hunk(const diff_sink& out, diff_names* names, const cursor& from, const cursor& to, const function_line& name)
{
    if (!print_headers(out, names))
        return false;
    char old_range[48], new_range[48];
    put_range(old_range, sizeof old_range, '-', from.old_line, to.old_line - from.old_line);
    put_range(new_range, sizeof new_range, '+', from.new_line, to.new_line - from.new_line);
    if (!put(out, "@@ ") || !put(out, old_range) || !put(out, " ") || !put(out, new_range) || !put(out, " @@"))
        return false;
    if (name.length > 0 && (!put(out, " ") || !put(out, name.text, static_cast<std::size_t>(name.length))))
        return false;
    if (!put(out, "\n"))
        return false;
    cursor at = from;
    int next_remembered = 0;
    while (at.old_line < to.old_line || at.new_line < to.new_line) {
        unit u;
        if (next_remembered < remembered_count && same_place(remembered[next_remembered].start, at)) {
            u = remembered[next_remembered++];
        } else if (!next_unit(&at, &u)) {
            return false;
        }
        at = u.finish;
        if (u.kind == unit_kind::common) {
            if (!print_lines(out, &old_text, u.start.old_at, 1, ' '))
                return false;
        } else if (u.kind == unit_kind::change) {
            if (!print_lines(out, &old_text, u.start.old_at, u.old_lines, '-') ||
                !print_lines(out, &new_text, u.start.new_at, u.new_lines, '+'))
                return false;
        } else {
            break;
        }
    }
    return true;
}

// The lines before a hunk that may become its leading context.
struct context_ring {
    unit lines[context];
    int count = 0;
};

void note_name(function_line* latest, const unit& u)
{
    if (u.named)
        *latest = u.name;
}

// Whether line i of the old text and line j of the new one are the same bytes.
bool lines_equal(long i, long j, bool* equal)
{
    bs_seek(&old_text, 0);
    bs_seek(&new_text, 0);
    *equal = false;
    for (long k = 0; k < i; ++k)
        if (skip_line(&old_text) <= 0)
            return failure == diff_failure::none;
    for (long k = 0; k < j; ++k)
        if (skip_line(&new_text) <= 0)
            return failure == diff_failure::none;
    bool old_present, new_present;
    return compare_lines(&old_present, &new_present, equal);
}

}  // namespace

int diff_label(char* label, int size, const char* prefix, const char* path)
{
    auto must_quote = [](unsigned char c) { return c < 0x20 || c >= 0x7F || c == '"' || c == '\\'; };
    bool quoted = false, space = false;
    const char* const parts[] = {prefix, path};
    for (const char* part : parts)
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(part); *p != '\0'; ++p) {
            quoted = quoted || must_quote(*p);
            space = space || *p == ' ';
        }
    int length = 0;
    auto add = [&](char c) {
        if (length < size - 1)
            label[length] = c;
        ++length;
    };
    if (quoted)
        add('"');
    for (const char* part : parts)
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(part); *p != '\0'; ++p) {
            static const char named[] = "\a\b\t\n\v\f\r";
            static const char letters[] = "abtnvfr";
            if (!quoted || !must_quote(*p)) {
                add(static_cast<char>(*p));
            } else if (*p == '"' || *p == '\\') {
                add('\\');
                add(static_cast<char>(*p));
            } else if (*p != '\0' && std::strchr(named, *p) != nullptr) {
                add('\\');
                add(letters[std::strchr(named, *p) - named]);
            } else {
                add('\\');
                add(static_cast<char>('0' + (*p >> 6)));
                add(static_cast<char>('0' + ((*p >> 3) & 7)));
                add(static_cast<char>('0' + (*p & 7)));
            }
        }
    if (quoted)
        add('"');
    if (space)
        add('\t');
    if (size > 0)
        label[length < size ? length : size - 1] = '\0';
    return length;
}

diff_outcome diff_write(std::FILE* out, const char* path, int old_fd, int new_fd, long old_head, long new_head)
{
    const diff_sink to_stream{[](void* stream, const char* bytes, std::size_t length) {
                                  return std::fwrite(bytes, 1, length, static_cast<std::FILE*>(stream)) == length;
                              },
                              out};
    return diff_write(to_stream, path, old_fd, new_fd, old_head, new_head);
}

diff_outcome diff_write(const diff_sink& out, const char* path, int old_fd, int new_fd, long old_head, long new_head)
{
    failure = diff_failure::none;
    failure_error = 0;
    bs_attach(&old_text, old_fd);
    bs_attach(&new_text, new_fd);
    while (path[0] == '.' && path[1] == '/')
        for (path += 2; *path == '/';)
            ++path;
    while (*path == '/')
        ++path;
    diff_names names{path, false};

    // A head line of the old text that is the last head line of the new one, as
    // an empty line kept under a new tag, is common to both.
    if (old_head < 0)
        old_head = 0;
    if (new_head < 0)
        new_head = 0;
    bool equal = true;
    while (old_head > 0 && new_head > 0 && failure == diff_failure::none && equal) {
        if (lines_equal(old_head - 1, new_head - 1, &equal) && equal) {
            --old_head;
            --new_head;
        }
    }

    cursor at;
    at.old_head = old_head;
    at.new_head = new_head;
    context_ring ring;
    function_line before_ring;  // the latest function line before the ring's lines
    bool in_hunk = false;
    cursor hunk_start, hunk_end;
    function_line hunk_name;
    long trailing = 0;  // common lines since the hunk's last change
    while (failure == diff_failure::none) {
        unit u;
        if (!next_unit(&at, &u))
            break;
        if (u.kind == unit_kind::common) {
            if (in_hunk && ++trailing == context)
                hunk_end = u.finish;
            if (in_hunk && trailing == 2 * context + 1) {
                // Too far from the next change to share its context: the hunk is whole.
                in_hunk = false;
                if (!print_hunk(out, &names, hunk_start, hunk_end, hunk_name))
                    break;
            }
            if (ring.count == context) {
                note_name(&before_ring, ring.lines[0]);
                std::memmove(ring.lines, ring.lines + 1, sizeof ring.lines[0] * (context - 1));
                --ring.count;
            }
            ring.lines[ring.count++] = u;
            continue;
        }
        if (u.kind == unit_kind::change) {
            if (!in_hunk) {
                in_hunk = true;
                hunk_start = ring.count > 0 ? ring.lines[0].start : u.start;
                hunk_name = before_ring;
                remembered_count = 0;
            }
            for (int i = 0; i < ring.count; ++i)
                note_name(&before_ring, ring.lines[i]);
            ring.count = 0;
            note_name(&before_ring, u);
            trailing = 0;
            hunk_end = u.finish;
            if (remembered_count < remembered_room)
                remembered[remembered_count++] = u;
            continue;
        }
        if (in_hunk) {
            if (trailing < context)
                hunk_end = u.finish;
            print_hunk(out, &names, hunk_start, hunk_end, hunk_name);
        }
        break;
    }
    return {failure, failure_error, names.written};
}
