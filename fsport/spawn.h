// The run's own threads (read-ahead workers, listing threads): born with every
// signal blocked, since signals are the taking thread's, and each on a core of its
// own, other than their starter's: a new thread put on a busy core, or on the same
// idle one as another born a moment before, waits a scheduler tick or more before
// it runs. Once running it goes back to wherever the process may run.
#pragma once

#include <cstddef>
#include <pthread.h>

// The n-th core (n >= 1) after `home` among those the process may run on, round
// and round but never `home` itself; -1 when there is no other.
int spawn_core_after(int home, int n);

// Starts the thread on birth_core, or on any core but the caller's when it is -1.
bool spawn_thread(pthread_t* thread, void* (*body)(void*), void* argument, std::size_t stack_size, int birth_core);
// Called first thing by a spawned thread.
void spawned_thread_roam();
