/*
 * Composes lines for standard error in a buffer the caller owns and writes them in pieces no
 * larger than it. The adders all end in the line_add that takes a length, which sends a full
 * buffer out through put_out; line_write adds the newline and sends the rest. The hook registered
 * here runs before a line's first piece alone. print_error stands apart and writes straight to its
 * stream.
 */
#include "support/report.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

int print_error(std::FILE* stream, const char* format, ...)
{
    // The first write may change errno; the report is about the error before it.
    const int error = errno;

    std::va_list args;
    va_start(args, format);
    const int message = std::vfprintf(stream, format, args);
    va_end(args);
    const int reason = std::fprintf(stream, ": %s\n", std::strerror(error));

    if (message < 0 || reason < 0)
        return -1;
    return message + reason;
}

namespace {

void (*before_line)() = nullptr;

// Standard error is unbuffered: one call, one write of what the line holds.
int put_out(report_line* line)
{
    if (!line->begun && before_line != nullptr)
        before_line();
    line->begun = true;
    const std::size_t length = line->length;
    // Emptied before the write's result is known: a piece that fails is dropped, and the buffer
    // takes new bytes either way.
    line->length = 0;
    return std::fwrite(line->text, 1, length, stderr) == length ? 0 : -1;
}

}  // namespace

void report_before_each_line(void (*flush_output)())
{
    before_line = flush_output;
}

void line_add(report_line* line, const char* piece, std::size_t length)
{
    while (length > 0) {
        if (line->length == sizeof line->text)
            put_out(line);
        std::size_t part = sizeof line->text - line->length;
        if (part > length)
            part = length;
        std::memcpy(line->text + line->length, piece, part);
        line->length += part;
        piece += part;
        length -= part;
    }
}

void line_add(report_line* line, const char* text)
{
    line_add(line, text, std::strlen(text));
}

void line_sink(void* line, const char* piece, std::size_t length)
{
    line_add(static_cast<report_line*>(line), piece, length);
}

void line_add_name(report_line* line, const char* name, bool always_quote)
{
    put_name(name, std::strlen(name), always_quote, line_sink, line);
}

void line_add_said(report_line* line, const char* text)
{
    put_said(text, std::strlen(text), line_sink, line);
}

void line_add_number(report_line* line, long long value)
{
    char digits[24];
    char* start = digits + sizeof digits;
    // Negated as unsigned, since the lowest long long has no positive counterpart: it becomes
    // 9223372036854775808, whose 19 digits and sign fit the 24 bytes.
    unsigned long long rest = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do
        *--start = static_cast<char>('0' + rest % 10);
    while ((rest /= 10) != 0);
    if (value < 0)
        *--start = '-';
    line_add(line, start, static_cast<std::size_t>(digits + sizeof digits - start));
}

void line_add_reason(report_line* line, int error)
{
    line_add(line, std::strerror(error));
}

int line_write(report_line* line)
{
    line_add(line, "\n", 1);
    const int written = put_out(line);
    // A line used again counts as new, so the hook runs for it once more.
    line->begun = false;
    return written;
}
