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

enum { most_workers = 64 };

// A walk reads this many entries ahead before it decides whether workers are worth it.
const unsigned long long worker_threshold = 256;

// The ring is plain memory, untouched until used: a run that never needs much of it
// never pays for it.
readahead_entry ring[readahead_room];

readahead_entry* entry_of(unsigned long long seq)
{
    return &ring[seq % readahead_room];
}

// The entry in place seq has been judged ahead: a worker's word, read acquiring what
// it wrote before.
bool is_ready(unsigned long long seq)
{
    return std::atomic_ref<unsigned long long>(entry_of(seq)->ready).load() == seq + 1;
}

// Each on a line of its own: what the taking thread writes for every entry is on
// none that a worker reads, and what a worker writes on none that another polls.
// Owned by the taking thread.
alignas(64) unsigned long long pushed = 0;  // entries taken from the walk in all
unsigned long long taken = 0;   // entries given back and popped in all
bool walk_done = false;
bool dropped = false;

// Shared with the workers.
alignas(64) readahead_judge judge_entry = nullptr;  // set before workers start
const void* judge_context = nullptr;
std::atomic<unsigned long long> ahead_from{ULLONG_MAX};  // entries before it are judged when taken
std::atomic<bool> quitting{false};
alignas(64) std::atomic<unsigned long long> published{0};   // entries [0, published) may be judged ahead
alignas(64) std::atomic<unsigned long long> next_chunk{0};  // the next chunk a worker may claim

// The hand-over, both ways (entries published to a worker, a slot made ready for
// the taking thread), goes through a waiter of its own for each thread that waits.
// Invariant: the side that makes something ready stores it before it looks whether
// the waiter wants it, and a waiter says what it wants before it looks whether it is
// ready, all sequentially consistent, so at least one sees the other; the waiter
// holds its mutex from that look until it sleeps, and the maker signals under that
// mutex, so no wake-up is lost, nobody signals in vain, and one signal wakes one.
struct alignas(64) waiter {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t woken = PTHREAD_COND_INITIALIZER;
    std::atomic<unsigned long long> wanted{ULLONG_MAX};
};

void wake(waiter& w)
{
    pthread_mutex_lock(&w.lock);
    pthread_cond_signal(&w.woken);
    pthread_mutex_unlock(&w.lock);
}

waiter front;  // the taking thread's: the entry it waits for
waiter worker_waits[most_workers];  // each worker's: the entry of its chunk it waits for

pthread_t threads[most_workers];
int running = 0;

}  // namespace

// What a judge's probe goes through: the descriptor of the entry's directory that
// the judging thread may use, fetched on first need.
struct entry_prober {
    readahead_entry* entry;
    int (*directory_fd)(entry_prober* prober);
    void* cache;
    bool only_cached;  // a worker's first pass over its chunk
    bool later;        // the first bytes were not cached: read in the second pass
    bool unavailable;  // a worker could not reach the directory: the taking thread will
};

const file_probe* probe_now(entry_prober* p)
{
    readahead_entry* e = p->entry;
    if (!e->probed) {
        e->probed = true;
        const int dir_fd = p->directory_fd(p);
        if (dir_fd >= 0) {
            p->later = probe_file(&e->probe, dir_fd, e->name, e->type, p->only_cached) == probe_later;
        } else {
            e->probe.fd = -1;
            e->probe.opened = false;
            e->probe.error = EBADF;
            e->probe.length = 0;
            p->unavailable = true;
        }
    }
    return p->later ? nullptr : &e->probe;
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
    entry_prober prober{e, directory_of_taker, nullptr, false, false, false};
    e->judged_here = true;
    e->probed = false;
    e->ahead = false;
    e->probe.fd = -1;
    judge_entry(judge_context, e, &prober);
}

