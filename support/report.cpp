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
