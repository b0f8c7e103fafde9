#include "log/helper_thread.h"

#include "base/cores.h"

namespace audit::log {

long helper_threads_left = -1;

bool start_helper_thread(pthread_t& thread, void* (*run)(void*), void* argument) {
  // Only the main thread starts helpers, so the count needs no lock.
  if (helper_threads_left == 0) return false;
  if (helper_threads_left > 0) --helper_threads_left;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  // Room for the thread's own output buffer (thread-local) and a little
  // more: nothing a helper runs keeps much on its stack.
  (void)::pthread_attr_setstacksize(&attributes, 1024 * 1024);
  const bool started = ::pthread_create(&thread, &attributes, run, argument) == 0;
  (void)::pthread_attr_destroy(&attributes);
  return started;
}

int usable_cores() { return base::usable_cores(); }

}  // namespace audit::log
