#include "fsport/list_ahead.h"

#include "fsport/sizes.h"
#include "fsport/spawn.h"
#include "support/spin.h"

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

enum {
    block_size = 8192,
    most_blocks = 32,
    most_jobs = 256,
    most_listers = 4,
    blocks_ahead_flat = 8,  // of one directory of a walk that does not descend
    blocks_ahead_tree = 2,  // of one directory of a tree, whose subdirectories come first
    blocks_for_the_front = 2,  // never taken for a directory the walk is not in
    most_open_ahead = 64,
};

struct block {
    int next;
    long length;
    alignas(8) unsigned char bytes[block_size];
};

enum class job_state : unsigned char { unopened, open, ended };

// One directory listed ahead. Everything is read and written under the lock, but
// the busy mark, which the walk may look at while it waits.
struct job {
    bool in_use;
    bool busy;      // a thread opens or reads it now, without the lock
    bool tree;
    bool owns_fd;   // opened ahead and not adopted: closed when dropped
    bool adopted;
    bool failed;    // its look or open failed: the walk makes them again itself
    job_state state;
    int fd;
    int parent;     // the job it is a subdirectory of, or -1
    int error;      // of the read that ended it
    int first, last, queued;  // its blocks listed ahead, in order
    int in_hand;    // the block the walk reads, or -1
    int earlier, later;       // in the order of listing: as the jobs were added
    unsigned long long device, inode;
    char name[name_size];
};

block blocks[most_blocks];
job jobs[most_jobs];

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t work = PTHREAD_COND_INITIALIZER;          // for the listing threads
pthread_cond_t done_reading = PTHREAD_COND_INITIALIZER;  // for the walk
int listers_waiting = 0;
bool walk_waiting = false;

int free_block = -1, free_blocks = 0;
int first_job = -1, last_job = -1;
int front = -1;
int open_ahead = 0, open_ahead_allowed = 0;
bool quitting = false;
list_rules rules;
pthread_t listers[most_listers];
int running = 0;

// Bumped at every change the listing threads may act on, so that one looking for
// work a while sees it without the walk having to wake it.
struct alignas(64) {
    std::atomic<unsigned> count{0};
} changes;

bool busy(const job& j)
{
    return std::atomic_ref<const bool>(j.busy).load();
}

int queued(const job& j)
{
    return std::atomic_ref<const int>(j.queued).load();
}

void set_queued(job& j, int count)
{
    std::atomic_ref<int>(j.queued).store(count);
}

void set_busy(job& j, bool value)
{
    std::atomic_ref<bool>(j.busy).store(value);
}

// Something changed that a listing thread may act on: it sees the count, or, when
// one sleeps, it is woken (the lock is held).
void tell_listers()
{
    changes.count.fetch_add(1, std::memory_order_relaxed);
    if (listers_waiting > 0)
        pthread_cond_signal(&work);
}

int take_block()
{
    const int b = free_block;
    free_block = blocks[b].next;
    --free_blocks;
    return b;
}

void give_block(int b)
{
    blocks[b].next = free_block;
    free_block = b;
    ++free_blocks;
}

int new_job(int parent, bool tree)
{
    int j = 0;
    while (j < most_jobs && jobs[j].in_use)
        ++j;
    if (j == most_jobs)
        return -1;
    job& n = jobs[j];
    n = job{};
    n.in_use = true;
    n.tree = tree;
    n.state = job_state::unopened;
    n.fd = -1;
    n.parent = parent;
    n.first = n.last = n.in_hand = -1;
    n.earlier = last_job;
    n.later = -1;
    if (last_job >= 0)
        jobs[last_job].later = j;
    else
        first_job = j;
    last_job = j;
    return j;
}

