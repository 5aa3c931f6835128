/*
 * Builds each progress line in a fixed buffer on the stack and hands it to stdout in one write.
 * The functions share a switch, on from the start, and the errno of the first failed write.
 * Printing goes on after a failure without a word; progress_finish must therefore come last, to
 * flush and to turn what was remembered into a report and a result.
 */
#include "updater/progress.h"

#include "support/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int first_write_error = 0;  // errno of the first progress line that did not go out
bool enabled = true;

// One line being put together: long enough for the longest name (255 bytes) and
// the longest text beside it.
struct line_text {
    char text[512];
    std::size_t length = 0;

    void add(const char* piece, std::size_t size)
    {
        // What does not fit is cut off without notice; length never passes 512, so the subtraction
        // cannot wrap.
        if (size > sizeof text - length)
            size = sizeof text - length;
        std::memcpy(text + length, piece, size);
        length += size;
    }
    void add(const char* piece) { add(piece, std::strlen(piece)); }

    void add_number(long long value)
    {
        char digits[24];
        char* start = digits + sizeof digits;
        // Negated as unsigned, as the lowest long long has no positive counterpart.
        unsigned long long rest =
            value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
        do
            *--start = static_cast<char>('0' + rest % 10);
        while ((rest /= 10) != 0);
        if (value < 0)
            *--start = '-';
        add(start, static_cast<std::size_t>(digits + sizeof digits - start));
    }

    // The tool has one thread: the unlocked form skips a lock no one else takes.
    void put() const
    {
        if (!enabled)
            return;
        // Only the first failure is kept, as later ones may just follow from it; EIO stands in
        // when errno says nothing.
        if (fwrite_unlocked(text, 1, length, stdout) != length && first_write_error == 0)
            first_write_error = errno != 0 ? errno : EIO;
    }
};

}  // namespace

void progress_enable(bool on)
{
    enabled = on;
}

void progress(const char* prefix, const char* text)
{
    line_text line;
    line.add(prefix);
    line.add(text);
    line.put();
}

void progress_line(const char* prefix, const char* text)
{
    line_text line;
    line.add(prefix);
    line.add(text);
    line.add("\n", 1);
    line.put();
}

void progress_column(const char* name, const char* rest)
{
    static const char spaces[] = "            ";
    line_text line;
    line.add(name);
    // A name of 3 bytes gets 9 spaces, one of 12 or more gets none.
    if (line.length < 12)
        line.add(spaces, 12 - line.length);  // padded, never cut
    line.add(rest);
    line.put();
}

void progress_numbers(const char* names[3], const long values[3])
{
    line_text line;
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            line.add(", ", 2);
        line.add(names[i]);
        line.add("=", 1);
        line.add_number(values[i]);
    }
    line.add("\n", 1);
    line.put();
}

void progress_number(const char* prefix, long long value)
{
    line_text line;
    line.add(prefix);
    line.add_number(value);
    line.add("\n", 1);
    line.put();
}

int progress_finish()
{
    // The flush comes before the ferror test, since buffered output may fail only now.
    if (std::fflush(stdout) != 0 && first_write_error == 0)
        first_write_error = errno;
    if (first_write_error == 0 && !std::ferror(stdout))
        return 0;
    errno = first_write_error != 0 ? first_write_error : EIO;
    print_error(stderr, "lmstamp: write error");
    return 1;
}
