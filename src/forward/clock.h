// src/forward/clock.h: the forwarder's time and its stop, handed to the
// connection and the delivery window rather than read from globals, so that
// a test runs an outage of minutes in milliseconds.
#pragma once

#include <csignal>

namespace audit::forward {

// Whether the daemon is asked to stop (SIGTERM). A null flag never stops.
class Stop {
 public:
  constexpr Stop() = default;
  explicit constexpr Stop(const volatile std::sig_atomic_t* flag) : flag_(flag) {}
  [[nodiscard]] bool requested() const { return flag_ != nullptr && *flag_ != 0; }

 private:
  const volatile std::sig_atomic_t* flag_ = nullptr;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since some fixed start.
  [[nodiscard]] virtual long now_ms() = 0;
  // Waits for `events` on `fd` at most `timeout_ms` (fd < 0: only waits):
  // 1 ready, 0 timed out, -1 on an error or once `stop` is requested.
  virtual int wait(int fd, short events, int timeout_ms, const Stop& stop) = 0;
  // Sleeps `ms`, cut short by `stop`; false when stopping.
  bool sleep_ms(long ms, const Stop& stop);
  // A pause shorter than a millisecond (a test clock may make it one).
  virtual void nap_us(long us);
};

// The monotonic clock and poll(2).
class SystemClock final : public Clock {
 public:
  long now_ms() override;
  int wait(int fd, short events, int timeout_ms, const Stop& stop) override;
  void nap_us(long us) override;
};

SystemClock& system_clock();

}  // namespace audit::forward
