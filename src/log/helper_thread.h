// src/log/helper_thread.h: the name the day workers start their threads by;
// every helper starts through base::start_helper (base/cores.h), which obeys
// the tests' thread limit and serial switch.
#pragma once

#include <pthread.h>

#include "base/cores.h"

namespace audit::log {

// base::start_helper.
[[nodiscard]] inline bool start_helper_thread(pthread_t& thread, void* (*run)(void*),
                                              void* argument) {
  return base::start_helper(thread, run, argument);
}

// Tests only: base::helper_threads_left.
inline long& helper_threads_left = base::helper_threads_left;

}  // namespace audit::log
