// The entries of a run, as a source that yields them when asked: the listing of
// one directory, file operands, or trees walked depth first with the entries of
// each directory in listing order. Every directory is opened relative to its
// parent (openat with O_DIRECTORY | O_NOFOLLOW) and checked against the look the
// walk took a moment before, so nothing is reached but through a checked
// descriptor; entries are read as a stream, each directory (device, inode) once.
#pragma once

#include <cstddef>

// The current directory, for the calls that take a directory's descriptor.
extern const int this_directory;

enum class entry_type : unsigned char { unknown, regular, directory, symbolic_link, fifo, socket, device };

enum class walk_event : unsigned char {
    entry,             // a directory entry, or a file named on the command line
    failed_directory,  // a directory that could not be opened, looked at or read: error
    failed_operand,    // a path named on the command line that cannot be reached: error
};

// The error of a directory that was swapped for another, or for a link, while the
// walk went into it.
inline constexpr int walk_changed = -1;

struct walk_item {
    walk_event event;
    entry_type type;    // as the directory entry says (unknown where it does not)
    bool operand;       // named on the command line
    int directory;      // the record of the directory it is in, or -1 (an operand)
    int error;
    const char* name;   // its name in that directory; "" for the directory itself
};

struct walk_rules {
    bool recursive;
    bool one_file_system;  // with recursive: stay on each operand's file system
    // A subdirectory `name` of the directory record `parent` in a tree: walk it?
    bool (*enter)(const void* context, int parent, const char* name);
    // The same asked by its name alone, for listing it ahead: false only where
    // enter is sure to be false. Called on the listing threads.
    bool (*may_enter)(const void* context, const char* name);
    const void* context;
};

// Whether a path names a directory, through a symbolic link.
bool path_is_directory(const char* path);
// Whether a path names anything the walk can reach, through a symbolic link.
bool path_reachable(const char* path);

// Starts a walk over the operands (none: the current directory, shown bare). A
// symbolic link named as an operand is followed; links met in a walk never are.
void walk_begin(const walk_rules& rules, const char* const* operands, int count);
// The next item, valid until the next call; false at the end.
bool walk_next(walk_item* item);
// Closes what the walk itself holds; records held by others stay until released.
void walk_end();
// From here on, up to `threads` threads (one where the walk is not a tree) open and
// list directories ahead of the walk, which yields the same items in the same order.
// rules.may_enter is called on them: it may read only what no one changes.
void walk_list_ahead(int threads);

// Directory records: an item names its directory by a record, which keeps the
// checked descriptor open while anyone holds it. The descriptor and generation may
// be read from any thread for as long as the record is held.
void walk_hold(int directory);
void walk_release(int directory);
int walk_directory_fd(int directory);
unsigned walk_directory_generation(int directory);  // changes whenever a record is used again

// The path of `name` in `directory` as reports show it: the operand as given, then
// the names below it; `name` "" gives the directory itself. The text stays valid
// until the next call; it may be longer than PATH_MAX.
const char* walk_shown(int directory, const char* name, std::size_t* length);

// The operand (its index) whose walk made the record; 0 for the current directory
// walked when no operand is given. Any thread, while the record is held.
int walk_operand_of(int directory);

// The path of `name` in `directory` below the operand, as a relative path ("sub/A.C";
// "A.C" for a file operand), into out: its length, written when it fits in size
// (with a terminator). Any thread, while the record is held.
std::size_t walk_below(int directory, const char* name, char* out, std::size_t size);

// Files reached more than one way are dealt with once. True the first time the file
// (device, inode) is offered, when it can be reached again: a file named on the
// command line, or one of more than one name.
bool walk_claim_file(unsigned long long device, unsigned long long inode, unsigned long long links);
// A stamped file's new inode stands for the same file.
void walk_file_replaced(unsigned long long device, unsigned long long old_inode, unsigned long long new_inode);
