#include "fsport/readahead_prober.h"

#include <cerrno>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The taking thread's: the walk's checked descriptor. A worker's, with a descriptor
// table of its own: a copy taken from the process's through pidfd_getfd, so it is
// the very directory the walk checked; otherwise the walk's own.
int directory_of(entry_prober* p)
{
    const int wanted = p->entry->directory;
    directory_cache* c = p->cache;
    if (c == nullptr || !c->own_table)
        return walk_directory_fd(wanted);
    const unsigned generation = walk_directory_generation(wanted);
    if (c->record == wanted && c->generation == generation && c->fd >= 0)
        return c->fd;
    if (c->fd >= 0)
        close(c->fd);
    c->fd = -1;
    c->record = wanted;
    c->generation = generation;
    if (!c->no_copies) {
        c->fd = static_cast<int>(syscall(SYS_pidfd_getfd, c->process, walk_directory_fd(wanted), 0));
        c->no_copies = c->fd < 0;
    }
    return c->fd;
}

}  // namespace

entry_prober taker_prober(readahead_entry* entry, file_probe* probe)
{
    return {entry, probe, nullptr, false, false, false, false};
}

entry_prober worker_prober(readahead_entry* entry, file_probe* probe, directory_cache* cache, bool only_cached,
                           bool probed)
{
    return {entry, probe, cache, probed, only_cached, false, false};
}

const file_probe* probe_now(entry_prober* p)
{
    if (!p->probed) {
        p->probed = true;
        const int dir_fd = directory_of(p);
        if (dir_fd >= 0) {
            p->later = probe_file(p->probe, dir_fd, p->entry->name, p->entry->type, p->only_cached) == probe_later;
        } else {
            p->probe->fd = -1;
            p->probe->opened = false;
            p->probe->error = EBADF;
            p->probe->length = 0;
            p->unavailable = true;
        }
    }
    return p->later ? nullptr : p->probe;
}

void directory_cache_own_table(directory_cache* c)
{
    // (ThreadSanitizer knows one table per process and would take two tables'
    // descriptor 4 for one: under it the workers share the table, as where unshare
    // is refused.)
#ifndef __SANITIZE_THREAD__
    if (unshare(CLONE_FILES) == 0) {
        close_range(3, ~0U, 0);
        c->own_table = true;
        c->process = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
        c->no_copies = c->process < 0;
    }
#else
    (void)c;
#endif
}

void directory_cache_end(directory_cache* c)
{
    if (c->own_table)
        close_range(3, ~0U, 0);
}
