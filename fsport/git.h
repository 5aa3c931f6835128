// What a git repository says of the state of the files of its work tree, from
// one status (which names only what is not tracked and clean) and, where it has
// submodules, one read of .gitmodules; never a run per file. Every run has
// --no-optional-locks, so that asking changes nothing, not even the index.
#pragma once

#include "fsport/git_place.h"

#include <vector>

enum class git_state {
    clean,      // tracked, with no change in the index or the work tree
    changed,    // tracked, with a change in the index or the work tree (or in conflict)
    untracked,
    ignored,    // a file that git ignores, or one beneath an ignored directory
    elsewhere,  // beneath a submodule: another repository's
};

struct git_history;  // what its history has said, kept for the next question (git_dates.h)

// The status of one work tree: only the entries that are not clean, as git
// reports them (an untracked or ignored directory as one entry).
struct git_repo {
    git_repo() = default;
    git_repo(const git_repo&) = delete;
    git_repo& operator=(const git_repo&) = delete;
    ~git_repo();

    git_place place;
    struct entry {
        unsigned long offset;  // of the path in names; a directory's ends in '/'
        unsigned length;
        git_state state;
    };
    std::vector<char> names;
    std::vector<entry> entries;  // sorted by path, for lookups
    mutable git_history* history = nullptr;
};

// Lets go of what the repository's history has said (see git_dates.h).
void git_drop_history(const git_repo& repo);

// Runs the status of the place's work tree (and, where it has .gitmodules, reads
// where its submodules are); 0, or -1 with the error filled.
int git_load(git_repo* repo, const git_place& place, git_error* error);

// The state of a file by its path from the top (see git_path_from_top).
git_state git_state_of(const git_repo& repo, const char* path);
