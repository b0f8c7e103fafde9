#include "events/time_text.h"

#include <cstring>
#include <ctime>

namespace audit::events {

std::string_view TimeText::of(std::uint32_t time) {
  constexpr std::uint32_t day_seconds = 86400;
  constexpr std::size_t clock_length = 8;  // "HH:MM:SS"
  if (valid_ && time == second_) {
    return std::string_view(text_, date_length_ + clock_length);
  }
  const std::uint32_t day = time / day_seconds;
  if (!valid_ || day != day_) {
    // gmtime knows no leap seconds, so a day always has 86400 of them and
    // only the clock part differs within it.
    const std::time_t t = time;
    std::tm parts;
    char full[sizeof text_];
    if (gmtime_r(&t, &parts) == nullptr || std::strftime(full, sizeof full, "%F %T", &parts) == 0)
      return {};
    const std::size_t length = std::strlen(full);
    std::memcpy(text_, full, length);
    date_length_ = static_cast<std::uint8_t>(length - clock_length);
    day_ = day;
  }
  const std::uint32_t of_day = time % day_seconds;
  const std::uint32_t clock[3] = {of_day / 3600, of_day / 60 % 60, of_day % 60};
  char* p = text_ + date_length_;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) *p++ = ':';
    *p++ = static_cast<char>('0' + clock[i] / 10);
    *p++ = static_cast<char>('0' + clock[i] % 10);
  }
  *p = '\0';
  second_ = time;
  valid_ = true;
  return std::string_view(text_, date_length_ + clock_length);
}

}  // namespace audit::events
