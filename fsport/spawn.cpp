/*
 * Starts threads with an affinity that leaves out the starter's current core, then lets each widen
 * its own to the cached process set. Starting a thread fills that cache before pthread_create, so
 * the new thread can read it without a lock.
 */
#include "fsport/spawn.h"

#include <csignal>

namespace {

// The cores the process may run on, as they were at the first look.
cpu_set_t allowed;
bool allowed_known = false;

}  // namespace

const cpu_set_t& spawn_cores()
{
    // A failed look leaves the set empty and is tried again on the next call.
    if (!allowed_known) {
        allowed_known = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
        if (!allowed_known)
            CPU_ZERO(&allowed);
    }
    return allowed;
}

bool spawn_thread(pthread_t* thread, void* (*body)(void*), void* argument, std::size_t stack_size,
                  const cpu_set_t* birth)
{
    const cpu_set_t& cores = spawn_cores();
    const int here = sched_getcpu();
    cpu_set_t where = birth != nullptr ? *birth : cores;
    if (here >= 0 && here < CPU_SETSIZE)
        CPU_CLR(here, &where);
    // With birth {2} and the caller on core 2 nothing remains, so the process's other cores serve.
    if (CPU_COUNT(&where) == 0) {
        where = cores;
        if (here >= 0 && here < CPU_SETSIZE)
            CPU_CLR(here, &where);
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stack_size);
    // Still empty when the caller's core is the only one allowed: the thread then inherits its
    // creator's affinity.
    if (CPU_COUNT(&where) > 0)
        pthread_attr_setaffinity_np(&attributes, sizeof where, &where);
    sigset_t all, before;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so blocking must come before pthread_create.
    pthread_sigmask(SIG_BLOCK, &all, &before);
    const bool made = pthread_create(thread, &attributes, body, argument) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    return made;
}

void spawned_thread_roam()
{
    if (allowed_known && CPU_COUNT(&allowed) > 0)
        sched_setaffinity(0, sizeof allowed, &allowed);
}
