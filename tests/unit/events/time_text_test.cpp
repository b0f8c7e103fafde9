#include "events/time_text.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace audit::events {

namespace {

std::string strftime_of(std::uint32_t time) {
  const std::time_t t = time;
  std::tm parts;
  char text[32];
  if (gmtime_r(&t, &parts) == nullptr || std::strftime(text, sizeof text, "%F %T", &parts) == 0)
    return "";
  return text;
}

}  // namespace

TEST(TimeText, MatchesStrftimeAcrossSecondsAndDays) {
  // One cache takes the times in this order: the same second again, the
  // last second of a day and the first of the next, a jump back, the ends
  // of the 32-bit range.
  const std::uint32_t times[] = {
      0,          0,          59,         86399,      86400,      86401,     1709251199,
      1709251200, 1709251200, 1709164800, 1709337599, 1709337600, 951782400, 951868799,
      951868800,  4102444799, 4102444800, 4294967295, 1,          86400 * 3,
  };
  TimeText clock;
  for (const std::uint32_t t : times) {
    SCOPED_TRACE(t);
    EXPECT_EQ(std::string(clock.of(t)), strftime_of(t));
  }
}

TEST(TimeText, EveryDayOfThe32BitRangeIsGmtimesDate) {
  TimeText clock;
  for (std::uint64_t t = 12345; t <= 0xffffffffu; t += 86400 + 7) {
    const auto time = static_cast<std::uint32_t>(t);
    ASSERT_EQ(std::string(clock.of(time)), strftime_of(time)) << time;
  }
}

}  // namespace audit::events
