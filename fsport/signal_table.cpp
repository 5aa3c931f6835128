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
}
