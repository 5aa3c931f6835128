// Read-ahead for the tag check: worker threads open, stat and read the first bytes
// of the files of a walk ahead of the one thread that checks, prints and stamps,
// which takes the entries back strictly in the order it gave them. Memory is a
// fixed ring of entries, whatever the size of a directory or the depth of a tree.
// Without workers the ring is a plain queue, and each probe is made when its
// entry is taken.
#pragma once

#include "fsport/probe.h"

enum { readahead_room = 1024, readahead_chunk = 64, readahead_directories = 64 };

struct readahead_entry {
    int event;           // the caller's: what the entry stands for
    const void* detail;  // the caller's, carried along
    bool probe;          // to be opened and read
    bool probed;         // it has been
    bool ahead;          // by a worker, whose descriptor is closed
    int directory;       // the directory record it belongs to
    int error;           // the caller's, carried along
    char name[256];
    file_probe result;   // when probe: filled by the time the entry is taken
};

// Workers the machine warrants for a walk: min(cores, 8), or 0 on a single core.
int readahead_workers_wanted();

// An empty ring, the workers ended; reading ahead is off until readahead_begin.
void readahead_reset();

// The directory the entries pushed from now on belong to, named by its path from
// the current directory ("" for the current directory itself). Returns its record,
// or -1 when every record is in use by entries not yet taken (take some first).
int readahead_directory(const char* path, unsigned long long length);
const char* readahead_directory_path(int directory);

// The next free entry at the back of the ring, or null when the ring is full.
readahead_entry* readahead_push();

// Starts the workers (they stay for the rest of the run) and lets them read ahead
// from the entries pushed so far on. False when no worker could be started.
bool readahead_begin(int workers);
bool readahead_running();

// The entries pushed so far may be read ahead (call before waiting on the front).
void readahead_publish();

// The oldest entry, its probe made; null when the ring is empty.
readahead_entry* readahead_front();
void readahead_pop();
unsigned readahead_held();

// Stops reading ahead: what the workers have not read yet they leave, and the
// entries not yet taken are probed when they are taken, as without workers.
void readahead_drop();

// Ends the workers (at the end of the run).
void readahead_end();
