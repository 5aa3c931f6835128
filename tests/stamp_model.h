// An independent model of what one run makes of one file: read byte by byte with
// no buffer, in the simplest form that the rules allow. Tests and the fuzzer
// compare the tool with it.
#pragma once

#include <cstdio>
#include <regex>
#include <string>

namespace stamp_model {

// One line read as DOS text from `from`: at most `room` characters, CR LF as one
// newline, ending at a Ctrl-Z; `end` is the offset just after it.
inline std::string read_line(const std::string& bytes, size_t from, size_t room, size_t* end)
{
    std::string line;
    size_t i = from;
    while (line.size() < room && i < bytes.size() && bytes[i] != '\x1A') {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            line += '\n';
            i += 2;
            break;
        }
        line += bytes[i++];
        if (line.back() == '\n')
            break;
    }
    *end = i;
    return line;
}

// The rest of the file as the copy writes it.
inline std::string faithful_copy(const std::string& bytes, size_t from)
{
    std::string out;
    bool verbatim = false;
    for (size_t i = from; i < bytes.size(); ++i) {
        verbatim = verbatim || bytes[i] == '\x1A';
        if (!verbatim && bytes[i] == '\n' && (i == from || bytes[i - 1] != '\r'))
            out += '\r';
        out += bytes[i];
    }
    return out;
}

// The tag line for a kind's format and a date text, newlines as the tool writes them.
inline std::string tag_line(const char* format, const std::string& datebuf)
{
    char text[64];
    std::snprintf(text, sizeof text, format, "+++Date last modified: ", datebuf.c_str());
    return text;
}

