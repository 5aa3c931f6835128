// The commits of the history from HEAD as one rev-list lists them, every commit
// before its parents: each with its author time, its parents and whether it is a
// boundary of a shallow clone; and the list of every commit with each of its
// parents, one line each, that diff-tree reads.
#pragma once

#include "fsport/git_place.h"

#include <vector>

struct git_graph {
    std::vector<char> text;          // what rev-list said, the ids in it
    int id_length = 0;               // 40 hexadecimal digits, or 64 in a SHA-256 repository
    std::vector<unsigned long> id_at;  // where each commit's id is in text
    std::vector<long long> time;     // its author time
    std::vector<int> parents_from;   // its parents are parents[parents_from[c], parents_from[c + 1])
    std::vector<int> parents;
    std::vector<unsigned char> boundary;  // listed in the shallow file: git shows it without parents
    std::vector<int> slots;          // ids hashed: a commit + 1, 0 for none

    int count() const { return static_cast<int>(time.size()); }
    int parent_count(int c) const { return parents_from[static_cast<std::size_t>(c) + 1] - parents_from[c]; }
    int parent(int c, int k) const { return parents[static_cast<std::size_t>(parents_from[c] + k)]; }
    const char* id(int c) const { return text.data() + id_at[static_cast<std::size_t>(c)]; }
};

// The rev-list that lists the history from HEAD (its output goes in text).
extern const char* const git_graph_arguments[];

// Reads what that rev-list said (in text), and the place's shallow file; 0, or -1
// with the error filled.
int git_graph_parse(const git_place& place, git_graph* graph, git_error* error);

// The commit of an id, or -1.
int git_graph_find(const git_graph& graph, const char* id, std::size_t length);

// A file in memory holding "COMMIT PARENT\n" for each commit and each of its
// parents in turn, and "COMMIT\n" for one without, in the graph's order; where each
// line begins (and, last, where they end) in *line_at. The descriptor, or -1 with
// errno set.
int git_graph_pairs(const git_graph& graph, std::vector<unsigned long>* line_at);