// The subdirectories among entries of a tree's directory become jobs, to be opened
// ahead, as far as there is room.
void note_children(int parent, const unsigned char* bytes, long length)
{
    for (long at = 0; at < length;) {
        const auto* entry = reinterpret_cast<const dirent64*>(bytes + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        const bool dots = name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
        if (entry->d_type != DT_DIR || dots || !rules.enter(rules.context, name))
            continue;
        const int child = new_job(parent, true);
        if (child < 0)
            break;
        const std::size_t length = strnlen(name, sizeof jobs[child].name - 1);
        std::memcpy(jobs[child].name, name, length);
        jobs[child].name[length] = '\0';
    }
    tell_listers();
}

// The walk's wait, the lock held, for a listing thread to end a step: what it waits
// for is looked at again after each, since the thread may take up the same job at
// once.
void walk_wait()
{
    walk_waiting = true;
    pthread_cond_wait(&done_reading, &lock);
    walk_waiting = false;
}

void wait_until_not_busy(job& j)
{
    while (busy(j))
        walk_wait();
}

void drop_locked(int j)
{
    job& d = jobs[j];
    d.failed = true;  // no listing thread takes it up again, nor makes children of it
    wait_until_not_busy(d);
    for (int c = 0; c < most_jobs; ++c)
        if (jobs[c].in_use && jobs[c].parent == j) {
            if (jobs[c].adopted)
                jobs[c].parent = -1;
            else
                drop_locked(c);
        }
    if (d.in_hand >= 0)
        give_block(d.in_hand);
    while (d.first >= 0) {
        const int b = d.first;
        d.first = blocks[b].next;
        give_block(b);
    }
    if (d.owns_fd) {
        close(d.fd);
        --open_ahead;
    }
    if (d.earlier >= 0)
        jobs[d.earlier].later = d.later;
    else
        first_job = d.later;
    if (d.later >= 0)
        jobs[d.later].earlier = d.earlier;
    else
        last_job = d.earlier;
    if (front == j)
        front = -1;
    d.in_use = false;
    tell_listers();
}

bool listable(const job& j, bool at_front)
{
    if (!j.in_use || j.busy || j.failed || j.state == job_state::ended)
        return false;
    if (j.state == job_state::unopened)
        return open_ahead < open_ahead_allowed;
    if (j.queued >= (j.tree ? blocks_ahead_tree : blocks_ahead_flat))
        return false;
    return free_blocks > (at_front ? 0 : blocks_for_the_front);
}

// The directory the walk is in first, then the others in the order they were added:
// breadth first.
int pick()
{
    if (front >= 0 && listable(jobs[front], true))
        return front;
    for (int j = first_job; j >= 0; j = jobs[j].later)
        if (listable(jobs[j], j == front))
            return j;
    return -1;
}

// A listing thread's step on job j, which it has marked busy: the lock is released
// meanwhile and held again after.
void step(int j)
{
    job& s = jobs[j];
    if (s.state == job_state::unopened) {
        const int parent_fd = jobs[s.parent].fd;  // held: a parent is dropped only once its children are not busy
        ++open_ahead;
        pthread_mutex_unlock(&lock);
        listed_child child{};
        const int fd = rules.open_child(rules.context, parent_fd, s.name, &child);
        pthread_mutex_lock(&lock);
        if (fd >= 0) {
            s.fd = fd;
            s.owns_fd = true;
            s.state = job_state::open;
            s.device = child.device;
            s.inode = child.inode;
        } else {
            s.failed = true;
            --open_ahead;
        }
        return;
    }
    const int b = take_block();
    pthread_mutex_unlock(&lock);
    const long got = syscall(SYS_getdents64, s.fd, blocks[b].bytes, block_size);
    const int error = errno;
    pthread_mutex_lock(&lock);
    if (got > 0) {
        // Its subdirectories are jobs before the walk can see the block.
        if (s.tree)
            note_children(j, blocks[b].bytes, got);
        blocks[b].length = got;
        blocks[b].next = -1;
        if (s.last >= 0)
            blocks[s.last].next = b;
        else
            s.first = b;
        s.last = b;
        set_queued(s, s.queued + 1);
    } else {
        give_block(b);
        s.state = job_state::ended;
        s.error = got < 0 ? error : 0;
    }
}

// Waits a while for something to change, the lock released, before sleeping.
void idle()
{
    const unsigned seen = changes.count.load(std::memory_order_relaxed);
    pthread_mutex_unlock(&lock);
    spin_until([seen] { return changes.count.load(std::memory_order_relaxed) != seen; }, 200, 8);
    pthread_mutex_lock(&lock);
    if (changes.count.load(std::memory_order_relaxed) != seen || quitting)
        return;
    ++listers_waiting;
    pthread_cond_wait(&work, &lock);
    --listers_waiting;
}

void* lister(void*)
{
    spawned_thread_roam();
    pthread_mutex_lock(&lock);
    while (!quitting) {
        const int j = pick();
        if (j < 0) {
            idle();
            continue;
        }
        set_busy(jobs[j], true);
        step(j);
        set_busy(jobs[j], false);
        if (walk_waiting)
            pthread_cond_broadcast(&done_reading);
    }
    pthread_mutex_unlock(&lock);
    return nullptr;
}

}  // namespace

