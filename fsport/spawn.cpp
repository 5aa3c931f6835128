#include "fsport/spawn.h"

#include <csignal>
#include <sched.h>

namespace {

// The cores the process may run on, as they were at the first look.
cpu_set_t allowed;
bool allowed_known = false;

void know_allowed()
{
    if (!allowed_known)
        allowed_known = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
}

}  // namespace

int spawn_core_after(int home, int n)
{
    know_allowed();
    const int count = allowed_known ? CPU_COUNT(&allowed) : 0;
    const bool home_allowed = home >= 0 && home < CPU_SETSIZE && allowed_known && CPU_ISSET(home, &allowed);
    const int others = count - (home_allowed ? 1 : 0);
    if (others <= 0 || n < 1)
        return -1;
    int left = (n - 1) % others + 1;
    for (int step = 1; step <= CPU_SETSIZE; ++step) {
        const int core = (home + step) % CPU_SETSIZE;
        if (core != home && CPU_ISSET(core, &allowed) && --left == 0)
            return core;
    }
    return -1;
}

bool spawn_thread(pthread_t* thread, void* (*body)(void*), void* argument, std::size_t stack_size, int birth_core)
{
    know_allowed();
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stack_size);
    cpu_set_t birth;
    CPU_ZERO(&birth);
    if (birth_core >= 0) {
        CPU_SET(birth_core, &birth);
    } else if (allowed_known) {
        birth = allowed;
        const int here = sched_getcpu();
        if (here >= 0 && CPU_ISSET(here, &birth) && CPU_COUNT(&birth) > 1)
            CPU_CLR(here, &birth);
    }
    if (CPU_COUNT(&birth) > 0)
        pthread_attr_setaffinity_np(&attributes, sizeof birth, &birth);
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    const bool made = pthread_create(thread, &attributes, body, argument) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    return made;
}

void spawned_thread_roam()
{
    if (allowed_known)
        sched_setaffinity(0, sizeof allowed, &allowed);
}
