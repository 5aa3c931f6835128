#include "fsport/readahead.h"

#include "fsport/readahead_prober.h"
#include "fsport/spawn.h"
#include "support/spin.h"

#include <atomic>
#include <cerrno>
#include <climits>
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
// Entries go to the workers this many at a time, so that a worker that waits for
// them is woken once for several of its chunks.
const unsigned long long publish_every = 32;

// What is judged of an entry, apart from the entry, so that the taking thread writes
// no line a worker writes (nor one a hardware prefetcher of theirs may stream into),
// and the other way round.
struct alignas(64) result {
    unsigned long long ready;    // 1 + the entry's place, once a worker has judged it
    bool judged;  // by the worker (false: it could not reach the directory)
    bool probed;  // its probe was made, through a descriptor closed since
    bool opened;  // and its file was opened
    alignas(8) unsigned char verdict[readahead_verdict_room];
};

// Plain memory, untouched until used: a run that never needs much of the ring never
// pays for it.
readahead_entry ring[readahead_room];
result results[readahead_room];
// 1 + the entry's place, once a thread has begun to judge it: packed, so that the
// claims of a worker's chunk lie on lines of its own, not on those of the results.
alignas(64) unsigned long long claims[readahead_room];

readahead_entry* entry_of(unsigned long long seq)
{
    return &ring[seq % readahead_room];
}

result& result_of(unsigned long long seq)
{
    return results[seq % readahead_room];
}

std::atomic_ref<unsigned long long> ready_word(unsigned long long seq)
{
    return std::atomic_ref<unsigned long long>(result_of(seq).ready);
}

bool is_ready(unsigned long long seq)
{
    return ready_word(seq).load() == seq + 1;
}

// The first to claim an entry judges it: its worker, or the taking thread when it
// comes to an entry no worker has begun. The mark only moves on, so a worker that
// comes late, when its entries were taken over, taken and their slots used again,
// finds them claimed.
bool claim(unsigned long long seq)
{
    std::atomic_ref<unsigned long long> mark(claims[seq % readahead_room]);
    unsigned long long seen = mark.load();
    while (seen < seq + 1)
        if (mark.compare_exchange_weak(seen, seq + 1))
            return true;
    return false;
}

// Each group on lines of its own (a structure aligned to a line fills whole lines):
// what the taking thread writes for every entry is on none that a worker reads, and
// what a worker writes on none that another polls.
struct alignas(64) taking_side {
    unsigned long long pushed = 0;  // entries taken from the walk in all
    unsigned long long taken = 0;   // entries given back and popped in all
    bool walk_done = false;
    bool dropped = false;
} tk;

struct alignas(64) set_at_start {  // read by the workers, written only while none runs
    readahead_judge judge = nullptr;
    const void* context = nullptr;
    unsigned long long ahead_from = ULLONG_MAX;  // entries before it are judged when taken
    int planned = 0;  // workers started or being started
} pass;

struct alignas(64) shared_word {
    std::atomic<unsigned long long> value{0};
};
shared_word published;   // entries [0, published) may be judged ahead
shared_word next_chunk;  // the next chunk a worker may claim
struct alignas(64) {
    std::atomic<bool> value{false};
} quitting;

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
    std::atomic<bool> in_chunk{false};  // a worker's wait for the rest of the chunk it holds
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
std::atomic<bool> created[most_workers];  // by the taking thread or by another worker
const std::size_t worker_stack = 256 * 1024;
// The cores a worker and those it starts are born on: its starter's, split in two.
cpu_set_t birth_cores[most_workers];

void judge_on_taker(readahead_entry* e)
{
    e->judged_here = true;
    e->ahead = false;
    e->probe.fd = -1;
    e->probe.opened = false;
    entry_prober prober = taker_prober(e, &e->probe);
    pass.judge(pass.context, e, &prober);
}

// What is awaited is most often a few microseconds away: looked at again and again
// before sleeping, since a wake-up costs the waker a system call and, in a virtual
// machine, an interrupt to another core. A worker yields its core meanwhile to any
// other thread that wants it; the taking thread, on which everything waits, does not.
template <typename Ready>
bool soon(Ready ready, int rounds, bool yield)
{
    return spin_until(ready, rounds, yield ? 1 : 0);
}

