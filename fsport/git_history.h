// The history of one repository as git tells it, for git_dates.cpp: the rev-list
// of its commits (git_graph.h) and diff-tree's line for each commit and each of its
// parents, read on a thread of their own from the moment the history is first
// wanted, so that git works while the run goes on, and kept, up to a bound, for
// every batch of dates that asks. Only whole lines are shown to the reader.
#pragma once

#include "fsport/git_graph.h"

#include <pthread.h>

enum class history_stage { listing, reading, ended, cut, failed };

struct git_history {
    git_place place;
    git_graph graph;                     // set once listing is over
    std::vector<unsigned long> line_at;  // where each line of diff-tree's input begins, and its end
    int pairs = -1;                      // that input
    char* said = nullptr;                // diff-tree's output, whole lines first
    std::size_t bound = 0;               // the most of it kept
    std::size_t size = 0, whole = 0;     // bytes read; of them, bytes of whole lines
    long lines_said = 0;                 // the lines those hold
    history_stage stage = history_stage::listing;
    git_error error{};                   // failed: why
    pid_t git = -1;                      // the git being read
    bool stopping = false;
    pthread_mutex_t lock;
    pthread_cond_t moved;
    pthread_t thread;
    bool threaded = false;
};

// The arguments of diff-tree that reads the lines.
extern const char* const git_history_diff_tree[];

// Starts telling the history of the place's work tree, on a thread of its own (or
// at once, where no thread can be had), keeping at most `bound` bytes of what
// diff-tree says.
git_history* git_history_start(const git_place& place, std::size_t bound);

// What is said once it holds more than `whole` bytes of whole lines, or once it
// has stopped (ended, cut at its bound, or failed): the stage, and whole and
// lines_said as they then are.
struct history_view {
    history_stage stage;
    std::size_t whole;
    long lines_said;
};
history_view git_history_wait(git_history* h, std::size_t whole);

// Stops git and the thread, and lets everything go.
void git_history_stop(git_history* h);
