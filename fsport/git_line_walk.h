// The walk behind git_last_changes: the line of commits of every asked path
// followed down the history at once, commit by commit in the graph's order (each
// before its parents), as diff-tree's lines tell where each commit differs from
// each of its parents in turn. Each commit carries the set of paths whose line
// has come to it; sets that meet are joined, and a path that leaves its set alone
// gets a new place in another, so the work grows with what git prints, not with
// paths times commits.
#pragma once

#include "fsport/git_dates.h"
#include "fsport/git_graph.h"

#include <vector>

struct line_walk {
    const git_graph* g = nullptr;
    // The asked paths, each distinct one once, hashed by its bytes.
    std::vector<const char*> text;
    std::vector<std::size_t> length;
    std::vector<unsigned long long> hash;
    std::vector<int> slots;       // a path + 1, 0 for none
    std::vector<int> distinct_of;  // of each asked path
    std::vector<git_date> result;  // of each distinct path
    int settled = 0;               // paths named, or whose line ended

    // The sets: nodes joined under a root, each set's nodes also on a list kept at
    // its root. A node stands for a path, or for none once that path left it.
    std::vector<int> up, next, head, tail, node_path;
    std::vector<int> node_of;  // each path's node
    std::vector<int> set_of;   // each commit's set (its root), -1 for none

    // The commit in hand: what its differences from its parents so far say.
    std::vector<int> marked_at, changed;  // of each path: the commit, from how many parents it differs
    std::vector<int> touched;
    int commit = -1, slot = 0;
    long line = 0;  // diff-tree's lines begun
};

// Starts every path's line at HEAD, the graph's first commit.
void line_walk_begin(line_walk* w, const git_graph& g, const char* const paths[], int count);

// diff-tree's next line begins with this commit id: false when it is not the
// commit the line is for.
bool line_walk_next(line_walk* w, const char* id);

// A path that diff-tree names in the line in hand.
void line_walk_entry(line_walk* w, const char* path, std::size_t length);

// diff-tree's last line has ended: false when it was not the graph's last.
bool line_walk_end(line_walk* w, long lines);

inline bool line_walk_done(const line_walk& w)
{
    return w.settled == static_cast<int>(w.text.size());
}

inline git_date line_walk_date(const line_walk& w, int asked)
{
    return w.result[static_cast<std::size_t>(w.distinct_of[static_cast<std::size_t>(asked)])];
}
