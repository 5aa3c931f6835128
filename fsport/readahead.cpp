#include "fsport/readahead.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

enum { most_workers = 8 };
enum slot_state { slot_free, slot_pushed, slot_ready };

// A walk reads this many entries ahead before it decides whether workers are worth it.
const unsigned long long worker_threshold = 256;

// The state is a plain int, used only through atomic_ref: an array of atomics would
// be initialised at start-up, touching every page of the ring even in a run that
// never needs them.
struct slot {
    readahead_entry entry;
    bool judged;
    int state;
};

std::atomic_ref<int> state_of(slot& s)
{
    return std::atomic_ref<int>(s.state);
}

slot ring[readahead_room];

// Owned by the taking thread.
readahead_judge judge_entry = nullptr;
const void* judge_context = nullptr;
unsigned long long pushed = 0;  // entries taken from the walk in all
unsigned long long taken = 0;   // entries given back and popped in all
bool walk_done = false;
bool dropped = false;

// Shared with the workers.
std::atomic<unsigned long long> published{0};   // entries [0, published) may be judged ahead
std::atomic<unsigned long long> next_chunk{0};  // the next chunk a worker may claim
std::atomic<unsigned long long> ahead_from{ULLONG_MAX};  // entries before it are judged when taken
std::atomic<bool> quitting{false};

// The hand-over, both ways (entries published to the workers, a slot made ready
// for the taking thread). Invariant: the side that makes something ready stores it
// before it looks whether anyone waits, and a waiter says it waits before it looks
// whether it is ready, all sequentially consistent, so at least one sees the other;
// the waiter holds the mutex from that look until it sleeps, and the maker
// signals under the mutex, so no wake-up is lost and nobody signals in vain.
pthread_mutex_t handover = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t front_ready = PTHREAD_COND_INITIALIZER;
std::atomic<unsigned long long> front_wanted{ULLONG_MAX};  // the entry the taking thread waits for

// Each worker waits for the entries of the chunk it claimed, so a publish wakes
// only the workers whose entry it publishes.
struct worker_wait {
    std::atomic<unsigned long long> wanted{ULLONG_MAX};
    pthread_cond_t published = PTHREAD_COND_INITIALIZER;
};
worker_wait worker_waits[most_workers];

pthread_t threads[most_workers];
int running = 0;

}  // namespace

// What a judge's probe goes through: the descriptor of the entry's directory that
// the judging thread may use, fetched on first need.
struct entry_prober {
    readahead_entry* entry;
    int (*directory_fd)(entry_prober* prober);
    void* cache;
    bool unavailable;  // a worker could not reach the directory: the taking thread will
};

const file_probe& probe_now(entry_prober* p)
{
    readahead_entry* e = p->entry;
    if (!e->probed) {
        e->probed = true;
        const int dir_fd = p->directory_fd(p);
        if (dir_fd >= 0) {
            probe_file(&e->probe, dir_fd, e->name, e->type);
        } else {
            e->probe.fd = -1;
            e->probe.opened = false;
            e->probe.error = EBADF;
            e->probe.length = 0;
            p->unavailable = true;
        }
    }
    return e->probe;
}

