#include "support/check.h"

#include <cstdio>
#include <unistd.h>

void check_failed(const char* expression, unsigned line, const char* file)
{
    // Standard error is unbuffered, so both lines are out before the process ends.
    std::fprintf(stderr, "Assertion failure: '%s' on line %u in file '%s'\n", expression, line, file);
    std::fputs("\nabnormal program termination\n", stderr);
    // No exit handlers and no flushing of buffered streams: what is pending is lost.
    _exit(1);
}
