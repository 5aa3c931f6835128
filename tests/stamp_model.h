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

// What a run makes of the bytes of a file whose kind has `format` and whose date is
// `datebuf`; for a stamped file, `result` holds the new bytes. left_alone: UTF-32.
inline verdict expected(const std::string& bytes, const char* format, const std::string& datebuf,
                        std::string* result, bool keep_line_ends = false)
{
    const text_form form = form_of(bytes);
    if (form.utf32)
        return verdict::left_alone;
    const size_t start = form.mark.size(), w = form.unit;
    // The first line, one character a unit (none of the tag's when not ASCII), up
    // to its line end: LF, CR LF, a lone CR, or the end of the text.
    std::string text;
    size_t i = start;
    long u;
    while ((u = unit_at(bytes, i, form)) >= 0 && u != '\n' && u != '\r' && u != 0x1A) {
        text += u < 0x80 || w == 1 ? static_cast<char>(u) : '\x80';
        i += w;
    }
    std::string end;  // the line end's own bytes, in the tool's own words
    size_t end_bytes = 0;
    if (u == '\n') {
        end = "\n";
        end_bytes = w;
    } else if (u == '\r' && unit_at(bytes, i + w, form) == '\n') {
        end = "\r\n";
        end_bytes = 2 * w;
    } else if (u == '\r') {
        end = "\r";
        end_bytes = w;
    }
    if (text.empty() && end.empty())
        return verdict::unreadable;
    const std::string tag = tag_line(format, datebuf);
    const std::string first = text + (end.empty() ? "" : "\n");
    if (first.size() <= tag.size() && tag.compare(0, first.size(), first) == 0)
        return verdict::up_to_date;
    const bool replaced = i - start + end_bytes <= 256 && is_tag_line(text);
    size_t from = replaced ? i + end_bytes : start;
    // One blank line where the copy starts is dropped; a lone CR is one in a file
    // whose first line ends so.
    const long next = unit_at(bytes, from, form);
    if (next == '\n')
        from += w;
    else if (next == '\r' && unit_at(bytes, from + w, form) == '\n')
        from += 2 * w;
    else if (next == '\r' && end == "\r")
        from += w;
    std::string line_end = "\r\n";
    if (keep_line_ends && (end == "\n" || end == "\r"))
        line_end = end;
    std::string new_tag;
    for (char c : tag)
        new_tag += c == '\n' ? line_end : std::string(1, c);
    const bool exact = keep_line_ends || w > 1;
    *result = form.mark + encoded(new_tag, form) + (exact ? bytes.substr(from) : faithful_copy(bytes, from));
    return verdict::stamped;
}

}  // namespace stamp_model
