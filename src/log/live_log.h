// src/log/live_log.h: the follow mode of the reader: the REMOTE daemon's loop
// over db/audit/.current, handing every new event to the consumer it is given.
#pragma once

#include <cstdint>

#include "log/event_record.h"

namespace audit::log {

// The waits of follow mode. Null members sleep one second.
struct FollowClock {
  // One second without data (or without the link or its file). Returning
  // false ends following (tests only; the real clock never does).
  bool (*idle)() = nullptr;
  // The pause before every fifth event forwarded in a row.
  void (*pause)() = nullptr;
};

// Follows the file that db/audit/.current names, from its end when it could
// be opened at once, else from its beginning; names get `generation`. Every
// new event goes to `sink` with its text as on the line, final newline
// included; before every fifth event in a row it pauses a second. With the
// real clock it never returns; it returns 0 once a test's clock.idle gives false.
int follow_live_log(std::uint32_t generation, EventSink sink, const FollowClock& clock = {});

}  // namespace audit::log
