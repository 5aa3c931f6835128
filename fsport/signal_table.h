// The signal table: the scratch files in being, and the scratch directories this
// run made, which a signal that ends the process removes first (the files, then
// each directory that is empty and not in another run's hands), before the
// process ends as the signal would have it; and the read leases held on files
// being stamped, each given up the moment another program opens its file to
// write, so that the program waits no longer than the signal takes.
#pragma once

#include <csignal>

enum { signal_file_slots = 64, signal_dir_slots = 16, signal_lease_slots = signal_file_slots };

// A scratch file `name` of the scratch directory scratch_fd, marked only once its
// name is complete: its slot, or -1 when the table is full.
int signal_table_add_file(int scratch_fd, const char* name);

// A scratch directory this run made in dir_fd, open as scratch_fd: its slot, or
// -1 when the table is full (it is then left on a signal).
int signal_table_add_dir(int dir_fd, int scratch_fd);

// A file renamed or removed, a directory closed: their slots are free again (-1 is none).
void signal_table_drop_file(int slot);
void signal_table_drop_dir(int slot);

// Takes a read lease on fd, whose break is told by a signal the table handles: its
// slot, or -1 with errno (EAGAIN while the file is open for writing; EACCES,
// EINVAL, ENOLCK where no lease can be had; EMFILE when the table is full).
int signal_table_add_lease(int fd);
// Whether another program broke the lease (opened its file to write or truncate
// it) since it was taken; the table gave it up then.
bool signal_table_lease_broken(int slot);
// Gives the lease up (where the table did not already) and frees its slot; the
// descriptor stays the caller's to close. -1 is none.
void signal_table_drop_lease(int slot);

// Holds the signals that end the process (before: the mask to release to), and
// releases them: a signal that came meanwhile is then handled.
void signal_table_hold(sigset_t* before);
void signal_table_release(const sigset_t* before);

// Catches the signals that end a process (interrupt, hang-up, quit, termination,
// a broken pipe) for the table's sake; a signal ignored at the start stays
// ignored. A file-size limit makes a write fail instead of ending the process;
// the signal of a lease break, and SIGIO (sent in its place when too many are
// queued), never end it.
void signal_table_guard();
