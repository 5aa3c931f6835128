// When each file last changed, as `git log -1 -- PATH` names it: for many files at
// once, from two runs of git per repository (a rev-list of the history and a
// diff-tree of its commits), never one per file.
#pragma once

#include "fsport/git.h"

enum class git_dating { dated, beyond_boundary, not_found };

struct git_date {
    git_dating how;
    long long time;  // dated: the author time, seconds since 1970-01-01 UTC
};

// The history of the repository will be asked about: git may begin telling it,
// in the background, while the run goes on, of which at most `kept` bytes are
// kept for the batches of dates to come (past them, each asks git again).
enum : std::size_t { git_kept_history = std::size_t{64} << 20 };
void git_expect_dates(const git_repo& repo, std::size_t kept = git_kept_history);

// The commit that last changed each path (from the top), as git's default history
// simplification finds it for that path alone, and its author time. A path whose
// commit is a boundary of a shallow clone (one listed in its shallow file, which
// git shows without parents) cannot be dated: its last change lies beyond; nor can
// one that no commit changed. 0, or -1 with the error filled (dates then say
// nothing).
int git_last_changes(const git_repo& repo, const char* const paths[], int count, git_date dates[], git_error* error);
