// Where a directory stands in git's eyes: the work tree it belongs to (its top
// and the directory's path from there) and whether that clone is shallow, found
// by the layout of the directories where that is certain and by one rev-parse
// where it is not.
#pragma once

#include "fsport/git_run.h"
#include "fsport/sizes.h"

enum { git_path_size = path_size };

// The work tree that a directory belongs to.
struct git_place {
    char top[git_path_size];     // a path to the top: the directory, then "../" as often as needed
    char prefix[git_path_size];  // the directory from the top, "" or ending in '/'
    unsigned long long device, inode;  // of the top, which tells work trees apart
    bool shallow;                // a shallow clone: history ends at the commits of its shallow file
    char shallow_file[git_path_size];  // with shallow: that file
};

// Fills the place of a directory; 0, or -1 with the error filled: outside a work
// tree, without git, or where git refuses the repository.
int git_find_place(const char* directory, git_place* place, git_error* error);

bool git_same_work_tree(const git_place& a, const git_place& b);

// The place of a directory within a work tree known already, found without
// running git: true, and the prefix filled, when the directory lies beneath its top.
bool git_place_within(const git_place& known, const char* directory, git_place* place);

// Whether the environment names the repository (GIT_DIR, GIT_WORK_TREE): git then
// finds no other, for any directory.
bool git_repository_named();

// The top of the work tree git would find for a directory, as far as the layout
// makes it certain (no variable that names the repository or limits the search):
// true, with the identity of the nearest directory above or at it that holds a
// .git, when git's own search would stop there too.
bool git_nearest_top(const char* directory, unsigned long long* device, unsigned long long* inode);

// The path from the top of a file given below the place's directory: the
// length, written when it fits in size, as snprintf does.
int git_path_from_top(const git_place& place, const char* below, char* path, int size);
