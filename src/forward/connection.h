// src/forward/connection.h: one stream connection to the collector, plain TCP
// or TLS over it, with a non-blocking connect and bounded waits on the clock
// it is given; used by the sessions (octet-counted, RELP) under the delivery
// window.
#pragma once

#include <gnutls/gnutls.h>

#include <cstddef>
#include <cstdint>

#include "forward/clock.h"
#include "forward/destination.h"

namespace audit::forward {

// TLS material, relative to the working directory. Loaded by one function
// at start-up and again at every connection, so a renewed certificate needs
// no restart.
struct TlsFiles {
  const char* ca = "files/remote/ca.pem";
  const char* certificate = "files/remote/client.pem";
  const char* key = "files/remote/client-key.pem";
};
extern TlsFiles tls_files;

// Loads the TLS library and the files into fresh credentials: the CA file
// must hold a certificate, and a client certificate comes with its key.
// false with the reason in `why` (`credentials` then null).
[[nodiscard]] bool load_tls_files(gnutls_certificate_credentials_t& credentials, char* why,
                                  std::size_t why_size);
// The start-up check: load_tls_files, the credentials let go again.
[[nodiscard]] bool check_tls_files(char* why, std::size_t why_size);

enum class OpenResult : std::uint8_t {
  OK,
  FAILED,   // no connection: try again after the backoff
  REFUSED,  // the collector's certificate or our TLS files failed: wait longest
};

class Connection;

// What differs between a plain and a TLS connection: the same code path
// calls one table or the other.
struct LinkFunctions {
  // Bytes the kernel took (> 0), 0 when it takes nothing now, -1 on a
  // failure (the reason in `why`).
  long (*write)(Connection& c, const char* data, std::size_t length, char* why, std::size_t why_size);
  // Bytes of data read (> 0), 0 for none now, -1 when the collector closed
  // or the link failed (the reason in `why`; `clean` for a close without error).
  long (*read)(Connection& c, char* buffer, std::size_t size, bool& clean, char* why,
               std::size_t why_size);
  // Data already taken off the socket and waiting to be read.
  bool (*pending)(const Connection& c);
  // Ends the sending half (TLS: close_notify first); false when it failed.
  bool (*shutdown)(Connection& c);
  // Lets go of whatever the link holds beyond the socket.
  void (*release)(Connection& c);
};
extern const LinkFunctions plain_link;
extern const LinkFunctions tls_link;

class Connection {
 public:
  Connection(Clock& clock, const Stop& stop) : clock_(&clock), stop_(stop) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  // Connects within connect_timeout_ms and, for TLS, shakes hands with the
  // chain, name (or pin) and dates checked. The reason of a failure goes
  // to `why`.
  OpenResult open(const Destination& destination, char* why, std::size_t why_size);
  // For tests: takes an already connected socket (a socketpair) as plain TCP.
  void adopt(int fd);
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }

  // Writes every byte, waiting at most write_timeout_ms for room each time;
  // false when the connection broke (the reason in `why`).
  [[nodiscard]] bool write_all(const char* data, std::size_t length, char* why,
                               std::size_t why_size);
  // Takes what the collector sent without waiting: the count of bytes of
  // data put into `buffer`, 0 for none, -1 when the collector has closed or
  // the connection failed (the reason in `why`; `clean` when it closed
  // without an error, so everything it was sent before reached it).
  long read_available(char* buffer, std::size_t size, bool& clean, char* why,
                      std::size_t why_size);
  // Waits at most `timeout_ms` for something to read; 1, 0 or -1 as Clock::wait.
  int wait_readable(int timeout_ms);
  // Ends the sending half; the collector's close then tells it read everything.
  bool shutdown_sending() { return fd_ >= 0 && link_->shutdown(*this); }

  // Bytes given to the kernel so far, TLS records included, and those of
  // them the collector's kernel has not acknowledged yet (SIOCOUTQ).
  [[nodiscard]] std::uint64_t bytes_written() const { return written_; }
  [[nodiscard]] std::uint64_t bytes_unacknowledged() const;

  // "TLS1.3" and the like; "" for plain TCP.
  [[nodiscard]] const char* protocol() const;

  // Closes; `polite` ends a TLS session with close_notify first.
  void close(bool polite = false);

  // Waits from now on watch this stop (the end of the run waits on its own).
  void set_stop(const Stop& stop) { stop_ = stop; }
  [[nodiscard]] Clock& clock() const { return *clock_; }
  [[nodiscard]] const Stop& stop() const { return stop_; }

  static constexpr int connect_timeout_ms = 10000;
  static constexpr int write_timeout_ms = 30000;

 private:
  friend struct LinkAccess;
  OpenResult start_tls(const Destination& destination, char* why, std::size_t why_size);

  Clock* clock_;
  Stop stop_;
  const LinkFunctions* link_ = &plain_link;
  int fd_ = -1;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  std::uint64_t written_ = 0;
};

}  // namespace audit::forward
