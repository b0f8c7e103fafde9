// src/base/cores.h: how many cores this process may run on, for the helper
// threads of every layer.
#pragma once

namespace audit::base {

// The cores the process may run on (taskset, a container's cpuset), not the
// machine's; at least 1.
[[nodiscard]] int usable_cores();

}  // namespace audit::base
