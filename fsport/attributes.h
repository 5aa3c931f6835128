// What a copy keeps of its original beside its text, its owner and its mode: the
// extended attributes (the ACL among them) and the inode flags an owner may set
// (chattr's A, d, S, t, u and C), made equal to the original's.
#pragma once

enum class attributes_outcome {
    kept,
    unseen,   // the original's cannot be listed, and the file system could hold some
    refused,  // the file system does not keep them: the copy's end unlike the original's
    failed,   // a call failed; errno says why
};

// Makes the extended attributes of the copy `to` those of `from`: any the copy
// got elsewhere (an access ACL inherited from a default ACL) are removed, the
// original's are copied, and the result is read back. Where listing is not
// supported, the original has none when the file system cannot hold any
// (absent_here), or when the caller accepts that they are not kept. *changed
// tells that the copy's were changed (and with an ACL, its mode).
attributes_outcome keep_attributes(int from, int to, bool absent_here, bool accept_unseen, bool* changed);

// The owner's flags of the original that a copy must have: 0 where the file
// system has no flags. 0, or -1 with errno set.
int wanted_flags(int from, unsigned* wanted);

// Before the first write: the flags that must be set on an empty file (C, no
// copy on write, on btrfs) are tried; keep_flags judges them with the rest.
void prepare_flags(int to, unsigned wanted);

// Gives the copy the wanted flags and no other of the owner's (a flag inherited
// from the scratch directory goes), then reads them back.
attributes_outcome keep_flags(int to, unsigned wanted);
