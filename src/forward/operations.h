// src/forward/operations.h: what the daemon of the stream forms tells its
// operator as it runs: the service manager's readiness, status line and
// watchdog, a summary in the system log when something changed, and the
// warning of a TLS certificate running out; driven by the forwarder.
#pragma once

#include <cstdint>
#include <ctime>

#include "forward/delivery.h"
#include "forward/service_notify.h"
#include "log/live_log.h"

namespace audit::forward {

// How often at most the summary line is written, and only when a figure
// changed since the last one.
constexpr long summary_every_ms = 10 * 60 * 1000;

class Operations {
 public:
  Operations() = default;
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  // At start-up, once the checks passed: the manager's socket from the
  // environment; for TLS the first look at the certificates' dates.
  void start(bool tls, long now_ms);
  // Tells the manager the daemon is ready, with its first status line.
  void ready(Delivery& delivery, const log::ReadPosition& at, long now_ms);
  // Called often (every idle wake and every long wait): feeds the watchdog,
  // and when due updates the status, writes the summary, looks at the
  // certificates' dates. Cheap when nothing is due.
  void tick(Delivery& delivery, const log::ReadPosition& at, long now_ms);
  void stopping() { (void)notifier_.stopping(); }
  // How long an idle wait may last from `now_ms` so that the next
  // watchdog ping is not late: a second at most.
  [[nodiscard]] long wait_limit_ms(long now_ms) const;
  [[nodiscard]] bool is_ready() const { return ready_; }

  // For tests: the notifier, to open on a socket of the test.
  ServiceNotifier& notifier() { return notifier_; }

 private:
  void check_certificates();
  ServiceStatus status_of(Delivery& delivery, const log::ReadPosition& at);

  ServiceNotifier notifier_;
  bool tls_ = false;
  bool ready_ = false;
  long next_ping_ms_ = 0;
  long last_status_ms_ = -1000000;
  char last_status_[256] = {};
  long last_summary_ms_ = 0;
  DeliveryFigures summarised_;
  long last_certificate_look_ms_ = 0;
  std::time_t last_expiry_warning_ = 0;
};

// How far reading stands behind the end of the live file, in bytes.
[[nodiscard]] std::uint64_t bytes_behind(const log::ReadPosition& at);

}  // namespace audit::forward
