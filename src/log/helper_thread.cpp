#include "log/helper_thread.h"

#include "base/cores.h"

namespace audit::log {

long helper_threads_left = -1;

bool start_helper_thread(pthread_t& thread, void* (*run)(void*), void* argument) {
  // Only the main thread starts helpers, so the count needs no lock.
  if (helper_threads_left == 0) return false;
  if (helper_threads_left > 0) --helper_threads_left;
  return base::start_thread(thread, run, argument, false);
}

}  // namespace audit::log
