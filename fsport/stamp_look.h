// What a look at a file tells, without writing anything, of the lasting refusals
// of the safe replace (see replace.h): the name is a symbolic link, the file has
// other names, the file system is mounted read-only, or, on a file system that
// holds owners of its own, the run could not give a copy the file's owner and
// group. What only a write shows (a mode or flags the file system does not keep,
// another program writing meanwhile) is left to the stamp.
#pragma once

#include "fsport/file_status.h"
#include "fsport/replace.h"
#include "fsport/sizes.h"

struct stamp_look {
    replace_step refused;  // none, symbolic_link, hard_links, create (with EROFS) or owner
    int error;
    int links;             // hard_links: how many names
    char link_target[name_size];  // symbolic_link: where it points, when that fits
};

// Looks at the file `name` of dir_fd, opened with the status `target`, in the
// order the replace would meet each refusal.
void look_before_stamp(int dir_fd, const char* name, const file_status& target, stamp_look* look);
