// Read-ahead for the check: the entries of the walk pass through a fixed ring, in
// order. In a large walk, on more than one core, worker threads judge the entries
// ahead (the caller's judge: it may open and read the file through a probe) of the
// one thread that takes them back, strictly in the order of the walk, and acts.
// Without workers each entry is judged when it is taken. Memory is the ring,
// whatever the size of a directory or the depth of a tree.
#pragma once

#include "fsport/probe.h"
#include "fsport/sizes.h"
#include "fsport/walk.h"

enum { readahead_room = 1024, readahead_chunk = 32, readahead_verdict_room = 1536 };

// An entry as the taking thread holds it. Workers read its first line; what they
// write (the verdict) lies in memory of its own, so that neither side writes a line
// the other holds.
struct readahead_entry {
    walk_event event;
    entry_type type;
    bool operand;
    bool judged_here;    // the read-ahead's own: judged by the taking thread
    int directory;       // its walk record, held while the entry is in the ring
    int error;
    char name[name_size];
    unsigned char* verdict;  // readahead_verdict_room bytes, the judge's
    bool ahead;          // judged by a worker, with a descriptor of its own, closed since
    file_probe probe;    // as the taking thread's judge made it: left open for a write
};

// The probe of an entry, made on the judge's first ask, through the descriptor of
// its directory that the judging thread may use. Null when a worker finds the first
// bytes out of the page cache: their reading has begun, and the judge returns at
// once; it is called again when they are there.
struct entry_prober;
const file_probe* probe_now(entry_prober* prober);

// Fills the entry's verdict; runs on a worker or on the taking thread, so it may read
// only what no one changes during the run.
using readahead_judge = void (*)(const void* context, readahead_entry* entry, entry_prober* prober);

// Starts a pass over the walk (which the caller has begun) with the judge.
void readahead_begin(readahead_judge judge, const void* context);
// The next entry of the walk, judged; null at its end.
readahead_entry* readahead_next();
// Done with the entry readahead_next gave: its descriptor is closed.
void readahead_pop();
// Judges the entry afresh on the taking thread, through the walk's checked
// descriptor, with the file left open: for a file that is to be written.
void readahead_judge_again(readahead_entry* entry);
// No more reading ahead: the entries not taken yet are judged as they are taken.
void readahead_drop();
// Whether, among the entries of the walk not taken yet, there is one that `wanted`
// picks: asks it of `most` entries at most (true beyond them), and judges none. For
// the end of a pass: what it reads of the walk is not taken after it.
using readahead_wanted = bool (*)(const void* context, const walk_item& item);
bool readahead_more(readahead_wanted wanted, const void* context, int most);
// Ends the pass: the workers stop, what is left in the ring is let go.
void readahead_end();

// Workers the machine warrants: one a core below eight cores, all cores but three
// (the taking thread's, the listing ahead's and the system's) from eight on; none
// on a single core.
int readahead_workers_wanted();