// About a millisecond for a worker, a few hundred microseconds for the taking thread.
enum { worker_rounds = 2000, taker_rounds = 1000 };

// Below this many cores there is a worker on each, so that the threads outnumber
// the cores; from it on, the workers leave three cores to the taking thread, the
// listing ahead and the system.
enum { crowded_below = 8 };

int cores_to_run_on()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) != 0 ? 1 : CPU_COUNT(&set);
}

bool published_past(unsigned long long seq)
{
    return published.value.load() > seq || quitting.value.load();
}

// A worker's wait for entry seq to be published, the first of a chunk to claim or one
// of the chunk it holds: false when the pass is ending.
bool wait_until_published(waiter& w, unsigned long long seq, bool in_chunk)
{
    if (soon([seq] { return published_past(seq); }, worker_rounds, true))
        return !quitting.value.load();
    pthread_mutex_lock(&w.lock);
    w.in_chunk.store(in_chunk);
    w.wanted.store(seq);
    while (!published_past(seq))
        pthread_cond_wait(&w.woken, &w.lock);
    w.wanted.store(ULLONG_MAX);
    pthread_mutex_unlock(&w.lock);
    return !quitting.value.load();
}

// A worker's own: where it probes, and the entries of its chunk whose first bytes
// were not cached, read after the others, their descriptors kept meanwhile, so that
// their reads overlap.
struct worker_state {
    directory_cache directory;
    struct {
        unsigned long long seq;
        file_probe probe;
    } later[readahead_chunk];
    int later_count = 0;
};

void finish(unsigned long long seq, const entry_prober& prober)
{
    result& r = result_of(seq);
    probe_close(prober.probe);
    r.probed = prober.probed;
    r.opened = prober.probed && prober.probe->opened;
    r.judged = !prober.unavailable;
    ready_word(seq).store(seq + 1);
    if (front.wanted.load() == seq)
        wake(front);
}

// The first pass: the entry is judged, unless its first bytes must be waited for.
void judge_first(worker_state& w, unsigned long long seq)
{
    auto& room = w.later[w.later_count];  // a chunk's entries all fit
    room.probe.fd = -1;
    entry_prober prober = worker_prober(entry_of(seq), &room.probe, &w.directory, true, false);
    pass.judge(pass.context, prober.entry, &prober);
    if (prober.later) {
        room.seq = seq;
        ++w.later_count;
        return;
    }
    finish(seq, prober);
}

void judge_later(worker_state& w)
{
    for (int i = 0; i < w.later_count; ++i)
        probe_ask_for_rest(&w.later[i].probe);
    for (int i = 0; i < w.later_count; ++i) {
        auto& room = w.later[i];
        probe_read_rest(&room.probe);  // a failure is the probe's to tell
        entry_prober prober = worker_prober(entry_of(room.seq), &room.probe, &w.directory, false, true);
        pass.judge(pass.context, prober.entry, &prober);
        finish(room.seq, prober);
    }
    w.later_count = 0;
}

void let_later_go(worker_state& w)
{
    for (int i = 0; i < w.later_count; ++i)
        probe_close(&w.later[i].probe);
    w.later_count = 0;
}

void* read_ahead(void* own_index);

// Workers are started as a tree, each starting two more, so that the taking thread
// spends one thread's start and the last one runs after a few; the cores of a
// worker's set but its own are split between the two, so that no two are born on
// one core.
void start_worker(int index)
{
    if (spawn_thread(&threads[index], read_ahead, reinterpret_cast<void*>(long{index}), worker_stack,
                     &birth_cores[index]))
        created[index].store(true);
}

void start_children(int index)
{
    cpu_set_t rest = birth_cores[index];
    const int here = sched_getcpu();
    if (here >= 0 && here < CPU_SETSIZE)
        CPU_CLR(here, &rest);
    const int half = (CPU_COUNT(&rest) + 1) / 2;
    cpu_set_t* left = 2 * index + 1 < most_workers ? &birth_cores[2 * index + 1] : nullptr;
    cpu_set_t* right = 2 * index + 2 < most_workers ? &birth_cores[2 * index + 2] : nullptr;
    if (left == nullptr)
        return;
    CPU_ZERO(left);
    if (right != nullptr)
        CPU_ZERO(right);
    for (int core = 0, seen = 0; core < CPU_SETSIZE; ++core)
        if (CPU_ISSET(core, &rest)) {
            CPU_SET(core, seen < half || right == nullptr ? left : right);
            ++seen;
        }
    for (int child = 2 * index + 1; child <= 2 * index + 2 && child < pass.planned; ++child)
        start_worker(child);
}

