// Directories listed ahead of a walk: threads that open the subdirectories a tree
// walk will come to, breadth first, and read the entries of directories (getdents)
// into a bounded pool of blocks, while the walk takes them in its own order, depth
// first. Each directory is read by one thread at a time, in order, so the walk sees
// its entries as it would have read them itself; where nothing is listed ahead the
// walk reads the next block itself. Blocks, directories and descriptors held ahead
// are bounded. Only the walk's thread calls these.
#pragma once

// A subdirectory opened ahead: its descriptor (the taker's once adopted) and look.
struct listed_child {
    int job;
    int fd;
    int error;  // when fd < 0: the errno of the look or the open (or the walk's walk_changed)
    unsigned long long device, inode;
};

struct list_rules {
    // Looks at and opens subdirectory `name` of parent_fd as the walk would enter it:
    // the descriptor, or -1 with child->error set (0: not walked, as on another file
    // system). Called on a listing thread.
    int (*open_child)(void* context, int parent_fd, const char* name, listed_child* child);
    // Whether a subdirectory met in a tree is walked; called on a listing thread, so
    // it may read only what no one changes during the walk.
    bool (*enter)(void* context, const char* name);
    void* context;
};

// Starts the listing threads, or none where the descriptors allowed are too few.
void list_ahead_start(int threads, const list_rules& rules);
bool list_ahead_running();
// Stops them; what is still held ahead is let go.
void list_ahead_stop();

// A directory the walk lists, by its descriptor, open for as long as the job lives
// (tree: its subdirectories are walked too). The job, or -1 when there is no room.
int list_ahead_add(int fd, bool tree);
// Entries the walk read itself of a job's directory before it was added: the
// subdirectories among them are opened and listed ahead too.
void list_ahead_note(int job, const unsigned char* bytes, long length);

// The next block of a job's entries, as getdents gave them: 1, with bytes valid until
// the next call for the job or its drop; 0 at the end, with *error the errno of a read
// that failed (or 0); -1 when nothing is listed ahead: the walk reads the next block
// itself, with list_ahead_own_read, before it asks again.
int list_ahead_next(int job, const unsigned char** bytes, long* length, int* error);
// That read: getdents into the walk's buffer, which no listing thread reads meanwhile.
long list_ahead_own_read(int job, unsigned char* buffer, long size);

// The job of subdirectory `name` of job `parent`, opened ahead: true with child
// filled, its descriptor the caller's from now on. False when there is none, or its
// look or open failed: the walk enters it itself, and sees for itself what fails.
bool list_ahead_adopt(int parent, const char* name, listed_child* child);
// The walk is done with a job, and with those of its subdirectories not adopted.
void list_ahead_drop(int job);
// The job the walk reads now: listed before the others.
void list_ahead_front(int job);
