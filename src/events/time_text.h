// src/events/time_text.h: the "%F %T" text of a 32-bit UTC time, for the
// event list and the session report, which print one for every row.
#pragma once

#include <cstdint>
#include <string_view>

namespace audit::events {

// Remembers the last time it formatted: rows come in time order, so most
// share their day (only the clock part is recomputed) or even their second.
class TimeText {
 public:
  // The text of `time`, as strftime("%F %T") of gmtime gives it; valid
  // until the next call.
  [[nodiscard]] std::string_view of(std::uint32_t time);

 private:
  std::uint32_t day_ = 0;      // days since 1970 of the text kept
  std::uint32_t second_ = 0;   // the time whose text is kept
  bool valid_ = false;
  std::uint8_t date_length_ = 0;  // "YYYY-MM-DD " (longer after year 9999)
  char text_[32] = {};
};

}  // namespace audit::events
