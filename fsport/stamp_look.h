// What a look at a file tells, without writing anything, of the lasting refusals
// of the safe replace (see replace.h): the name is a symbolic link, the file has
// other names, the file system is mounted read-only, the scratch directory is no
// directory or one the run may not use, the run could not give a copy the file's
// owner and group (on a file system that holds owners of its own), the file or
// its directory may not be replaced (immutable or append-only), or the run may
// not write the directory. What only a write shows (a mode or flags the file
// system does not keep, another program writing meanwhile) is left to the stamp.
#pragma once

#include "fsport/file_status.h"
#include "fsport/replace.h"
#include "fsport/sizes.h"
#include "fsport/walk.h"

// What a look at a directory tells for each of its files, looked at once.
struct stamp_look_directory {
    int fd;
    bool read_only;      // mounted so
    bool writable;       // the run may make and remove names in it
    bool owners_judged;  // a file system that keeps owners as they are, and one the run may write to
    bool set_group;      // set-group-ID: a copy made there gets the directory's group
    bool unchangeable;   // immutable or append-only: no name in it may be replaced
    unsigned group;
    bool scratch_there;      // its scratch directory exists, and may be used
    replace_step scratch;    // or why it may not: scratch_dir (with scratch_error), scratch_owner
    int scratch_error;
};

struct stamp_look {
    replace_step refused;  // none, symbolic_link, hard_links, scratch_dir, scratch_owner, create, owner or
                           // put_in_place (with EPERM or EACCES)
    int error;
    int links;             // hard_links: how many names
    char link_target[name_size];  // symbolic_link: where it points, when that fits
};

void look_at_directory(int dir_fd, unsigned long long device, stamp_look_directory* d);

// Looks at the file `name` of the directory, which the walk listed as `type` and
// which was opened with the status `target`, in the order the replace would meet
// each refusal. Only a name the listing did not say is a regular file is looked
// at afresh.
void look_before_stamp(const stamp_look_directory& d, const char* name, entry_type type, const file_status& target,
                       stamp_look* look);
