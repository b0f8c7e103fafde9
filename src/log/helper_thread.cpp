#include "log/helper_thread.h"

namespace audit::log {

bool start_helper_thread(pthread_t& thread, void* (*run)(void*), void* argument) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  // Room for the thread's own output buffer (thread-local) and a little
  // more: nothing a helper runs keeps much on its stack.
  (void)::pthread_attr_setstacksize(&attributes, 1024 * 1024);
  const bool started = ::pthread_create(&thread, &attributes, run, argument) == 0;
  (void)::pthread_attr_destroy(&attributes);
  return started;
}

}  // namespace audit::log
