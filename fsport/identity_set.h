// Sets of files and directories by (device, inode), for a run that must deal with
// each once however it is reached. They grow as they fill; a run holds a few.
#pragma once

struct identity_set {
    struct slot {
        unsigned long long device, inode;
        unsigned char state;  // 0 free; otherwise the caller's mark, 1 or more
    };
    slot* slots = nullptr;
    unsigned long long capacity = 0;  // a power of two, or 0
    unsigned long long count = 0;
};

// The mark of (device, inode), 0 when it is not in the set.
unsigned char identity_mark(const identity_set& set, unsigned long long device, unsigned long long inode);

// Puts it in the set with the mark (1 or more), or changes its mark.
void identity_put(identity_set* set, unsigned long long device, unsigned long long inode, unsigned char mark);

void identity_clear(identity_set* set);
