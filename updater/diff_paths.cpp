/*
 * Builds the path a diff header shows by joining two parts: the operand's directory below the
 * current one, and the entry's path below that operand. The first part is worked out once per
 * operand by diff_paths_begin and kept in dp; diff_path_of looks it up by the operand a directory
 * record belongs to. So begin must have succeeded with --diff on before a path is asked for.
 */
#include "updater/diff_paths.h"

#include "fsport/operand_path.h"
#include "fsport/walk.h"
#include "updater/notices.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct diff_paths_state {
    char** bases = nullptr;  // each operand's directory below the current one: "" or "sub/deep"
    int count = 0;
    char* path = nullptr;    // the path in hand
    std::size_t room = 0;
} dp;

// The directory an operand's files are in, as the walk names them: itself, or
// the part before a file's last name.
char* directory_part(const char* operand)
{
    char* part = strdup(operand);
    if (part == nullptr)
        std::abort();
    char* slash = std::strrchr(part, '/');
    // "a/b.c" becomes "a", "/b.c" keeps its slash as "/", and "b.c" becomes "".
    if (!path_is_directory(operand))
        *(slash == nullptr ? part : slash == part ? slash + 1 : slash) = '\0';
    return part;
}

void make_room(std::size_t length)
{
    if (length + 1 <= dp.room)
        return;
    dp.room = length + 256;
    dp.path = static_cast<char*>(std::realloc(dp.path, dp.room));
    if (dp.path == nullptr)
        std::abort();
}

}  // namespace

bool diff_paths_begin(const options& o)
{
    // Frees the bases of an earlier run, so begin may be called again, also after a refusal.
    diff_paths_end();
    if (!o.diff)
        return true;
    dp.count = o.operand_count > 0 ? o.operand_count : 1;
    // Zeroed, so that diff_paths_end can free the whole array when a refusal stops the loop
    // halfway.
    dp.bases = static_cast<char**>(std::calloc(static_cast<std::size_t>(dp.count), sizeof(char*)));
    if (dp.bases == nullptr)
        std::abort();
    for (int i = 0; i < dp.count; ++i) {
        char* part = directory_part(o.operand_count > 0 ? o.operands[i] : ".");
        std::size_t length = 0;
        // The first call only measures; the second fills a buffer of that length plus the NUL.
        operand_place place = operand_below_here(part, nullptr, 0, &length);
        if (place == operand_place::below) {
            dp.bases[i] = static_cast<char*>(std::malloc(length + 1));
            if (dp.bases[i] == nullptr)
                std::abort();
            place = operand_below_here(part, dp.bases[i], length + 1, &length);
        }
        std::free(part);
        if (place == operand_place::outside)
            report_operand_refused("--diff shows paths below the current directory: ", o.operands[i]);
        if (place == operand_place::link_then_up)
            report_operand_refused("--diff takes no '..' after a symbolic link, whose meaning depends on the link: ",
                   o.operands[i]);
        if (place != operand_place::below)
            return false;
    }
    return true;
}

void diff_paths_end()
{
    for (int i = 0; i < dp.count; ++i)
        std::free(dp.bases[i]);
    std::free(dp.bases);
    dp.bases = nullptr;
    dp.count = 0;
}

const char* diff_path_of(int directory, const char* name)
{
    const char* base = dp.bases[walk_operand_of(directory)];
    const std::size_t base_length = std::strlen(base);
    const std::size_t gap = base_length > 0 ? 1 : 0;
    make_room(base_length + gap);
    std::size_t below = walk_below(directory, name, dp.path + base_length + gap, dp.room - base_length - gap);
    // The name did not fit, so the buffer grows and the name is written again. With base "sub", a
    // room of 260 and a name of 300 bytes, 305 are needed and the room becomes 560.
    if (base_length + gap + below + 1 > dp.room) {
        make_room(base_length + gap + below);
        below = walk_below(directory, name, dp.path + base_length + gap, dp.room - base_length - gap);
    }
    std::memcpy(dp.path, base, base_length);
    if (gap > 0)
        dp.path[base_length] = '/';
    return dp.path;
}
