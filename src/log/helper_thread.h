// src/log/helper_thread.h: starts the helper threads (the prefetch workers,
// the row renderers) with a stack sized to what they use.
#pragma once

#include <pthread.h>

namespace audit::log {

// base::start_thread, joinable, unless the tests' limit below is reached;
// false when no thread was started.
[[nodiscard]] bool start_helper_thread(pthread_t& thread, void* (*run)(void*), void* argument);

// Tests only: this many more helper threads start, then none does, as when
// the system has no more threads to give; negative: no limit.
extern long helper_threads_left;

}  // namespace audit::log
