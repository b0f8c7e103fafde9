// src/base/cores.h: how many cores this process may run on, how the helper
// threads of every layer start, and the tests' switch that runs them all in
// line.
#pragma once

#include <pthread.h>

#include <atomic>

namespace audit::base {

// The cores the process may run on (taskset, a container's cpuset), not the
// machine's; at least 1.
[[nodiscard]] int usable_cores();

// pthread_create with a 1 MiB stack rather than the default 8 MiB, which a
// limit on the address space would feel; `detached`: nobody joins it. false
// when no thread was started.
[[nodiscard]] bool start_thread(pthread_t& thread, void* (*run)(void*), void* argument,
                                bool detached);

// A joinable helper thread as start_thread starts one, unless the run is
// serial or the tests' limit below is reached; false when none was started,
// and the caller then does the helper's work itself. Main thread only.
[[nodiscard]] bool start_helper(pthread_t& thread, void* (*run)(void*), void* argument);

// Tests only: this many more helpers start, then none does, as when the
// system has no more threads to give; negative: no limit.
extern long helper_threads_left;

// Tests only: while set, no helper of any layer starts (day workers,
// prefetch workers, segment writers, the memory helper), so every one of
// them runs in line: the path the threads are compared with. Setting it
// either way resets the memory helper (see large_blocks.h). The program
// itself never sets it.
void set_serial(bool serial);
[[nodiscard]] bool serial();

// One more of a tests' limit shared by threads (allocations, items, index
// puts that succeed before the next fails): true, counting it down, while
// any is left or when it is negative (no limit); false once it is 0.
[[nodiscard]] bool take_one_of(std::atomic<long>& left);

}  // namespace audit::base
