// src/forward/sender.h: what the follow loop's consumer hands each event to:
// datagrams (udp), or the delivery window of the stream transports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "log/live_log.h"

namespace audit::forward {

enum class SendResult : std::uint8_t {
  SENT,      // taken (sent, or for datagrams given up on as their rule says)
  STOPPING,  // the daemon is stopping: nothing more is taken
  REWIND,    // the collector lost what was in flight: read again from the safe point
};

class Sender {
 public:
  virtual ~Sender() = default;
  // One event's message; `before` and `after` are the reading positions in
  // front of and behind its line.
  virtual SendResult send(const char* message, std::size_t length,
                          const log::ReadPosition& before, const log::ReadPosition& after) = 0;
  // Once a second while the log is quiet; `at` is where reading stands.
  virtual SendResult idle(const log::ReadPosition& at) = 0;
  // At the end; false when what the sender promised to keep is not kept
  // (the position could not be saved).
  virtual bool finish(const log::ReadPosition& at) = 0;
};

}  // namespace audit::forward
