// src/forward/service_notify.h: the service manager's notify protocol, spoken
// over its datagram socket: readiness, a status line, watchdog pings and the
// stop; used by the forwarder's stream forms. Without a manager it does nothing.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>

namespace audit::forward {

// What the status line tells.
struct ServiceStatus {
  bool connected = false;
  long outage_seconds = 0;           // while not connected: for how long
  int waiting = 0;                   // sent, not acknowledged yet
  std::uint64_t behind_bytes = 0;    // in the live file, not sent yet
  std::int64_t behind_events = -1;   // the same in events; -1: not known
};

// The status line into `out` (`size` bytes, terminated, cut to fit):
//   Connected, 0 events waiting, caught up
//   Outage for 42 s, 256 events waiting, 1503 events (180360 bytes) behind the live file
// Returns the length stored.
std::size_t format_service_status(const ServiceStatus& status, char* out, std::size_t size);

class ServiceNotifier {
 public:
  ServiceNotifier() = default;
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, the only variables
  // of the environment the program looks at. Unset or unusable: inactive.
  void open_from_environment();
  // The same from the variables' values (null: unset). A socket is a path
  // ("/run/...") or an abstract name ("@..."); the watchdog counts only
  // with a period above 0 and, when a process is named, for this process.
  void open(const char* notify_socket, const char* watchdog_usec, const char* watchdog_pid);

  [[nodiscard]] bool active() const { return socket_ >= 0; }
  // How often pings are due (half the manager's period); 0: none asked for.
  [[nodiscard]] long watchdog_interval_ms() const { return interval_ms_; }

  // Each sends one datagram and returns whether it went; inactive: false.
  // A status text has its newlines made spaces: they would end the field.
  bool ready(const char* status);  // READY=1 with the status line
  bool status(const char* status);
  bool stopping();                 // STOPPING=1

  // Pings when one is due at `now_ms` (the first call always is); the
  // milliseconds until the next is due, -1 when no pings are asked for.
  long watchdog(long now_ms);

 private:
  bool send(const char* text, std::size_t length);
  bool send_with_status(const char* head, const char* status);

  int socket_ = -1;
  sockaddr_un address_{};
  socklen_t address_length_ = 0;
  long interval_ms_ = 0;
  bool pinged_ = false;
  long last_ping_ms_ = 0;
};

}  // namespace audit::forward