// What is awaited is most often a few microseconds away: looked at again and again
// before sleeping, for up to `rounds` rounds of about a microsecond (yielding the
// core to any other thread that wants it), since a wake-up costs the waker a system
// call and, in a virtual machine, an interrupt to another core.
template <typename Ready>
bool soon(Ready ready, int rounds)
{
    for (int i = 0; i < rounds; ++i) {
        if (ready())
            return true;
        if (i % 8 == 7)
            sched_yield();
        else
            for (int pause = 0; pause < 16; ++pause)
                __builtin_ia32_pause();
    }
    return ready();
}

// A worker waits out about a chunk's time of the taking thread before it sleeps; the
// taking thread, about one entry's time of a worker.
enum { worker_rounds = 400, taker_rounds = 16 };

bool published_past(unsigned long long seq)
{
    return published.load() > seq || quitting.load();
}

// A worker's wait for entry seq to be published: false when the pass is ending.
bool wait_until_published(waiter& w, unsigned long long seq)
{
    if (soon([seq] { return published_past(seq); }, worker_rounds))
        return !quitting.load();
    pthread_mutex_lock(&w.lock);
    w.wanted.store(seq);
    while (!published_past(seq))
        pthread_cond_wait(&w.woken, &w.lock);
    w.wanted.store(ULLONG_MAX);
    pthread_mutex_unlock(&w.lock);
    return !quitting.load();
}

void make_ready(readahead_entry* e, unsigned long long seq)
{
    std::atomic_ref<unsigned long long>(e->ready).store(seq + 1);
    if (front.wanted.load() == seq)
        wake(front);
}

// A worker's judgement of one entry, in the first pass over its chunk (only what
// the page cache holds is read) or in the second. False when it waits for the second.
bool judge_ahead(unsigned long long seq, directory_cache* directory, bool first_pass)
{
    readahead_entry* e = entry_of(seq);
    if (first_pass) {
        e->probed = false;
        e->probe.fd = -1;
    }
    entry_prober prober{e, directory_of_worker, directory, first_pass, false, false};
    judge_entry(judge_context, e, &prober);
    if (prober.later)
        return false;
    probe_close(&e->probe);
    e->ahead = e->probed;
    e->judged = !prober.unavailable;
    make_ready(e, seq);
    return true;
}

// The entries of a chunk whose first bytes were not cached: read now, after the
// others, their descriptors kept meanwhile, so that their reads overlap.
struct later_entries {
    unsigned long long seq[readahead_chunk];
    int count = 0;
};

void judge_later(later_entries* later, directory_cache* directory)
{
    for (int i = 0; i < later->count; ++i) {
        probe_read_rest(&entry_of(later->seq[i])->probe);  // a failure is the probe's
        judge_ahead(later->seq[i], directory, false);
    }
    later->count = 0;
}

void let_later_go(later_entries* later)
{
    for (int i = 0; i < later->count; ++i)
        probe_close(&entry_of(later->seq[i])->probe);
    later->count = 0;
}

void* read_ahead(void* own_wait)
{
    waiter& w = *static_cast<waiter*>(own_wait);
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
    later_entries later;
    for (;;) {
        const unsigned long long chunk = next_chunk.fetch_add(1);
        for (unsigned long long seq = chunk * readahead_chunk; seq < (chunk + 1) * readahead_chunk; ++seq) {
            // Nothing is held while waiting: the taking thread may be waiting for it.
            if (!published_past(seq))
                judge_later(&later, &directory);
            if (!wait_until_published(w, seq)) {
                let_later_go(&later);
                if (directory.own_table)
                    close_range(3, ~0U, 0);
                return nullptr;
            }
            if (seq < ahead_from.load())
                continue;  // before reading ahead began: judged when taken
            if (!judge_ahead(seq, &directory, true))
                later.seq[later.count++] = seq;
        }
        judge_later(&later, &directory);
    }
}

void publish_before(unsigned long long end)
{
    if (running == 0 || quitting.load() || published.load() >= end)
        return;
    published.store(end);
    for (int i = 0; i < running; ++i)
        if (worker_waits[i].wanted.load() < end)
            wake(worker_waits[i]);
}