namespace {

int directory_of_taker(entry_prober* p)
{
    return walk_directory_fd(p->entry->directory);
}

// A worker's descriptor of the directory it judges entries of: with a descriptor
// table of its own, a copy taken from the process's through pidfd_getfd, so it is
// the very directory the walk checked; otherwise the walk's own.
struct directory_cache {
    bool own_table = false;
    bool no_copies = false;
    int process = -1;  // a pidfd of this process, in the worker's own table
    int record = -1;
    unsigned generation = 0;
    int fd = -1;
};

int directory_of_worker(entry_prober* p)
{
    directory_cache& c = *static_cast<directory_cache*>(p->cache);
    const int wanted = p->entry->directory;
    if (!c.own_table)
        return walk_directory_fd(wanted);
    const unsigned generation = walk_directory_generation(wanted);
    if (c.record == wanted && c.generation == generation && c.fd >= 0)
        return c.fd;
    if (c.fd >= 0)
        close(c.fd);
    c.fd = -1;
    c.record = wanted;
    c.generation = generation;
    if (!c.no_copies) {
        c.fd = static_cast<int>(syscall(SYS_pidfd_getfd, c.process, walk_directory_fd(wanted), 0));
        c.no_copies = c.fd < 0;
    }
    return c.fd;
}

void judge_on_taker(readahead_entry* e)
{
    entry_prober prober{e, directory_of_taker, nullptr, false};
    e->probed = false;
    e->ahead = false;
    e->probe.fd = -1;
    judge_entry(judge_context, e, &prober);
}

// What is awaited is most often a few microseconds away: looked at a few times
// before sleeping, which costs a wake-up of several.
template <typename Ready>
bool soon(Ready ready)
{
    for (int i = 0; i < 16; ++i) {
        if (ready())
            return true;
        if (i < 12)
            __builtin_ia32_pause();
        else
            sched_yield();
    }
    return false;
}

// A worker's wait for entry seq to be published: false when the pass is ending.
bool wait_until_published(worker_wait& w, unsigned long long seq)
{
    if (soon([seq] { return published.load(std::memory_order_acquire) > seq || quitting.load(); }))
        return !quitting.load();
    pthread_mutex_lock(&handover);
    w.wanted.store(seq);
    while (published.load() <= seq && !quitting.load())
        pthread_cond_wait(&w.published, &handover);
    w.wanted.store(ULLONG_MAX);
    pthread_mutex_unlock(&handover);
    return !quitting.load();
}

void make_ready(slot& s, unsigned long long seq)
{
    state_of(s).store(slot_ready);
    if (front_wanted.load() == seq) {
        pthread_mutex_lock(&handover);
        pthread_cond_signal(&front_ready);
        pthread_mutex_unlock(&handover);
    }
}

void* read_ahead(void* own_wait)
{
    worker_wait& w = *static_cast<worker_wait*>(own_wait);
    directory_cache directory;
    // A descriptor table of its own, so that its opens and closes need no lock
    // shared with the others; what it holds of the taking thread's it gives back
    // at once, so that no lock or file is kept open by a copy. (ThreadSanitizer
    // knows one table per process and would take two tables' descriptor 4 for
    // one: under it the workers share the table, as where unshare is refused.)
#ifndef __SANITIZE_THREAD__
    if (unshare(CLONE_FILES) == 0) {
        close_range(3, ~0U, 0);
        directory.own_table = true;
        directory.process = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
        directory.no_copies = directory.process < 0;
    }
#endif
    for (;;) {
        const unsigned long long chunk = next_chunk.fetch_add(1);
        for (unsigned long long seq = chunk * readahead_chunk; seq < (chunk + 1) * readahead_chunk; ++seq) {
            if (!wait_until_published(w, seq)) {
                if (directory.own_table)
                    close_range(3, ~0U, 0);
                return nullptr;
            }
            if (seq < ahead_from.load())
                continue;  // before reading ahead began: judged when taken
            slot& s = ring[seq % readahead_room];
            readahead_entry* e = &s.entry;
            entry_prober prober{e, directory_of_worker, &directory, false};
            judge_entry(judge_context, e, &prober);
            probe_close(&e->probe);
            e->ahead = e->probed;
            s.judged = !prober.unavailable;
            make_ready(s, seq);
        }
    }
}

void publish_before(unsigned long long end)
{
    if (running == 0 || quitting.load() || published.load() >= end)
        return;
    published.store(end);
    bool locked = false;
    for (int i = 0; i < running; ++i) {
        if (worker_waits[i].wanted.load() >= end)
            continue;
        if (!locked)
            pthread_mutex_lock(&handover);
        locked = true;
        pthread_cond_signal(&worker_waits[i].published);
    }
    if (locked)
        pthread_mutex_unlock(&handover);
}

// The taking thread's wait for its slot to be made ready by a worker.
void wait_until_ready(slot& s, unsigned long long seq)
{
    if (soon([&s] { return state_of(s).load(std::memory_order_acquire) == slot_ready; }))
        return;
    pthread_mutex_lock(&handover);
    front_wanted.store(seq);
    while (state_of(s).load() != slot_ready)
        pthread_cond_wait(&front_ready, &handover);
    front_wanted.store(ULLONG_MAX);
    pthread_mutex_unlock(&handover);
}

void stop_workers()
{
    if (running == 0)
        return;
    quitting.store(true);
    pthread_mutex_lock(&handover);
    for (int i = 0; i < running; ++i)
        pthread_cond_signal(&worker_waits[i].published);
    pthread_mutex_unlock(&handover);
    for (int i = 0; i < running; ++i)
        pthread_join(threads[i], nullptr);
    running = 0;
    ahead_from.store(ULLONG_MAX);
}

void start_workers(int workers)
{
    quitting.store(false);
    next_chunk.store(taken / readahead_chunk);
    ahead_from.store(taken);
    published.store(taken);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    // Signals are the taking thread's, which holds them while it says what it did:
    // the workers are born with all of them blocked.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    for (int i = 0; i < workers && i < most_workers; ++i)
        if (pthread_create(&threads[running], &attributes, read_ahead, &worker_waits[running]) == 0)
            ++running;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    if (running == 0)
        ahead_from.store(ULLONG_MAX);
}

// Takes entries from the walk until the ring is full or the walk ends.
void fill_ring()
{
    while (!walk_done && pushed - taken < readahead_room) {
        walk_item item;
        if (!walk_next(&item)) {
            walk_done = true;
            break;
        }
        slot& s = ring[pushed % readahead_room];
        readahead_entry* e = &s.entry;
        e->event = item.event;
        e->type = item.type;
        e->operand = item.operand;
        e->directory = item.directory;
        e->error = item.error;
        const std::size_t length = strnlen(item.name, sizeof e->name - 1);
        std::memcpy(e->name, item.name, length);
        e->name[length] = '\0';
        e->probed = false;
        e->ahead = false;
        e->probe.fd = -1;
        s.judged = false;
        state_of(s).store(slot_pushed, std::memory_order_relaxed);
        if (e->directory >= 0)
            walk_hold(e->directory);
        // Entries go to the workers a whole chunk at a time, so that each is woken
        // once a chunk.
        if (++pushed % readahead_chunk == 0)
            publish_before(pushed);
    }
    static const int workers = readahead_workers_wanted();
    if (running == 0 && !dropped && workers > 0 && pushed - taken > worker_threshold) {
        start_workers(workers);
        publish_before(pushed);
    }
    if (walk_done)
        publish_before(pushed);
}

}  // namespace