void* read_ahead(void* own_index)
{
    const int index = static_cast<int>(reinterpret_cast<long>(own_index));
    spawned_thread_roam();
    start_children(index);
    waiter& w = worker_waits[index];
    worker_state state;
    directory_cache_own_table(&state.directory);
    const unsigned long long first = pass.ahead_from;
    for (;;) {
        // Only a chunk whose first entry is published is claimed, so that a chunk is
        // never held by a worker asleep, whose waking may take long.
        unsigned long long chunk = next_chunk.value.load();
        if (!wait_until_published(w, chunk * readahead_chunk, false)) {
            directory_cache_end(&state.directory);
            return nullptr;
        }
        if (!next_chunk.value.compare_exchange_strong(chunk, chunk + 1))
            continue;
        for (unsigned long long seq = chunk * readahead_chunk; seq < (chunk + 1) * readahead_chunk; ++seq) {
            // Nothing is held while waiting: the taking thread may be waiting for it.
            if (!published_past(seq))
                judge_later(state);
            if (!wait_until_published(w, seq, true)) {
                let_later_go(state);
                directory_cache_end(&state.directory);
                return nullptr;
            }
            if (seq >= first && claim(seq))
                judge_first(state, seq);
        }
        judge_later(state);
    }
}

// Wakes the workers that wait for the rest of their chunks, and of those waiting for a
// chunk to claim no more than there are chunks no worker has claimed.
void publish_before(unsigned long long end)
{
    if (pass.planned == 0 || quitting.value.load() || published.value.load() >= end)
        return;
    published.value.store(end);
    const unsigned long long ends_in = (end + readahead_chunk - 1) / readahead_chunk;
    const unsigned long long claimed_up_to = next_chunk.value.load();
    unsigned long long unclaimed = ends_in > claimed_up_to ? ends_in - claimed_up_to : 0;
    for (int i = 0; i < pass.planned; ++i) {
        waiter& w = worker_waits[i];
        if (w.wanted.load() >= end)
            continue;
        if (w.in_chunk.load()) {
            wake(w);
        } else if (unclaimed > 0) {
            wake(w);
            --unclaimed;
        }
    }
}

// The taking thread's wait for entry seq: true once a worker has judged it; false
// when no worker had begun it, and the taking thread judges it itself.
bool wait_or_take(unsigned long long seq)
{
    if (is_ready(seq))
        return true;
    if (claim(seq))
        return false;
    // Where threads outnumber the cores, a worker may be waiting for the taking
    // thread's core.
    static const bool crowded = cores_to_run_on() < crowded_below;
    if (soon([seq] { return is_ready(seq); }, taker_rounds, crowded))
        return true;
    pthread_mutex_lock(&front.lock);
    front.wanted.store(seq);
    while (!is_ready(seq))
        pthread_cond_wait(&front.woken, &front.lock);
    front.wanted.store(ULLONG_MAX);
    pthread_mutex_unlock(&front.lock);
    return true;
}

void stop_workers()
{
    if (pass.planned == 0)
        return;
    quitting.value.store(true);
    for (int i = 0; i < pass.planned; ++i)
        wake(worker_waits[i]);
    // A worker is joined before those it started, whose start it has seen to.
    for (int i = 0; i < pass.planned; ++i)
        if (created[i].load())
            pthread_join(threads[i], nullptr);
    for (int i = 0; i < pass.planned; ++i)
        created[i].store(false);
    pass.planned = 0;
    pass.ahead_from = ULLONG_MAX;
}

