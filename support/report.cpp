#include "support/report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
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

void exit_error(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::exit(1);
}

std::FILE* open_or_exit(const char* path, const char* mode)
{
    std::FILE* stream = std::fopen(path, mode);
    if (stream == nullptr) {
        print_error(stderr, "Can't open %s", path);
        std::exit(1);
    }
    return stream;
}
