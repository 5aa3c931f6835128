// What a git repository knows of the files of its work tree, from a few runs of
// git per repository and never one per file: where the work tree's top is and
// whether the clone is shallow (one rev-parse), the state of every file (one
// status, which names only what is not tracked and clean), and the author time
// of the last commit that changed each of the files asked about (one log). Every
// run has --no-optional-locks, so that asking changes nothing, not even the index.
#pragma once

#include "fsport/git_run.h"
#include "fsport/sizes.h"

#include <vector>

enum { git_path_size = path_size };

// The work tree that a directory belongs to.
struct git_place {
    char top[git_path_size];     // a path to the top: the directory, then "../" as often as needed
    char prefix[git_path_size];  // the directory from the top, "" or ending in '/'
    unsigned long long device, inode;  // of the top, which tells work trees apart
    bool shallow;                // a shallow clone: history ends at a boundary
};

// Fills the place of a directory; 0, or -1 with the error filled: outside a work
// tree, without git, or where git refuses the repository.
int git_find_place(const char* directory, git_place* place, git_error* error);

bool git_same_work_tree(const git_place& a, const git_place& b);

// The place of a directory within a work tree known already, found without
// running git: true, and the prefix filled, when the directory lies beneath its top.
bool git_place_within(const git_place& known, const char* directory, git_place* place);

enum class git_state {
    clean,      // tracked, with no change in the index or the work tree
    changed,    // tracked, with a change in the index or the work tree (or in conflict)
    untracked,
    ignored,    // a file that git ignores, or one beneath an ignored directory
    elsewhere,  // beneath a submodule: another repository's
};

// The status of one work tree: only the entries that are not clean, as git
// reports them (an untracked or ignored directory as one entry).
struct git_repo {
    git_place place;
    struct entry {
        unsigned long offset;  // of the path in names; a directory's ends in '/'
        unsigned length;
        git_state state;
    };
    std::vector<char> names;
    std::vector<entry> entries;  // sorted by path, for lookups
};

// Runs the status of the place's work tree (and, where it has .gitmodules, reads
// where its submodules are); 0, or -1 with the error filled.
int git_load(git_repo* repo, const git_place& place, git_error* error);

// The state of a file by its path from the top (see git_path_from_top).
git_state git_state_of(const git_repo& repo, const char* path);

// The path from the top of a file given below the place's directory: the
// length, written when it fits in size, as snprintf does.
int git_path_from_top(const git_place& place, const char* below, char* path, int size);

enum class git_dating { dated, beyond_boundary, not_found };

struct git_date {
    git_dating how;
    long long time;  // dated: the author time, seconds since 1970-01-01 UTC
};

// The last commit that changed each path (from the top), from one log of the
// history from HEAD, newest first, that stops once all are found; a merge counts
// as changing a file where it differs from every parent. In a shallow clone, a
// path whose last change lies beyond the boundary cannot be dated; nor can one
// that no commit changed.
// 0, or -1 with the error filled (dates then says nothing).
int git_last_changes(const git_repo& repo, const char* const paths[], int count, git_date dates[], git_error* error);
