// An independent model of what one run makes of one file: read byte by byte with
// no buffer, in the simplest form that the rules allow. Tests and the fuzzer
// compare the tool with it.
#pragma once

#include <cstdio>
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

enum class verdict { unreadable, up_to_date, stamped };

// What a run makes of the bytes of a file whose kind has `format` and whose date is
// `datebuf`; for a stamped file, `result` holds the new bytes.
inline verdict expected(const std::string& bytes, const char* format, const std::string& datebuf,
                        std::string* result)
{
    // A UTF-8 byte-order mark stays first; the text begins after it.
    const std::string mark = "\xEF\xBB\xBF";
    const size_t start = bytes.compare(0, 3, mark) == 0 ? 3 : 0;
    size_t after_first = 0;
    const std::string line = read_line(bytes, start, 80, &after_first);
    if (line.empty())
        return verdict::unreadable;
    const std::string tag = tag_line(format, datebuf);
    if (line.size() <= tag.size() && tag.compare(0, line.size(), line) == 0)
        return verdict::up_to_date;
    size_t from = line.find("+++Date last modified: ") != std::string::npos ? after_first : start;
    // One blank line where the copy starts is dropped.
    if (bytes.compare(from, 1, "\n") == 0)
        from += 1;
    else if (bytes.compare(from, 2, "\r\n") == 0)
        from += 2;
    *result = bytes.substr(0, start) + with_crlf(tag) + faithful_copy(bytes, from);
    return verdict::stamped;
}

}  // namespace stamp_model
