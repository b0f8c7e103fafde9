// src/log/live_log.h: the follow mode of the reader: the REMOTE daemon's loop
// over db/audit/.current, handing every new event to the installed consumer.
#pragma once

#include <cstdint>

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
// be opened at once, else from its beginning; names get `generation`. Never
// returns (the reader's follow_live_log hook).
int follow_live_log(std::uint32_t generation);

// As above with `clock` for the waits; returns 0 when clock.idle gives
// false. Tests only.
int follow_live_log(std::uint32_t generation, const FollowClock& clock);

}  // namespace audit::log
