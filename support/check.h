// Checks that stay compiled in whatever the build type: a failed check writes the
// assertion report to standard error and ends the process at once with status 1.
#pragma once

[[noreturn]] void check_failed(const char* expression, unsigned line, const char* file);

#define LMSTAMP_CHECK(expression) \
    ((expression) ? (void)0 : check_failed(#expression, __LINE__, __FILE_NAME__))
