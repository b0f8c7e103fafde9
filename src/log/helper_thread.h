// src/log/helper_thread.h: the tests' name for the thread limit of every
// helper; each starts through base::start_helper (base/cores.h), which obeys
// it and the serial switch.
#pragma once

#include "base/cores.h"

namespace audit::log {

// Tests only: base::helper_threads_left.
inline long& helper_threads_left = base::helper_threads_left;

}  // namespace audit::log
