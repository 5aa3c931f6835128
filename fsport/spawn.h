// The run's own threads (read-ahead workers, listing threads): born with every
// signal blocked, since signals are the taking thread's, and on a core of a given
// set, never their starter's: a new thread put on a busy core, or on the same idle
// one as another born a moment before, waits a scheduler tick or more before it
// runs. Once running it goes back to wherever the process may run.
#pragma once

#include <cstddef>
#include <pthread.h>
#include <sched.h>

// The cores the process may run on.
const cpu_set_t& spawn_cores();

// Starts the thread on a core of `birth` other than the caller's (any of the
// process's but the caller's when birth is null or holds no other).
bool spawn_thread(pthread_t* thread, void* (*body)(void*), void* argument, std::size_t stack_size,
                  const cpu_set_t* birth);
// Called first thing by a spawned thread.
void spawned_thread_roam();