void list_ahead_start(int threads, const list_rules& given)
{
    list_ahead_stop();
    rules = given;
    quitting = false;
    free_block = -1;
    free_blocks = 0;
    for (int b = most_blocks - 1; b >= 0; --b)
        give_block(b);
    // Each directory opened ahead holds a descriptor: a few, well within the limit.
    rlimit files{};
    const long limit = getrlimit(RLIMIT_NOFILE, &files) == 0 ? static_cast<long>(files.rlim_cur) : 0;
    const long allowed = (limit - 256) / 4;
    open_ahead_allowed = allowed < 0 ? 0 : allowed > most_open_ahead ? most_open_ahead : static_cast<int>(allowed);
    for (int i = 0; i < threads && i < most_listers; ++i)
        if (spawn_thread(&listers[running], lister, nullptr, 128 * 1024, nullptr))
            ++running;
}

bool list_ahead_running()
{
    return running > 0;
}

void list_ahead_stop()
{
    if (running == 0)
        return;
    pthread_mutex_lock(&lock);
    quitting = true;
    pthread_cond_broadcast(&work);
    pthread_mutex_unlock(&lock);
    for (int i = 0; i < running; ++i)
        pthread_join(listers[i], nullptr);
    running = 0;
    pthread_mutex_lock(&lock);
    while (first_job >= 0)
        drop_locked(first_job);
    pthread_mutex_unlock(&lock);
}

int list_ahead_add(int fd, bool tree)
{
    pthread_mutex_lock(&lock);
    const int j = new_job(-1, tree);
    if (j >= 0) {
        jobs[j].fd = fd;
        jobs[j].state = job_state::open;
        tell_listers();
    }
    pthread_mutex_unlock(&lock);
    return j;
}

void list_ahead_note(int j, const unsigned char* bytes, long length)
{
    pthread_mutex_lock(&lock);
    if (jobs[j].tree)
        note_children(j, bytes, length);
    pthread_mutex_unlock(&lock);
}

int list_ahead_next(int j, const unsigned char** bytes, long* length, int* error)
{
    job& n = jobs[j];
    pthread_mutex_lock(&lock);
    if (n.in_hand >= 0) {
        give_block(n.in_hand);
        n.in_hand = -1;
        tell_listers();
    }
    int result;
    for (;;) {
        if (n.first >= 0) {
            const int b = n.first;
            n.first = blocks[b].next;
            if (n.first < 0)
                n.last = -1;
            set_queued(n, n.queued - 1);
            n.in_hand = b;
            *bytes = blocks[b].bytes;
            *length = blocks[b].length;
            result = 1;
            tell_listers();
            break;
        }
        if (n.state == job_state::ended) {
            *error = n.error;
            result = 0;
            break;
        }
        if (!n.busy) {
            set_busy(n, true);  // the walk reads it itself
            result = -1;
            break;
        }
        // The block being read is most often a moment away: waited for a while
        // without the lock, before sleeping.
        pthread_mutex_unlock(&lock);
        spin_until([&n] { return !busy(n) || queued(n) != 0; }, 400, 0);
        pthread_mutex_lock(&lock);
        if (busy(n) && n.queued == 0)
            walk_wait();
    }
    pthread_mutex_unlock(&lock);
    return result;
}

long list_ahead_own_read(int j, unsigned char* buffer, long size)
{
    const long got = syscall(SYS_getdents64, jobs[j].fd, buffer, size);
    const int error = errno;
    pthread_mutex_lock(&lock);
    if (got <= 0)
        jobs[j].state = job_state::ended;
    else if (jobs[j].tree)
        note_children(j, buffer, got);
    set_busy(jobs[j], false);
    tell_listers();
    pthread_mutex_unlock(&lock);
    errno = error;
    return got;
}

bool list_ahead_adopt(int parent, const char* name, listed_child* child)
{
    pthread_mutex_lock(&lock);
    int j = jobs[parent].later;  // children are added after their parent
    while (j >= 0 && !(jobs[j].parent == parent && !jobs[j].adopted && std::strcmp(jobs[j].name, name) == 0))
        j = jobs[j].later;
    bool adopted = false;
    if (j >= 0) {
        job& c = jobs[j];
        while (c.state == job_state::unopened && busy(c))  // being opened
            walk_wait();
        if (c.state == job_state::unopened || c.failed) {
            drop_locked(j);
        } else {
            *child = {j, c.fd, 0, c.device, c.inode};
            c.owns_fd = false;
            c.adopted = true;
            c.parent = -1;
            --open_ahead;
            front = j;
            adopted = true;
            tell_listers();
        }
    }
    pthread_mutex_unlock(&lock);
    return adopted;
}

void list_ahead_drop(int j)
{
    pthread_mutex_lock(&lock);
    drop_locked(j);
    pthread_mutex_unlock(&lock);
}

void list_ahead_front(int j)
{
    pthread_mutex_lock(&lock);
    front = j;
    tell_listers();
    pthread_mutex_unlock(&lock);
}
