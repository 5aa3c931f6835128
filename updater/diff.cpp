#include "updater/diff.h"

#include "updater/diff_lines.h"

#include <cerrno>
#include <cstring>

// The diff is found in one pass over both texts and printed hunk by hunk: once a
// hunk's extent is known, the reading goes back to its start and prints it, then
// carries on where the search stopped. A run of changed lines prints its old
// lines, then goes back once more and prints the new ones, so no line is held.

namespace {

const long context = diff_context;

// Output, with the first diff_failed kept.
bool put(const diff_sink& out, const void* bytes, std::size_t length)
{
    if (length > 0 && !out.put(out.context, static_cast<const char*>(bytes), length))
        return diff_fail(diff_failure::output);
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
                return diff_fail(side_of(source));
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
    return a.old_at == b.old_at && a.new_at == b.new_at && a.old_head == b.old_head && a.new_head == b.new_head &&
           a.lead == b.lead;
}

struct diff_names {
    const char* path;
    bool written;
};

// The two header lines, the label of each put out piece by piece, however long.
bool print_headers(const diff_sink& out, diff_names* names)
{
    if (names->written)
        return true;
    names->written = true;
    return put(out, "--- ") && diff_put_label(out, "a/", names->path) && put(out, "\n+++ ") &&
           diff_put_label(out, "b/", names->path) && put(out, "\n");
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
            if (!print_lines(out, &diff_old, u.start.old_at, 1, ' '))
                return false;
        } else if (u.kind == unit_kind::change) {
            if (!print_lines(out, &diff_old, u.start.old_at, u.old_lines, '-') ||
                !print_lines(out, &diff_new, u.start.new_at, u.new_lines, '+'))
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

}  // namespace

bool diff_put_label(const diff_sink& out, const char* prefix, const char* path)
{
    auto must_quote = [](unsigned char c) { return c < 0x20 || c >= 0x7F || c == '"' || c == '\\'; };
    bool quoted = false, space = false;
    const char* const parts[] = {prefix, path};
    for (const char* part : parts)
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(part); *p != '\0'; ++p) {
            quoted = quoted || must_quote(*p);
            space = space || *p == ' ';
        }
    if (quoted && !put(out, "\""))
        return false;
    for (const char* part : parts) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(part);
        while (*p != '\0') {
            // A run that needs no escape goes out whole.
            const unsigned char* run = p;
            while (*p != '\0' && !(quoted && must_quote(*p)))
                ++p;
            if (!put(out, run, static_cast<std::size_t>(p - run)))
                return false;
            if (*p == '\0')
                break;
            static const char named[] = "\a\b\t\n\v\f\r";
            static const char letters[] = "abtnvfr";
            char escape[4] = {'\\', static_cast<char>(*p), 0, 0};
            std::size_t length = 2;
            if (*p != '"' && *p != '\\' && std::strchr(named, *p) != nullptr) {
                escape[1] = letters[std::strchr(named, *p) - named];
            } else if (*p != '"' && *p != '\\') {
                escape[1] = static_cast<char>('0' + (*p >> 6));
                escape[2] = static_cast<char>('0' + ((*p >> 3) & 7));
                escape[3] = static_cast<char>('0' + (*p & 7));
                length = 4;
            }
            if (!put(out, escape, length))
                return false;
            ++p;
        }
    }
    return (!quoted || put(out, "\"")) && (!space || put(out, "\t"));
}

int diff_label(char* label, int size, const char* prefix, const char* path)
{
    struct room {
        char* label;
        int size;
        int length;
    } r{label, size, 0};
    const diff_sink into{[](void* context, const char* bytes, std::size_t length) {
                             room& to = *static_cast<room*>(context);
                             for (std::size_t i = 0; i < length; ++i, ++to.length)
                                 if (to.length < to.size - 1)
                                     to.label[to.length] = bytes[i];
                             return true;
                         },
                         &r};
    diff_put_label(into, prefix, path);
    if (size > 0)
        label[r.length < size ? r.length : size - 1] = '\0';
    return r.length;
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
    diff_failed = diff_failure::none;
    diff_error = 0;
    bs_attach(&diff_old, old_fd);
    bs_attach(&diff_new, new_fd);
    while (path[0] == '.' && path[1] == '/')
        for (path += 2; *path == '/';)
            ++path;
    diff_names names{path, false};

    // A head line of the old text that is the last head line of the new one, as
    // an empty line kept under a new tag, is common to both.
    if (old_head < 0)
        old_head = 0;
    if (new_head < 0)
        new_head = 0;
    bool equal = true;
    while (old_head > 0 && new_head > 0 && diff_failed == diff_failure::none && equal) {
        if (lines_equal(old_head - 1, new_head - 1, &equal) && equal) {
            --old_head;
            --new_head;
        }
    }

    // And head lines the two begin with alike, as a #! line kept first.
    long lead = 0;
    equal = true;
    while (lead < old_head && lead < new_head && diff_failed == diff_failure::none && equal)
        if (lines_equal(lead, lead, &equal) && equal)
            ++lead;

    cursor at;
    at.lead = lead;
    at.old_head = old_head - lead;
    at.new_head = new_head - lead;
    context_ring ring;
    function_line before_ring;  // the latest function line before the ring's lines
    bool in_hunk = false;
    cursor hunk_start, hunk_end;
    function_line hunk_name;
    long trailing = 0;  // common lines since the hunk's last change
    while (diff_failed == diff_failure::none) {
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
    return {diff_failed, diff_error, names.written};
}
