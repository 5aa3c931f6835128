#include "fsport/readahead.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

enum { most_workers = 8 };
enum slot_state { slot_free, slot_pushed, slot_ready };

// The state is a plain int, used only through atomic_ref: an array of atomics would
// be initialised at start-up, touching every page of the ring even in a run that
// never needs them.
struct slot {
    readahead_entry entry;
    unsigned long long seq;
    int state;
};

std::atomic_ref<int> state_of(slot& s)
{
    return std::atomic_ref<int>(s.state);
}

// What is looked at for every entry stays apart from the paths, so that a run
// in a small directory touches few pages.
struct directory_record {
    unsigned long long generation;  // changes whenever the record names another directory
    unsigned long long last_seq;    // the last entry that belongs to it
    bool used;
};
char directory_paths[readahead_directories][PATH_MAX];

slot ring[readahead_room];
directory_record directories[readahead_directories];
int current_directory = -1;
unsigned long long generations = 0;

// Owned by the one thread that pushes and takes.
unsigned long long pushed = 0;  // entries pushed in all
unsigned long long taken = 0;   // entries taken in all

// Shared with the workers.
std::atomic<unsigned long long> published{0};   // entries [0, published) may be read ahead
std::atomic<unsigned long long> next_chunk{0};  // the next chunk a worker may claim
std::atomic<unsigned long long> ahead_from{ULLONG_MAX};  // entries before it are probed when taken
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

