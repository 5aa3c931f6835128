// How a judge reaches the file of an entry: the prober the read-ahead hands it, made
// for the taking thread (through the walk's checked descriptor) or for a worker
// (through a copy of that descriptor in the worker's own descriptor table).
#pragma once

#include "fsport/readahead.h"

// A worker's descriptor of the directory it judges entries of, kept while the
// entries it judges are of that directory.
struct directory_cache {
    bool own_table = false;
    bool no_copies = false;
    int process = -1;  // a pidfd of this process, in the worker's own table
    int record = -1;
    unsigned generation = 0;
    int fd = -1;
};

// What a judge's probe goes through: where to make it, and the descriptor of the
// entry's directory that the judging thread may use, fetched on first need.
struct entry_prober {
    readahead_entry* entry;
    file_probe* probe;
    directory_cache* cache;  // a worker's; null on the taking thread
    bool probed;
    bool only_cached;  // a worker's first pass over its chunk
    bool later;        // the first bytes were not cached: read in the second pass
    bool unavailable;  // a worker could not reach the directory: the taking thread will
};

entry_prober taker_prober(readahead_entry* entry, file_probe* probe);
entry_prober worker_prober(readahead_entry* entry, file_probe* probe, directory_cache* cache, bool only_cached,
                           bool probed);

// A worker's own descriptor table, so that its opens and closes need no lock shared
// with the others; what it holds of the taking thread's it gives back at once.
void directory_cache_own_table(directory_cache* cache);
// The worker is done: what its own table holds is closed.
void directory_cache_end(directory_cache* cache);
