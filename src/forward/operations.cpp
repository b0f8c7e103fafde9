#include "forward/operations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "forward/cert_expiry.h"
#include "forward/connection.h"
#include "log/system_log.h"

namespace audit::forward {

namespace {

constexpr long status_every_ms = 1000;
constexpr long certificate_look_every_ms = 60 * 60 * 1000;

bool same_figures(const DeliveryFigures& a, const DeliveryFigures& b) {
  return a.sent == b.sent && a.acknowledged == b.acknowledged && a.resent == b.resent &&
         a.breaks == b.breaks;
}

}  // namespace

std::uint64_t bytes_behind(const log::ReadPosition& at) {
  struct stat live;
  if (::stat("db/audit/.current", &live) != 0) return 0;
  char target[64];
  const ssize_t n = ::readlink("db/audit/.current", target, sizeof target - 1);
  const auto size = static_cast<std::uint64_t>(live.st_size);
  if (n <= 0) return 0;
  target[n] = '\0';
  // Reading an older day: all of the live file is still to come.
  if (std::strcmp(target, at.day) != 0) return size;
  return size > at.offset ? size - at.offset : 0;
}

void Operations::start(bool tls, long now_ms) {
  notifier_.open_from_environment();
  tls_ = tls;
  last_summary_ms_ = now_ms;
  last_certificate_look_ms_ = now_ms;
  if (tls_) check_certificates();
}

void Operations::check_certificates() {
  const char* files[] = {tls_files.ca, ::access(tls_files.certificate, F_OK) == 0 ? tls_files.certificate : nullptr};
  CertificateExpiry expiry;
  char why[512];
  if (!earliest_expiry(files, expiry, why, sizeof why)) return;
  const std::time_t now = std::time(nullptr);
  if (!expiry_warning_due(expiry.expires, now, last_expiry_warning_)) return;
  char line[512];
  (void)format_expiry_warning(expiry, now, line, sizeof line);
  log::report("%s", line);
  last_expiry_warning_ = now;
}

ServiceStatus Operations::status_of(Delivery& delivery, const log::ReadPosition& at) {
  const DeliveryFigures f = delivery.figures();
  ServiceStatus s;
  s.connected = f.connected;
  s.outage_seconds = f.outage_ms / 1000;
  s.waiting = f.waiting;
  s.behind_bytes = bytes_behind(at);
  return s;
}

long Operations::wait_limit_ms(long now_ms) const {
  if (!notifier_.active() || notifier_.watchdog_interval_ms() <= 0) return 1000;
  const long left = next_ping_ms_ - now_ms;
  return left < 1 ? 1 : left < 1000 ? left : 1000;
}

void Operations::ready(Delivery& delivery, const log::ReadPosition& at, long now_ms) {
  ready_ = true;
  if (!notifier_.active()) return;
  char line[256];
  (void)format_service_status(status_of(delivery, at), line, sizeof line);
  (void)notifier_.ready(line);
  std::snprintf(last_status_, sizeof last_status_, "%s", line);
  last_status_ms_ = now_ms;
  next_ping_ms_ = now_ms;
}

void Operations::tick(Delivery& delivery, const log::ReadPosition& at, long now_ms) {
  if (notifier_.active()) {
    if (notifier_.watchdog_interval_ms() > 0 && now_ms >= next_ping_ms_) {
      const long next = notifier_.watchdog(now_ms);
      next_ping_ms_ = now_ms + (next > 0 ? next : notifier_.watchdog_interval_ms());
    }
    if (now_ms - last_status_ms_ >= status_every_ms) {
      last_status_ms_ = now_ms;
      char line[256];
      (void)format_service_status(status_of(delivery, at), line, sizeof line);
      if (std::strcmp(line, last_status_) != 0 && notifier_.status(line))
        std::snprintf(last_status_, sizeof last_status_, "%s", line);
    }
  }
  if (now_ms - last_summary_ms_ >= summary_every_ms) {
    last_summary_ms_ = now_ms;
    const DeliveryFigures f = delivery.figures();
    if (!same_figures(f, summarised_)) {
      log::report("In the last %ld min: %llu events sent, %llu acknowledged, %llu resent, %llu "
                  "breaks; %llu bytes behind the live file",
                  summary_every_ms / 60000, static_cast<unsigned long long>(f.sent - summarised_.sent),
                  static_cast<unsigned long long>(f.acknowledged - summarised_.acknowledged),
                  static_cast<unsigned long long>(f.resent - summarised_.resent),
                  static_cast<unsigned long long>(f.breaks - summarised_.breaks),
                  static_cast<unsigned long long>(bytes_behind(at)));
      summarised_ = f;
    }
  }
  if (tls_ && now_ms - last_certificate_look_ms_ >= certificate_look_every_ms) {
    last_certificate_look_ms_ = now_ms;
    check_certificates();
  }
}

}  // namespace audit::forward