int directory_fd(const char* path)
{
    return path[0] == '\0' ? AT_FDCWD : open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The directory of the entries a thread probes, kept open while they come from it.
struct directory_cache {
    int record = -1;
    unsigned long long generation = 0;
    int fd = -1;
    int error = 0;

    void use(int wanted);
};

// The probe of an entry, from its directory's descriptor (opened by the caller).
void probe_entry(readahead_entry* e, int dir_fd, int dir_error)
{
    if (dir_fd == -1) {  // the directory could not be opened: nor can the file
        e->result.fd = -1;
        e->result.opened = false;
        e->result.error = dir_error;
        e->result.length = 0;
        return;
    }
    probe_file(&e->result, dir_fd, e->name);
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

// A worker's wait for entry seq to be published: false when the run is ending.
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

void* read_ahead(void* own_wait)
{
    worker_wait& w = *static_cast<worker_wait*>(own_wait);
    // A descriptor table of its own, so that its opens and closes need no lock
    // shared with the others; what it holds of the main thread's it gives back
    // at once, so that no lock or file is kept open by a copy. (ThreadSanitizer
    // knows one table per process and would take two tables' descriptor 4 for
    // one: under it the workers share the table, as where unshare is refused.)
#ifndef __SANITIZE_THREAD__
    if (unshare(CLONE_FILES) == 0)
        close_range(3, ~0U, 0);
#endif
    directory_cache directory;
    for (;;) {
        const unsigned long long chunk = next_chunk.fetch_add(1);
        for (unsigned long long seq = chunk * readahead_chunk; seq < (chunk + 1) * readahead_chunk; ++seq) {
            if (!wait_until_published(w, seq))
                return nullptr;
            if (seq < ahead_from.load())
                continue;  // before reading ahead began: probed when taken
            slot& s = ring[seq % readahead_room];
            readahead_entry* e = &s.entry;
            if (e->probe && !quitting.load()) {
                directory.use(e->directory);
                probe_entry(e, directory.fd, directory.error);
                probe_close(&e->result);
                e->ahead = true;
                e->probed = true;
            }
            state_of(s).store(slot_ready);
            if (front_wanted.load() == seq) {
                pthread_mutex_lock(&handover);
                pthread_cond_signal(&front_ready);
                pthread_mutex_unlock(&handover);
            }
        }
    }
}

void publish_before(unsigned long long end)
{
    if (running == 0 || quitting.load())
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

void directory_cache::use(int wanted)
{
    if (record == wanted && generation == directories[wanted].generation)
        return;
    if (fd >= 0)
        close(fd);
    fd = directory_fd(directory_paths[wanted]);
    error = errno;
    record = wanted;
    generation = directories[wanted].generation;
}

void free_directories()
{
    for (directory_record& d : directories)
        if (d.used && d.last_seq < taken)
            d.used = false;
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

void readahead_reset()
{
    readahead_end();  // no worker may be reading an entry that is thrown away
    while (taken < pushed)
        readahead_pop();
    current_directory = -1;
    for (directory_record& d : directories)
        d.used = false;
}

int readahead_directory(const char* path, unsigned long long length)
{
    if (length >= PATH_MAX)
        return -2;
    if (current_directory >= 0) {
        const char* current = directory_paths[current_directory];
        if (std::strncmp(current, path, length) == 0 && current[length] == '\0')
            return current_directory;
    }
    free_directories();
    for (int i = 0; i < readahead_directories; ++i) {
        directory_record& d = directories[i];
        if (d.used)
            continue;
        std::memcpy(directory_paths[i], path, length);
        directory_paths[i][length] = '\0';
        d.generation = ++generations;
        d.last_seq = pushed;
        d.used = true;
        current_directory = i;
        return i;
    }
    return -1;
}

const char* readahead_directory_path(int directory)
{
    return directory_paths[directory];
}

readahead_entry* readahead_push()
{
    if (pushed - taken == readahead_room || current_directory < 0)
        return nullptr;
    slot& s = ring[pushed % readahead_room];
    s.seq = pushed;
    state_of(s).store(slot_pushed, std::memory_order_relaxed);
    readahead_entry* e = &s.entry;
    e->event = 0;
    e->detail = nullptr;
    e->probe = false;
    e->probed = false;
    e->ahead = false;
    e->error = 0;
    e->directory = current_directory;
    e->name[0] = '\0';
    e->result.fd = -1;
    directories[current_directory].last_seq = pushed;
    ++pushed;
    // The entries before this one go to the workers a whole chunk at a time, so that
    // they are woken once a chunk; this one, once it is filled, with the next.
    if (pushed % readahead_chunk == 1 && pushed > 1)
        publish_before(pushed - 1);
    return e;
}

bool readahead_begin(int workers)
{
    if (running == 0) {
        quitting.store(false);
        next_chunk.store(taken / readahead_chunk);
        ahead_from.store(taken);
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, 256 * 1024);
        for (int i = 0; i < workers && i < most_workers; ++i)
            if (pthread_create(&threads[running], &attributes, read_ahead, &worker_waits[running]) == 0)
                ++running;
        pthread_attr_destroy(&attributes);
        if (running == 0)
            ahead_from.store(ULLONG_MAX);
    }
    readahead_publish();
    return running > 0;
}

bool readahead_running()
{
    return running > 0 && !quitting.load();
}

void readahead_publish()
{
    publish_before(pushed);
}

readahead_entry* readahead_front()
{
    if (taken == pushed)
        return nullptr;
    slot& s = ring[taken % readahead_room];
    readahead_entry* e = &s.entry;
    if (running > 0 && taken >= ahead_from.load()) {
        if (published.load() <= taken)
            readahead_publish();
        wait_until_ready(s, taken);
    }
    if (e->probe && !e->probed) {
        static directory_cache directory;
        directory.use(e->directory);
        probe_entry(e, directory.fd, directory.error);
        e->probed = true;
    }
    return e;
}

void readahead_pop()
{
    slot& s = ring[taken % readahead_room];
    probe_close(&s.entry.result);
    state_of(s).store(slot_free, std::memory_order_relaxed);
    ++taken;
}

unsigned readahead_held()
{
    return static_cast<unsigned>(pushed - taken);
}

void readahead_drop()
{
    readahead_end();
    // What the workers read is forgotten: each entry is probed when it is taken.
    for (unsigned long long seq = taken; seq < pushed; ++seq) {
        readahead_entry* e = &ring[seq % readahead_room].entry;
        e->ahead = false;
        e->probed = false;
        e->result.fd = -1;
    }
}

void readahead_end()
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
