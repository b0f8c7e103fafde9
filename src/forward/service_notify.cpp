// The notify protocol: each message is one datagram of "NAME=VALUE" fields,
// one a line, sent to the socket the manager named in NOTIFY_SOCKET. Its
// watchdog expects "WATCHDOG=1" at least once per WATCHDOG_USEC; pinging at
// half that leaves a whole half for a late wake-up.
#include "forward/service_notify.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace audit::forward {

namespace {

constexpr std::size_t message_size = 1024;

// A whole decimal number, nothing else (no sign, no spaces); false and
// `value` unchanged otherwise or past `limit`.
[[nodiscard]] bool parse_decimal(const char* text, std::uint64_t limit, std::uint64_t& value) {
  if (text == nullptr || *text == '\0') return false;
  std::uint64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  value = v;
  return true;
}

const char* plural(std::uint64_t n, const char* one, const char* many) {
  return n == 1 ? one : many;
}

}  // namespace

std::size_t format_service_status(const ServiceStatus& s, char* out, std::size_t size) {
  if (size == 0) return 0;
  char link[64];
  if (s.connected)
    std::snprintf(link, sizeof link, "Connected");
  else
    std::snprintf(link, sizeof link, "Outage for %ld s", s.outage_seconds);
  const auto waiting = static_cast<std::uint64_t>(s.waiting < 0 ? 0 : s.waiting);
  char behind[96];
  if (s.behind_bytes == 0 && s.behind_events <= 0)
    std::snprintf(behind, sizeof behind, "caught up");
  else if (s.behind_events < 0)
    std::snprintf(behind, sizeof behind, "%" PRIu64 " %s behind the live file", s.behind_bytes,
                  plural(s.behind_bytes, "byte", "bytes"));
  else
    std::snprintf(behind, sizeof behind, "%" PRId64 " %s (%" PRIu64 " %s) behind the live file",
                  s.behind_events,
                  plural(static_cast<std::uint64_t>(s.behind_events), "event", "events"),
                  s.behind_bytes, plural(s.behind_bytes, "byte", "bytes"));
  const int n = std::snprintf(out, size, "%s, %" PRIu64 " %s waiting, %s", link, waiting,
                              plural(waiting, "event", "events"), behind);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

ServiceNotifier::~ServiceNotifier() {
  if (socket_ >= 0) ::close(socket_);
}

void ServiceNotifier::open_from_environment() {
  open(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"));
}

void ServiceNotifier::open(const char* notify_socket, const char* watchdog_usec,
                           const char* watchdog_pid) {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  interval_ms_ = 0;
  pinged_ = false;
  if (notify_socket == nullptr || (notify_socket[0] != '/' && notify_socket[0] != '@')) return;
  const std::size_t length = std::strlen(notify_socket);
  // An abstract name has no terminating NUL and may fill sun_path; a path needs room for one.
  if (length < 2 || length > sizeof address_.sun_path - (notify_socket[0] == '/' ? 1 : 0)) return;
  address_ = {};
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, notify_socket, length);
  if (notify_socket[0] == '@') address_.sun_path[0] = '\0';
  address_length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length +
                                           (notify_socket[0] == '/' ? 1 : 0));
  // Non-blocking: a manager that does not read must never hold up forwarding.
  socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket_ < 0) return;

  std::uint64_t usec = 0;
  if (!parse_decimal(watchdog_usec, UINT64_MAX, usec) || usec == 0) return;
  if (watchdog_pid != nullptr) {
    std::uint64_t pid = 0;
    if (!parse_decimal(watchdog_pid, UINT32_MAX, pid) ||
        pid != static_cast<std::uint64_t>(::getpid()))
      return;  // meant for another process of the unit
  }
  const std::uint64_t half_ms = usec / 2000;
  constexpr std::uint64_t longest_ms = 86400000;  // a day: past that, pings cost nothing anyway
  interval_ms_ = half_ms == 0 ? 1 : static_cast<long>(half_ms < longest_ms ? half_ms : longest_ms);
}

bool ServiceNotifier::send(const char* text, std::size_t length) {
  if (socket_ < 0) return false;
  ssize_t sent;
  do {
    sent = ::sendto(socket_, text, length, MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address_), address_length_);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(length);
}

bool ServiceNotifier::send_with_status(const char* head, const char* status) {
  char message[message_size];
  std::size_t n = 0;
  const std::size_t head_length = std::strlen(head);
  std::memcpy(message, head, head_length);
  n = head_length;
  if (status != nullptr) {
    constexpr char field[] = "STATUS=";
    std::memcpy(message + n, field, sizeof field - 1);
    n += sizeof field - 1;
    for (const char* p = status; *p != '\0' && n < message_size - 1; ++p)
      message[n++] = *p == '\n' ? ' ' : *p;
    message[n++] = '\n';
  }
  return send(message, n);
}

bool ServiceNotifier::ready(const char* status) { return send_with_status("READY=1\n", status); }

bool ServiceNotifier::status(const char* status) {
  return status != nullptr && send_with_status("", status);
}

bool ServiceNotifier::stopping() { return send_with_status("STOPPING=1\n", nullptr); }

long ServiceNotifier::watchdog(long now_ms) {
  if (socket_ < 0 || interval_ms_ == 0) return -1;
  if (!pinged_ || now_ms - last_ping_ms_ >= interval_ms_) {
    // A ping that could not go is tried again at the next interval, not at
    // once: the manager's socket being full is no reason to spin.
    (void)send_with_status("WATCHDOG=1\n", nullptr);
    pinged_ = true;
    last_ping_ms_ = now_ms;
  }
  return last_ping_ms_ + interval_ms_ - now_ms;
}

}  // namespace audit::forward
