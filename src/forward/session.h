// src/forward/session.h: how events travel over one connection: octet-counted
// syslog frames that only the collector's kernel acknowledges, or a RELP
// session whose answers acknowledge each event; used by the delivery window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "forward/connection.h"
#include "forward/relp_frame.h"

namespace audit::forward {

// Called with the tag of each event the collector acknowledged.
struct AckSink {
  void (*acked)(void* state, std::uint32_t tag);
  void* state;
};

class Session {
 public:
  virtual ~Session() = default;
  // Once the connection is open: true when events may follow; else the
  // reason in `why` (a refused session).
  virtual bool open(Connection& connection, char* why, std::size_t why_size) = 0;
  // Writes the frame of one event into `out` (room for `size` bytes) and its
  // tag into `tag`; the frame's length.
  virtual std::size_t frame(const char* message, std::size_t length, char* out, std::size_t size,
                            std::uint32_t& tag) = 0;
  // What the collector sent: each acknowledgement to `sink`; false with the
  // reason in `why` when the session is broken.
  virtual bool take(const char* bytes, std::size_t length, AckSink sink, char* why,
                    std::size_t why_size) = 0;
  // Whether the collector itself acknowledges events (otherwise its kernel).
  [[nodiscard]] virtual bool answers() const = 0;
  // The polite end of the session, before the connection closes.
  virtual void close(Connection& connection) = 0;
};

// Octet counting (RFC 6587): "LENGTH SP MESSAGE", so a message may hold any
// byte. The collector says nothing; whatever it sends is passed over.
class OctetSession final : public Session {
 public:
  bool open(Connection&, char*, std::size_t) override { return true; }
  std::size_t frame(const char* message, std::size_t length, char* out, std::size_t size,
                    std::uint32_t& tag) override;
  bool take(const char*, std::size_t, AckSink, char*, std::size_t) override { return true; }
  [[nodiscard]] bool answers() const override { return false; }
  void close(Connection&) override {}
};

// RELP: "open" with our offers, answered "200" with the collector's, which
// must include the syslog command; then "syslog" frames, each answered by
// a "rsp" with its transaction number.
class RelpSession final : public Session {
 public:
  explicit RelpSession(int open_timeout_ms = 10000) : open_timeout_ms_(open_timeout_ms) {}
  bool open(Connection& connection, char* why, std::size_t why_size) override;
  std::size_t frame(const char* message, std::size_t length, char* out, std::size_t size,
                    std::uint32_t& tag) override;
  bool take(const char* bytes, std::size_t length, AckSink sink, char* why,
            std::size_t why_size) override;
  [[nodiscard]] bool answers() const override { return true; }
  void close(Connection& connection) override;

 private:
  int open_timeout_ms_;
  RelpParser parser_;
  std::uint32_t txnr_ = 0;
};

// Whether the data of the answer to "open" ("200 OK" and one offer a line)
// offers the command `command` in its "commands=" list.
[[nodiscard]] bool relp_offers_command(const char* data, std::size_t length, const char* command);

}  // namespace audit::forward