void start_workers(int workers)
{
    quitting.value.store(false);
    next_chunk.value.store(tk.taken / readahead_chunk);
    pass.ahead_from = tk.taken;
    published.value.store(tk.taken);
    pass.planned = workers < most_workers ? workers : most_workers;
    birth_cores[0] = spawn_cores();
    const int here = sched_getcpu();  // the taking thread's: none is born there
    if (here >= 0 && here < CPU_SETSIZE && CPU_COUNT(&birth_cores[0]) > 1)
        CPU_CLR(here, &birth_cores[0]);
    start_worker(0);
    if (!created[0].load()) {
        pass.planned = 0;
        pass.ahead_from = ULLONG_MAX;
    }
}

// Threads that list directories ahead of the walk, beside the workers: two where a
// tree has cores enough for them.
int listers_wanted()
{
    const int cores = cores_to_run_on();
    return cores >= 8 ? 2 : cores >= 4 ? 1 : 0;
}

void push(const walk_item& item)
{
    readahead_entry* e = entry_of(tk.pushed);
    e->event = item.event;
    e->type = item.type;
    e->operand = item.operand;
    e->judged_here = false;
    e->directory = item.directory;
    e->error = item.error;
    const std::size_t length = strnlen(item.name, sizeof e->name - 1);
    std::memcpy(e->name, item.name, length);
    e->name[length] = '\0';
    e->verdict = result_of(tk.pushed).verdict;
    if (e->directory >= 0)
        walk_hold(e->directory);
    ++tk.pushed;
}

// Takes entries from the walk until the ring is full or the walk ends. Workers start
// once enough are held.
void fill_ring()
{
    static const int workers = readahead_workers_wanted();
    while (!tk.walk_done && tk.pushed - tk.taken < readahead_room) {
        walk_item item;
        if (!walk_next(&item)) {
            tk.walk_done = true;
            break;
        }
        push(item);
        if (pass.planned == 0 && !tk.dropped && workers > 0 && tk.pushed - tk.taken > worker_threshold) {
            start_workers(workers);
            walk_list_ahead(listers_wanted());
        }
        if (tk.pushed % publish_every == 0)
            publish_before(tk.pushed);
    }
    if (tk.walk_done)
        publish_before(tk.pushed);
}

}  // namespace

int readahead_workers_wanted()
{
    const int cores = cores_to_run_on();
    const int wanted = cores <= 1 ? 0 : cores < crowded_below ? cores : cores - 3;
    return wanted < most_workers ? wanted : most_workers;
}

void readahead_begin(readahead_judge judge, const void* context)
{
    readahead_end();
    pass.judge = judge;
    pass.context = context;
    tk.walk_done = false;
    tk.dropped = false;
}

readahead_entry* readahead_next()
{
    fill_ring();
    if (tk.taken == tk.pushed)
        return nullptr;
    readahead_entry* e = entry_of(tk.taken);
    if (pass.planned > 0 && tk.taken >= pass.ahead_from) {
        if (published.value.load() <= tk.taken)
            publish_before(tk.pushed);  // the front waits in a chunk not yet handed over
        if (wait_or_take(tk.taken)) {
            const result& r = result_of(tk.taken);
            if (r.judged) {
                e->ahead = r.probed;
                e->probe.fd = -1;
                e->probe.opened = r.opened;
                return e;
            }
        }
    }
    judge_on_taker(e);
    return e;
}

void readahead_pop()
{
    readahead_entry* e = entry_of(tk.taken);
    if (e->judged_here)
        probe_close(&e->probe);
    if (e->directory >= 0)
        walk_release(e->directory);
    ++tk.taken;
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
    tk.dropped = true;
}

bool readahead_more(readahead_wanted wanted, const void* context, int most)
{
    for (unsigned long long at = tk.taken; at < tk.pushed; ++at, --most) {
        const readahead_entry* e = entry_of(at);
        const walk_item item{e->event, e->type, e->operand, e->directory, e->error, e->name};
        if (most == 0 || wanted(context, item))
            return true;
    }
    // The rest straight from the walk: nothing is judged or held any more.
    for (walk_item item; !tk.walk_done; --most) {
        if (!walk_next(&item))
            tk.walk_done = true;
        else if (most == 0 || wanted(context, item))
            return true;
    }
    return false;
}

void readahead_end()
{
    stop_workers();  // no worker may be judging an entry that is let go
    while (tk.taken < tk.pushed)
        readahead_pop();
    tk.walk_done = true;
}
