#include "fsport/signal_table.h"

#include "fsport/console.h"
#include "fsport/sizes.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char scratch_name[] = "$$$";
const int ending[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};

// A slot is marked in use only once it is complete, and cleared before what it
// names is closed, so that the handler never acts on half an entry.
struct file_slot {
    int scratch_fd;
    char name[name_size];
    volatile sig_atomic_t in_use;
};
struct dir_slot {
    int dir_fd;
    int scratch_fd;
    volatile sig_atomic_t in_use;
};
file_slot files[signal_file_slots];
dir_slot dirs[signal_dir_slots];

// A lease slot is taking while its lease is asked for (there is nothing yet for
// the handler to look at) and held once the lease is granted.
enum : sig_atomic_t { lease_free = 0, lease_taking = 1, lease_held = 2 };
struct lease_slot {
    int fd;
    volatile sig_atomic_t state;
    volatile sig_atomic_t broken;
};
lease_slot leases[signal_lease_slots];
volatile sig_atomic_t lease_signals_seen;  // tells of a break signalled while a lease was being taken
bool lease_handler_installed = false;

// A lease whose break is under way no longer shows as held (F_GETLEASE gives the
// type it is to become): it is given up at once, so that the other program's open
// goes on, and marked broken for the landing to see. fcntl is a plain system call.
void give_up_broken_leases()
{
    for (lease_slot& slot : leases)
        if (slot.state == lease_held && fcntl(slot.fd, F_GETLEASE) != F_RDLCK) {
            fcntl(slot.fd, F_SETLEASE, F_UNLCK);
            slot.broken = 1;
        }
}

void lease_break_handler(int)
{
    const int error = errno;
    lease_signals_seen = lease_signals_seen + 1;
    give_up_broken_leases();
    errno = error;
}

// The signal a lease break sends, set on each leased descriptor; SIGIO comes
// instead when the queue of such signals is full, and must not end the process.
int lease_signal()
{
    return SIGRTMIN;
}

void install_lease_handler()
{
    if (lease_handler_installed)
        return;
    struct sigaction action {};
    action.sa_handler = lease_break_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(lease_signal(), &action, nullptr);
    sigaction(SIGIO, &action, nullptr);
    lease_handler_installed = true;
}

// Only calls that are async-signal-safe (flock and the *at calls are plain system
// calls, as safe as those POSIX lists).
void remove_scratch_and_end(int signal_number)
{
    const int error = errno;
    for (file_slot& slot : files)
        if (slot.in_use)
            unlinkat(slot.scratch_fd, slot.name, 0);
    // A directory of this run's goes when it is empty and no other run holds its
    // lock, and only while its name is still this directory.
    for (dir_slot& slot : dirs) {
        struct stat mine, named;
        if (slot.in_use && flock(slot.scratch_fd, LOCK_EX | LOCK_NB) == 0 && fstat(slot.scratch_fd, &mine) == 0 &&
            fstatat(slot.dir_fd, scratch_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_dev == named.st_dev &&
            mine.st_ino == named.st_ino)
            unlinkat(slot.dir_fd, scratch_name, AT_REMOVEDIR);
    }
    console_write_pending_on_signal(signal_number);
    errno = error;
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);  // delivered when the handler returns: the process ends as it would have
}

}  // namespace

int signal_table_add_file(int scratch_fd, const char* name)
{
    for (int i = 0; i < signal_file_slots; ++i) {
        if (files[i].in_use)
            continue;
        files[i].scratch_fd = scratch_fd;
        std::strncpy(files[i].name, name, sizeof files[i].name - 1);
        files[i].name[sizeof files[i].name - 1] = '\0';
        std::atomic_signal_fence(std::memory_order_seq_cst);
        files[i].in_use = 1;
        return i;
    }
    return -1;
}

int signal_table_add_dir(int dir_fd, int scratch_fd)
{
    for (int i = 0; i < signal_dir_slots; ++i) {
        if (dirs[i].in_use)
            continue;
        dirs[i].dir_fd = dir_fd;
        dirs[i].scratch_fd = scratch_fd;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        dirs[i].in_use = 1;
        return i;
    }
    return -1;
}

void signal_table_drop_file(int slot)
{
    if (slot >= 0)
        files[slot].in_use = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void signal_table_drop_dir(int slot)
{
    if (slot >= 0)
        dirs[slot].in_use = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

int signal_table_add_lease(int fd)
{
    install_lease_handler();
    for (lease_slot& slot : leases) {
        if (slot.state != lease_free)
            continue;
        slot.fd = fd;
        slot.broken = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        slot.state = lease_taking;
        const sig_atomic_t seen = lease_signals_seen;
        if (fcntl(fd, F_SETSIG, lease_signal()) != 0 || fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
            const int error = errno;
            slot.state = lease_free;
            errno = error;
            return -1;
        }
        slot.state = lease_held;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (lease_signals_seen != seen)  // it may have been this one's, while the handler passed it over
            give_up_broken_leases();
        return static_cast<int>(&slot - leases);
    }
    errno = EMFILE;
    return -1;
}

bool signal_table_lease_broken(int slot)
{
    return slot >= 0 && leases[slot].broken != 0;
}

void signal_table_drop_lease(int slot)
{
    if (slot < 0)
        return;
    leases[slot].state = lease_free;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    fcntl(leases[slot].fd, F_SETLEASE, F_UNLCK);  // refused where the handler gave it up already
}

void signal_table_hold(sigset_t* before)
{
    sigset_t held;
    sigemptyset(&held);
    for (const int signal_number : ending)
        sigaddset(&held, signal_number);
    pthread_sigmask(SIG_BLOCK, &held, before);
}

void signal_table_release(const sigset_t* before)
{
    pthread_sigmask(SIG_SETMASK, before, nullptr);
}

void signal_table_guard()
{
    for (const int signal_number : ending) {
        struct sigaction action {};
        if (sigaction(signal_number, nullptr, &action) != 0 || action.sa_handler == SIG_IGN)
            continue;
        action = {};
        action.sa_handler = remove_scratch_and_end;
        sigemptyset(&action.sa_mask);
        for (const int other : ending)  // one clean-up at a time
            sigaddset(&action.sa_mask, other);
        action.sa_flags = SA_RESTART;
        sigaction(signal_number, &action, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    install_lease_handler();
}