inline std::string with_crlf(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// How the text is stored, by its byte-order mark.
struct text_form {
    std::string mark;
    size_t unit = 1;
    bool big_endian = false;
    bool utf32 = false;
};

inline text_form form_of(const std::string& bytes)
{
    auto begins = [&](const std::string& mark) { return bytes.compare(0, mark.size(), mark) == 0; };
    using namespace std::string_literals;
    if (begins("\xFF\xFE\0\0"s) || begins("\0\0\xFE\xFF"s))
        return {bytes.substr(0, 4), 4, false, true};
    if (begins("\xFF\xFE"))
        return {"\xFF\xFE", 2, false, false};
    if (begins("\xFE\xFF"))
        return {"\xFE\xFF", 2, true, false};
    if (begins("\xEF\xBB\xBF"))
        return {"\xEF\xBB\xBF", 1, false, false};
    return {};
}

// The code unit at byte offset i, or -1 when no whole unit is left there.
inline long unit_at(const std::string& bytes, size_t i, const text_form& form)
{
    if (i + form.unit > bytes.size())
        return -1;
    const auto byte = [&](size_t k) { return static_cast<long>(static_cast<unsigned char>(bytes[k])); };
    if (form.unit == 1)
        return byte(i);
    return form.big_endian ? byte(i) << 8 | byte(i + 1) : byte(i + 1) << 8 | byte(i);
}

inline std::string encoded(const std::string& text, const text_form& form)
{
    std::string out;
    for (char c : text) {
        if (form.unit == 2 && form.big_endian)
            out += '\0';
        out += c;
        if (form.unit == 2 && !form.big_endian)
            out += '\0';
    }
    return out;
}

// A tag line's text, as the manual describes it for the comment styles of the kinds.
inline bool is_tag_line(const std::string& text)
{
    static const std::regex grammar(
        "[ \t]*(?:(?:;|#|@[Rr][Ee][Mm]|/\\*|//|\\|)[ \t]*)?\\+\\+\\+Date last modified: "
        "[0-9][0-9]-(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)--?[0-9]{4,}[ \t]*(?:\\*/)?[ \t]*");
    return std::regex_match(text, grammar);
}

enum class verdict { unreadable, left_alone, up_to_date, stamped };

// How much of a file the check reads: room for a #! line of 256 bytes, a blank line
// and a tag line of 256.
const size_t looked_at = 576;

// Bytes that are no text, within what the check reads: a NUL before the first line
// end, where a Ctrl-Z ends the first line only when nothing but NUL and Ctrl-Z
// follows it; a NUL right after a first LF or lone CR (before any Ctrl-Z); a CR LF
// of UTF-16; or NULs padding does not explain, two or more, on offsets of one
// parity, at least one byte in eight up to the last of them (UTF-16 without a mark).
inline bool not_text(const std::string& bytes, size_t from)
{
    using namespace std::string_literals;
    const size_t read = bytes.size() < looked_at ? bytes.size() : looked_at;
    const std::string seen = bytes.substr(from, read - from);
    if (seen.find('\0') == std::string::npos)
        return false;
    const size_t padding = seen.find_last_not_of("\0\x1A"s) == std::string::npos ? 0 : seen.find_last_not_of("\0\x1A"s) + 1;
    size_t i = 0;
    bool ended = false;
    for (; i < seen.size(); ++i) {
        if (seen[i] == '\0')
            return true;
        if (seen[i] == '\n' || seen[i] == '\r' || (seen[i] == '\x1A' && i + 1 >= padding))
            break;
        ended = ended || seen[i] == '\x1A';
    }
    if (!ended && i + 1 < seen.size() && seen[i] != '\x1A' && !(seen[i] == '\r' && seen[i + 1] == '\n') &&
        seen[i + 1] == '\0')
        return true;
    if (seen.find("\r\0\n\0"s) != std::string::npos || seen.find("\0\r\0\n"s) != std::string::npos)
        return true;
    size_t count = 0, odd = 0, last = 0;
    for (size_t at = 0; at + 1 < padding; ++at)
        if (seen[at] == '\0') {
            ++count;
            odd += at % 2;
            last = at;
        }
    return count >= 2 && (odd == 0 || odd == count) && count * 8 >= last + 1;
}

// A line of bytes from `from`: its text and its line end ("" for none), or false
// when it does not end within what the check reads.
inline bool byte_line(const std::string& bytes, size_t from, std::string* text, std::string* end)
{
    size_t i = from;
    while (i < bytes.size() && bytes[i] != '\n' && bytes[i] != '\r' && bytes[i] != '\x1A')
        ++i;
    *text = bytes.substr(from, i - from);
    *end = i == bytes.size() || bytes[i] == '\x1A' ? ""
           : bytes[i] == '\n'                      ? "\n"
           : i + 1 < bytes.size() && bytes[i + 1] == '\n' ? "\r\n"
                                                          : "\r";
    // The check must see one byte past a LF, a Ctrl-Z or the last byte read, two past a CR.
    const size_t seen = i + 1 + (*end == "\r\n" || *end == "\r" ? 1 : 0);
    return bytes.size() < looked_at || seen <= looked_at;
}

// Why a file is left alone, as the classic run says it of `name`.
inline std::string left_alone_report(const std::string& bytes, const std::string& name)
{
    if (form_of(bytes).utf32)
        return "Unable to read " + name + ": it is UTF-32 text\n";
    if (form_of(bytes).unit == 1 && not_text(bytes, form_of(bytes).mark.size()))
        return "Unable to read " + name + ": it is not text (it holds NUL bytes)\n";
    return "Unable to replace " + name + ": its #! line is longer than 256 bytes\n";
}

namespace detail {

// The first line of text from `start`, as the check judges it.
struct first_line {
    std::string text;     // one character a unit (none of the tag's when not ASCII)
    std::string end;      // the line end's own bytes, in the tool's own words
    size_t end_bytes = 0;
    size_t after = 0;     // the offset after it and its line end
    bool is_tag = false;  // a tag line as a whole
};

inline first_line line_at(const std::string& bytes, size_t start, const text_form& form)
{
    first_line f;
    const size_t w = form.unit;
    size_t i = start;
    long u;
    while ((u = unit_at(bytes, i, form)) >= 0 && u != '\n' && u != '\r' && u != 0x1A) {
        f.text += u < 0x80 || w == 1 ? static_cast<char>(u) : '\x80';
        i += w;
    }
    if (u == '\n') {
        f.end = "\n";
        f.end_bytes = w;
    } else if (u == '\r' && unit_at(bytes, i + w, form) == '\n') {
        f.end = "\r\n";
        f.end_bytes = 2 * w;
    } else if (u == '\r') {
        f.end = "\r";
        f.end_bytes = w;
    }
    f.after = i + f.end_bytes;
    f.is_tag = f.after - start <= 256 && is_tag_line(f.text);
    return f;
}

// One blank line at `from` is dropped; a lone CR is one in a file whose line ends so.
inline size_t past_blank(const std::string& bytes, size_t from, const text_form& form, const std::string& end)
{
    const size_t w = form.unit;
    const long next = unit_at(bytes, from, form);
    if (next == '\n')
        return from + w;
    if (next == '\r' && unit_at(bytes, from + w, form) == '\n')
        return from + 2 * w;
    if (next == '\r' && end == "\r")
        return from + w;
    return from;
}

inline std::string with_ends(const std::string& tag, const std::string& line_end)
{
    std::string out;
    for (char c : tag)
        out += c == '\n' ? line_end : std::string(1, c);
    return out;
}

}  // namespace detail

// What a run makes of the bytes of a file whose kind has `format` and whose date is
// `datebuf`; for a stamped file, `result` holds the new bytes. left_alone: UTF-32,
// no text, or a #! line too long (left_alone_report says which).
inline verdict expected(const std::string& bytes, const char* format, const std::string& datebuf,
                        std::string* result, bool keep_line_ends = false)
{
    using namespace detail;
    const text_form form = form_of(bytes);
    if (form.utf32)
        return verdict::left_alone;
    const size_t start = form.mark.size(), w = form.unit;
    if (w == 1 && not_text(bytes, start))
        return verdict::left_alone;
    const std::string tag = tag_line(format, datebuf);
    first_line first = line_at(bytes, start, form);

    // A #! line that is no tag line goes first, and the line after it is the one
    // judged; so does one below a tag line and one blank line (as 1.2.0 stamped).
    std::string shebang, shebang_end;
    size_t from_text = start;
    const auto shebang_at = [&](size_t at) { return start == 0 && bytes.compare(at, 2, "#!") == 0; };
    const size_t below_tag = first.is_tag ? past_blank(bytes, first.after, form, first.end) : 0;
    if (shebang_at(0) && !first.is_tag) {
        if (!byte_line(bytes, 0, &shebang, &shebang_end) || shebang.size() + shebang_end.size() > 256)
            return verdict::left_alone;
        from_text = shebang.size() + shebang_end.size();
        first = line_at(bytes, from_text, form);
    } else if (first.is_tag && shebang_at(below_tag)) {
        if (!byte_line(bytes, below_tag, &shebang, &shebang_end) || shebang.size() + shebang_end.size() > 256)
            return verdict::left_alone;
        const size_t from = past_blank(bytes, below_tag + shebang.size() + shebang_end.size(), form, first.end);
        const std::string ends = shebang_end.empty() ? "\n" : shebang_end;
        *result = shebang + ends + with_ends(tag, shebang_end == "\r\n" || shebang_end == "\r" ? shebang_end : "\n") +
                  bytes.substr(from);
        return verdict::stamped;
    }

    if (first.text.empty() && first.end.empty())
        return verdict::unreadable;
    const std::string line = first.text + (first.end.empty() ? "" : "\n");
    if (line.size() <= tag.size() && tag.compare(0, line.size(), line) == 0)
        return verdict::up_to_date;
    const size_t from = past_blank(bytes, first.is_tag ? first.after : from_text, form, first.end);
    if (!shebang.empty()) {
        // A script keeps its line ends; the tag lines end as its #! line does.
        const std::string ends = shebang_end == "\r\n" || shebang_end == "\r" ? shebang_end : "\n";
        *result = shebang + (shebang_end.empty() ? "\n" : shebang_end) + with_ends(tag, ends) + bytes.substr(from);
        return verdict::stamped;
    }
    std::string line_end = "\r\n";
    if (keep_line_ends && (first.end == "\n" || first.end == "\r"))
        line_end = first.end;
    const bool exact = keep_line_ends || w > 1;
    *result = form.mark + encoded(with_ends(tag, line_end), form) +
              (exact ? bytes.substr(from) : faithful_copy(bytes, from));
    return verdict::stamped;
}

}  // namespace stamp_model
