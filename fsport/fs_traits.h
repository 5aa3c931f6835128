// What a file system can hold and how its data become durable, told by statfs
// and, for FUSE mounts (which statfs cannot tell apart), by the mount table.
#pragma once

struct fs_traits {
    bool sync_reaches_device;  // a local file system: one syncfs makes a group durable
    bool attributes_absent;    // it holds no extended attributes: a refused listing means none
    long long time_step_ns;    // it keeps a last-write time to this step
    bool leases;               // a read lease there tells of every program of this machine that writes
    bool exchange;             // a driver in the kernel: the original may stay open across its
                               // landing, and two names may be exchanged in one step
    bool fuse;                 // a driver in user space: copies land one at a time, each read back
};

// The traits of the file system that holds fd, whose device number the caller
// has from a status call (the last answer is kept for the next file of the same
// device and type). Where statfs fails, the careful answer: not local, attributes
// possible, times to the second.
fs_traits fs_traits_of(int fd, unsigned long long device);