int readahead_workers_wanted()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    const int cores = CPU_COUNT(&set);
    return cores <= 1 ? 0 : cores < most_workers ? cores : most_workers;
}

void readahead_begin(readahead_judge judge, const void* context)
{
    readahead_end();
    judge_entry = judge;
    judge_context = context;
    walk_done = false;
    dropped = false;
}

readahead_entry* readahead_next()
{
    fill_ring();
    if (taken == pushed)
        return nullptr;
    slot& s = ring[taken % readahead_room];
    if (running > 0 && taken >= ahead_from.load()) {
        if (published.load() <= taken)
            publish_before(pushed);  // the front waits in a chunk not yet handed over
        wait_until_ready(s, taken);
    }
    if (!s.judged) {
        judge_on_taker(&s.entry);
        s.judged = true;
    }
    return &s.entry;
}

void readahead_pop()
{
    slot& s = ring[taken % readahead_room];
    probe_close(&s.entry.probe);
    if (s.entry.directory >= 0)
        walk_release(s.entry.directory);
    state_of(s).store(slot_free, std::memory_order_relaxed);
    ++taken;
}

void readahead_judge_again(readahead_entry* e)
{
    probe_close(&e->probe);
    judge_on_taker(e);
}

void readahead_drop()
{
    stop_workers();
    dropped = true;
    // What the workers judged is forgotten: each entry is judged when it is taken.
    for (unsigned long long seq = taken; seq < pushed; ++seq)
        ring[seq % readahead_room].judged = false;
}

void readahead_end()
{
    stop_workers();  // no worker may be judging an entry that is let go
    while (taken < pushed)
        readahead_pop();
    walk_done = true;
}
