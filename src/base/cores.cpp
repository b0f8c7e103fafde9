#include "base/cores.h"

#include <sched.h>
#include <unistd.h>

#include "base/large_blocks.h"

namespace audit::base {

namespace {

bool serial_run = false;

}  // namespace

long helper_threads_left = -1;

int usable_cores() {
  // Helpers beyond the cores the process may use only take turns with the
  // main thread.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 0 ? static_cast<int>(cores) : 1;
}

bool start_thread(pthread_t& thread, void* (*run)(void*), void* argument, bool detached) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  // Room for the thread's own output buffer (thread-local, which glibc puts
  // on the stack) and a little more: nothing a helper runs keeps much there.
  (void)::pthread_attr_setstacksize(&attributes, 1024 * 1024);
  if (detached) (void)::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  const bool started = ::pthread_create(&thread, &attributes, run, argument) == 0;
  (void)::pthread_attr_destroy(&attributes);
  return started;
}

bool start_helper(pthread_t& thread, void* (*run)(void*), void* argument) {
  // Only the main thread starts helpers, so the count needs no lock.
  if (serial_run || helper_threads_left == 0) return false;
  if (helper_threads_left > 0) --helper_threads_left;
  return start_thread(thread, run, argument, false);
}

void set_serial(bool serial) {
  serial_run = serial;
  // Blocks the helper made before would reach a serial run; and a helper
  // left running would be the one thread a serial run still has.
  reset_memory_helper();
}

bool serial() { return serial_run; }

bool take_one_of(std::atomic<long>& left) {
  long now = left.load(std::memory_order_relaxed);
  for (;;) {
    if (now < 0) return true;
    if (now == 0) return false;
    if (left.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) return true;
  }
}

}  // namespace audit::base
