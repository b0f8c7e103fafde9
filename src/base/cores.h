// src/base/cores.h: how many cores this process may run on, and how the
// helper threads of every layer start.
#pragma once

#include <pthread.h>

namespace audit::base {

// The cores the process may run on (taskset, a container's cpuset), not the
// machine's; at least 1.
[[nodiscard]] int usable_cores();

// pthread_create with a 1 MiB stack rather than the default 8 MiB, which a
// limit on the address space would feel; `detached`: nobody joins it. false
// when no thread was started.
[[nodiscard]] bool start_thread(pthread_t& thread, void* (*run)(void*), void* argument,
                                bool detached);

}  // namespace audit::base
