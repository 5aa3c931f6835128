/*
 * Builds the path shown for an entry or its scratch copy as a pointer and length; quoting waits
 * until the path is put out.
 */
#include "updater/shown.h"

#include "fsport/replace.h"
#include "fsport/walk.h"

#include <cstdio>
#include <cstring>

shown_path path_of(entry_ref e, const char* name)
{
    if (e.directory < 0)
        return {name, std::strlen(name)};
    shown_path p;
    p.text = walk_shown(e.directory, name, &p.length);
    return p;
}

shown_path scratch_path_of(entry_ref e, bool copy, char* room, std::size_t size)
{
    // With a negative directory the result points into room, so room must outlive it; a name
    // longer than size allows is cut.
    std::snprintf(room, size, "%s%s%s", scratch_dir_name, copy ? "/" : "", copy ? e.name : "");
    return path_of(e, room);
}

void put_path(shown_path p, bool quoted, text_sink put, void* context)
{
    put_name(p.text, p.length, quoted, put, context);
}
