#include "base/cores.h"

#include <sched.h>
#include <unistd.h>

namespace audit::base {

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

}  // namespace audit::base
