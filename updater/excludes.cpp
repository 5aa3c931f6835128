/*
 * Tests a path against wildcard patterns in turn and stops at the first that fits; a pattern
 * without a '/' sees only the last part of the path.
 */
#include "updater/excludes.h"

#include "support/xstrcmp.h"

#include <cstring>

namespace {

const char* without_dot_slash(const char* path)
{
    while (path[0] == '.' && path[1] == '/')
        for (path += 2; *path == '/';)
            ++path;
    while (*path == '/')
        ++path;
    return path;
}

}  // namespace

bool exclude_matches(const char* pattern, const char* path, bool directory)
{
    path = without_dot_slash(path);
    if (std::strchr(pattern, '/') == nullptr) {
        const char* slash = std::strrchr(path, '/');
        return xstrcmp(pattern, slash != nullptr ? slash + 1 : path) == 1;
    }
    // "./OLD" holds a '/', so it is cut to "OLD" here and fits that entry at the base, not
    // "a/OLD".
    pattern = without_dot_slash(pattern);
    if (xstrcmp(pattern, path) == 1)
        return true;
    const std::size_t pattern_length = std::strlen(pattern), length = std::strlen(path);
    if (!directory || pattern_length == 0 || (pattern[pattern_length - 1] != '*' && pattern[pattern_length - 1] != '/'))
        return false;
    enum { room = 4096 + 2 };
    char with_slash[room];
    // A path that leaves no room for the '/' and the NUL counts as not excluded.
    if (length + 2 > sizeof with_slash)
        return false;
    std::memcpy(with_slash, path, length);
    with_slash[length] = '/';
    with_slash[length + 1] = '\0';
    return xstrcmp(pattern, with_slash) == 1;
}

bool excluded_by(const char* const patterns[], int count, const char* path, bool directory)
{
    for (int i = 0; i < count; ++i)
        if (exclude_matches(patterns[i], path, directory))
            return true;
    return false;
}
