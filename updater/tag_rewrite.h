// The tag rewrite: the new tag line, then the rest of the old text, written through
// the safe replace, so that the file gets the new text whole or keeps the old.
#pragma once

#include "fsport/probe.h"
#include "fsport/replace.h"
#include "updater/tag_check.h"

enum class rewrite_result {
    stamped,
    lasting,         // reported: the file can never be stamped as it stands
    failed,          // reported: the file is as it was
    stamped_unsafe,  // reported: the file is stamped, but its directory was not synced
};

// Stamps the file `name` of the area's directory that the check found in need of a
// tag, reading the rest of its text through the probe's open descriptor, which it
// closes. `where` is what the names are shown after: "" or a directory and a slash.
rewrite_result rewrite_tag(scratch_area* area, const char* where, const char* name, file_probe* input,
                           const check_result& found);
