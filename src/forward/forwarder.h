// src/forward/forwarder.h: the REMOTE daemon: follows the live log and sends
// each new event to a syslog collector as an RFC 5424 UDP datagram.
#pragma once

#include <cstdint>

#include "events/compose.h"

namespace audit::forward {

// Arguments after "REMOTE". Returns only to end the process: 1 for unusable
// arguments, 0 when no socket can be had or the follow loop returned.
int run_forwarder(int argc, char** argv);

void forward_event(const events::ComposedEvent& composed, std::uint32_t time);

}  // namespace audit::forward
