// A repository with a history as projects grow one, for the benchmarks of --git.
#pragma once

#include <string>

// A history as a project grows one, made at once by git fast-import: `files`
// untagged sources in 200 directories added by the first commit, then `commits`
// in all, of which `merges` merge a side branch of four commits back into the
// main line (which moved meanwhile), the others changing ten files each.
bool write_history(const std::string& root, int files, int commits, int merges);

// The command that does by itself each part of what --check --git -r does there:
// the check, git's status, and the rev-list and diff-tree that date the files (its
// input written in `work`); empty when git cannot list the history.
std::string history_baseline(const std::string& lmstamp, const std::string& root, const std::string& work);