// The taking thread's wait for entry seq to be made ready by a worker. Asleep, it
// waits for the last entry published of the same chunk, which its worker judges
// after seq unless seq waits for the second pass: one wake-up a chunk.
void wait_until_ready(unsigned long long seq)
{
    if (soon([seq] { return is_ready(seq); }, taker_rounds))
        return;
    const unsigned long long chunk_end = (seq / readahead_chunk + 1) * readahead_chunk;
    const unsigned long long end = published.load() < chunk_end ? published.load() : chunk_end;
    unsigned long long target = end - 1;
    for (;;) {
        pthread_mutex_lock(&front.lock);
        front.wanted.store(target);
        while (!is_ready(target))
            pthread_cond_wait(&front.woken, &front.lock);
        front.wanted.store(ULLONG_MAX);
        pthread_mutex_unlock(&front.lock);
        if (is_ready(seq))
            return;
        target = seq;
    }
}

void stop_workers()
{
    if (running == 0)
        return;
    quitting.store(true);
    for (int i = 0; i < running; ++i)
        wake(worker_waits[i]);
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

int cores_to_run_on()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) != 0 ? 1 : CPU_COUNT(&set);
}

// Threads that list directories ahead of the walk, beside the workers: two where a
// tree has cores enough for them.
int listers_wanted()
{
    const int cores = cores_to_run_on();
    return cores >= 8 ? 2 : cores >= 4 ? 1 : 0;
}

// Only the taking thread's own lines are written: the worker's part of the entry is
// its judge's to fill.
void push(const walk_item& item)
{
    readahead_entry* e = entry_of(pushed);
    e->event = item.event;
    e->type = item.type;
    e->operand = item.operand;
    e->judged_here = false;
    e->directory = item.directory;
    e->error = item.error;
    const std::size_t length = strnlen(item.name, sizeof e->name - 1);
    std::memcpy(e->name, item.name, length);
    e->name[length] = '\0';
    if (e->directory >= 0)
        walk_hold(e->directory);
    ++pushed;
    // What is written a little later is asked for now, so that its lines, which the
    // workers last held, are on their way.
    asm volatile("prefetchw %0" : : "m"(*entry_of(pushed + 8)));
}

// Takes entries from the walk until the ring is full or the walk ends. Workers start
// once enough are held; entries go to them a whole chunk at a time, so that each is
// woken once a chunk.
void fill_ring()
{
    static const int workers = readahead_workers_wanted();
    while (!walk_done && pushed - taken < readahead_room) {
        walk_item item;
        if (!walk_next(&item)) {
            walk_done = true;
            break;
        }
        push(item);
        if (running == 0 && !dropped && workers > 0 && pushed - taken > worker_threshold) {
            start_workers(workers);
            walk_list_ahead(listers_wanted());
        }
        if (pushed % readahead_chunk == 0)
            publish_before(pushed);
    }
    if (walk_done)
        publish_before(pushed);
}

}  // namespace

int readahead_workers_wanted()
{
    const int cores = cores_to_run_on();
    const int wanted = cores <= 1 ? 0 : cores <= 4 ? cores - 1 : cores <= 7 ? 4 : cores - 3;
    return wanted < most_workers ? wanted : most_workers;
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
    readahead_entry* e = entry_of(taken);
    if (running > 0 && taken >= ahead_from.load()) {
        if (published.load() <= taken)
            publish_before(pushed);  // the front waits in a chunk not yet handed over
        wait_until_ready(taken);
        if (e->judged)
            return e;
    }
    judge_on_taker(e);
    return e;
}

void readahead_pop()
{
    readahead_entry* e = entry_of(taken);
    if (e->judged_here)
        probe_close(&e->probe);
    if (e->directory >= 0)
        walk_release(e->directory);
    ++taken;
}

void readahead_judge_again(readahead_entry* e)
{
    if (e->judged_here)
        probe_close(&e->probe);
    judge_on_taker(e);
}

void readahead_drop()
{
    // What the workers judged is forgotten: each entry is judged when it is taken.
    stop_workers();
    dropped = true;
}

void readahead_end()
{
    stop_workers();  // no worker may be judging an entry that is let go
    while (taken < pushed)
        readahead_pop();
    walk_done = true;
}
