// src/forward/delivery.h: at-least-once delivery for the stream transports:
// a bounded window of sent, unacknowledged events, resent after any break,
// reconnection with backoff, and the saved position; used by the forwarder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "forward/connection.h"
#include "forward/destination.h"
#include "forward/position_file.h"
#include "forward/relp_frame.h"
#include "log/live_log.h"

namespace audit::forward {

constexpr int window_events = 256;
constexpr int message_size = 1200;  // the message of one event, 1199 bytes at most
// How long an event the collector's kernel acknowledged (tcp, tls) is kept
// to be sent again after a break.
constexpr long keep_acknowledged_ms = 10000;

class Delivery {
 public:
  explicit Delivery(const Destination& destination) : destination_(destination) {}
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // The position file; false with the reason in `why` when it cannot be
  // had. `saved` gets the saved position, when there is one.
  [[nodiscard]] bool open_position(char* why, std::size_t why_size, bool& has_saved,
                                   log::ReadPosition& saved);

  // Sends one event whose line ends at `after`, waiting (connecting, for
  // room in the window) as long as it takes; false only once
  // stop_requested is on.
  bool send(const char* message, std::size_t length, const log::ReadPosition& after);

  // Once a second while the log is quiet: takes acknowledgements, notices
  // a collector that went away, resends after a break, saves the position.
  // `reader_at` is where the reader stands.
  void idle(const log::ReadPosition& reader_at);

  // At the end: waits briefly for the last acknowledgements, saves the
  // position and closes politely.
  void finish();

  // One attempt to connect, at start-up, so that a wrong setting shows at once.
  void try_connect();

  [[nodiscard]] int unacknowledged() const { return count_ - retained_; }
  [[nodiscard]] const log::ReadPosition& acknowledged() const { return acknowledged_; }

 private:
  struct Entry {
    std::uint64_t serial;     // in reading order
    long acked_at_ms;
    std::uint32_t length;
    std::uint32_t txnr;       // relp: its transaction number
    std::uint64_t stream_end; // tcp, tls: bytes written once its last byte was
    bool acked;
    log::ReadPosition after;
    char message[message_size];
  };

  [[nodiscard]] bool relp() const {
    return destination_.transport == Transport::RELP || destination_.transport == Transport::RELPS;
  }
  Entry& entry(int i) { return window_[(first_ + i) % window_events]; }

  bool connect_once();                  // connected, window resent
  bool ensure_connected();              // waits; false once stopping
  bool relp_open();
  bool write_entry(Entry& e);
  bool take_acknowledgements();         // pops them; false: the connection broke
  void pop_acknowledged();              // moves the point over what the collector has
  void drop_retained(long now);
  void broken(const char* why);
  void maybe_save(bool now);
  void describe(char* out, std::size_t size) const;
  int backoff_ms();

  Destination destination_;
  Connection connection_;
  RelpParser parser_;
  std::uint32_t txnr_ = 0;
  // The ring: `retained_` acknowledged events (tcp, tls) kept for a resend
  // after a break, then the unacknowledged ones.
  Entry window_[window_events];
  int first_ = 0;
  int count_ = 0;
  int retained_ = 0;
  std::uint64_t serial_ = 0;
  std::uint64_t acknowledged_serial_ = 0;

  PositionFile position_file_;
  bool saving_ = false;
  log::ReadPosition acknowledged_;
  log::ReadPosition saved_;
  bool have_acknowledged_ = false;
  long last_save_ms_ = -1000000;

  // Outage bookkeeping: one line when the collector goes, one when it is
  // back, whatever the number of attempts in between.
  bool ever_connected_ = false;
  bool in_outage_ = false;
  char outage_reason_[512] = {};
  long outage_start_ms_ = 0;
  long connected_at_ms_ = 0;
  long next_attempt_ms_ = 0;
  int backoff_step_ms_ = 0;
};

// Sleeps `ms`, cut short by SIGTERM; false when stopping.
bool sleep_ms(long ms);

}  // namespace audit::forward
