// Waiting for what is a moment away: the processor's own relax for a spinning core,
// once for each architecture (a plain compiler barrier elsewhere), and a bounded
// spin that looks at a condition again and again before its caller goes to sleep.
#pragma once

#include <sched.h>

inline void spin_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#else
    asm volatile("" ::: "memory");
#endif
}

// Looks at ready() for up to `rounds` rounds of about a microsecond each: sixteen
// relaxes, or, every `yield_every`-th round (0: never), the core given up to any
// other thread that wants it. True as soon as ready() is.
template <typename Ready>
bool spin_until(Ready ready, int rounds, int yield_every)
{
    for (int round = 0; round < rounds; ++round) {
        if (ready())
            return true;
        if (yield_every > 0 && round % yield_every == yield_every - 1)
            sched_yield();
        else
            for (int relax = 0; relax < 16; ++relax)
                spin_relax();
    }
    return ready();
}
