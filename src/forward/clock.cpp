/*
 * Waits for the forwarder that end at a deadline or at a stop. Each loop fixes its end on the
 * clock first, so a wait broken off early resumes with only the time left. sleep_ms relies on
 * now_ms and wait alone, so it follows whichever clock implements them.
 */
#include "forward/clock.h"

#include <poll.h>

#include <cerrno>
#include <ctime>

namespace audit::forward {

bool Clock::sleep_ms(long ms, const Stop& stop) {
  const long end = now_ms() + ms;
  for (;;) {
    if (stop.requested()) return false;
    const long left = end - now_ms();
    if (left <= 0) return true;
    (void)wait(-1, 0, static_cast<int>(left), stop);
  }
}

// Rounded down to milliseconds but at least 1: 2500 gives 2, 300 gives 1.
void Clock::nap_us(long us) { (void)wait(-1, 0, us >= 1000 ? static_cast<int>(us / 1000) : 1, Stop()); }

void SystemClock::nap_us(long us) {
  const timespec pause{us / 1000000, (us % 1000000) * 1000};
  (void)nanosleep(&pause, nullptr);
}

long SystemClock::now_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int SystemClock::wait(int fd, short events, int timeout_ms, const Stop& stop) {
  const long end = now_ms() + timeout_ms;
  for (;;) {
    if (stop.requested()) return -1;
    const long left = end - now_ms();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    // SIGTERM has no SA_RESTART: it ends the poll with EINTR, and the loop
    // sees the stop.
    const int n = ::poll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, static_cast<int>(left));
    // poll also reports an error or hang-up here, so 1 does not promise that the next call on `fd`
    // succeeds.
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

SystemClock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace audit::forward
