// src/forward/connection.h: one stream connection to the collector, plain TCP
// or TLS over it, with a non-blocking connect and bounded waits; used by the
// delivery window (tcp, tls) and the RELP session (relp, relps).
#pragma once

#include <gnutls/gnutls.h>

#include <cstddef>
#include <cstdint>

#include "forward/destination.h"

namespace audit::forward {

// TLS material, relative to the working directory. Read at every connection,
// so a renewed certificate needs no restart.
struct TlsFiles {
  const char* ca = "files/remote/ca.pem";
  const char* certificate = "files/remote/client.pem";
  const char* key = "files/remote/client-key.pem";
};
extern TlsFiles tls_files;

// Checks that the TLS files can be used (the CA file holds a certificate; a
// client certificate comes with its key). false with the reason in `why`.
[[nodiscard]] bool check_tls_files(char* why, std::size_t why_size);

enum class OpenResult : std::uint8_t {
  OK,
  FAILED,   // no connection: try again after the backoff
  REFUSED,  // the collector's certificate or TLS itself failed: wait longest
};

// Set by SIGTERM: every wait returns early once it is on.
extern volatile int stop_requested;

// Waits for `events` on `fd` at most `timeout_ms`; 1 ready, 0 timed out,
// -1 on error or once stop_requested is on.
int wait_fd(int fd, short events, int timeout_ms);

// Milliseconds of the monotonic clock.
[[nodiscard]] long monotonic_ms();

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(false); }

  // Connects within connect_timeout_ms and, for TLS, shakes hands with the
  // chain, name (or pin) and dates checked. The reason of a failure goes
  // to `why`.
  OpenResult open(const Destination& destination, char* why, std::size_t why_size);
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }

  // Writes every byte, waiting at most write_timeout_ms for room each time;
  // false when the connection broke (the reason in `why`).
  [[nodiscard]] bool write_all(const char* data, std::size_t length, char* why,
                               std::size_t why_size);
  // Takes what the collector sent without waiting: the count of bytes of
  // data put into `buffer`, 0 for none, -1 when the collector has closed or
  // the connection failed (the reason in `why`).
  long read_available(char* buffer, std::size_t size, char* why, std::size_t why_size);
  // Waits at most `timeout_ms` for something to read; see wait_fd.
  int wait_readable(int timeout_ms) const;

  // Bytes given to the kernel so far, TLS records included, and those of
  // them the collector's kernel has not acknowledged yet (SIOCOUTQ).
  [[nodiscard]] std::uint64_t bytes_written() const { return written_; }
  [[nodiscard]] std::uint64_t bytes_unacknowledged() const;

  // "TLS1.3" and the like; "" for plain TCP.
  [[nodiscard]] const char* protocol() const;

  // Closes; `polite` ends a TLS session with close_notify first.
  void close(bool polite);

  static constexpr int connect_timeout_ms = 10000;
  static constexpr int write_timeout_ms = 30000;

 private:
  static ssize_t push(gnutls_transport_ptr_t self, const void* data, std::size_t length);
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, std::size_t length);
  static int pull_timeout(gnutls_transport_ptr_t self, unsigned int ms);
  OpenResult start_tls(const Destination& destination, char* why, std::size_t why_size);

  int fd_ = -1;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  std::uint64_t written_ = 0;
};

}  // namespace audit::forward
