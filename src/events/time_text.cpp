#include "events/time_text.h"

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
    // only the clock part differs within it. The date is the proleptic
    // Gregorian one gmtime gives; a 32-bit time always has a four-digit year.
    const std::uint32_t z = day + 719468;  // days since 0000-03-01
    const std::uint32_t era = z / 146097;
    const std::uint32_t of_era = z - era * 146097;
    const std::uint32_t year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
    const std::uint32_t of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::uint32_t shifted_month = (5 * of_year + 2) / 153;  // March is 0
    const std::uint32_t mday = of_year - (153 * shifted_month + 2) / 5 + 1;
    const std::uint32_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    const std::uint32_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    const std::uint32_t fields[] = {year / 1000, year / 100 % 10, year / 10 % 10, year % 10};
    char* p = text_;
    for (const std::uint32_t digit : fields) *p++ = static_cast<char>('0' + digit);
    *p++ = '-';
    *p++ = static_cast<char>('0' + month / 10);
    *p++ = static_cast<char>('0' + month % 10);
    *p++ = '-';
    *p++ = static_cast<char>('0' + mday / 10);
    *p++ = static_cast<char>('0' + mday % 10);
    *p++ = ' ';
    date_length_ = static_cast<std::uint8_t>(p - text_);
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
