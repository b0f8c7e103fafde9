// src/forward/delivery.h: at-least-once delivery for the stream transports.
// The day files are the queue: memory holds only where each event in flight
// ends, and after any break reading goes back to the last safe point and the
// events after it are read and sent again; used by the forwarder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "forward/clock.h"
#include "forward/connection.h"
#include "forward/destination.h"
#include "forward/position_file.h"
#include "forward/sender.h"
#include "forward/session.h"
#include "log/live_log.h"

namespace audit::forward {

constexpr int window_events = 256;
constexpr int message_size = 1200;  // the message of one event, 1199 bytes at most
// An event the collector's kernel acknowledged (tcp, tls) is safe once the
// collector has gone on taking the stream for this long after it: a
// collector killed sooner may have lost it unread.
constexpr long keep_acknowledged_ms = 10000;

// Makes the connection of an attempt (tests hand over a socketpair).
struct Connector {
  OpenResult (*open)(void* state, Connection& connection, const Destination& destination,
                     char* why, std::size_t why_size) = nullptr;
  void* state = nullptr;
};

// What the delivery has done since it started, for the status line and
// the summary in the system log.
struct DeliveryFigures {
  std::uint64_t sent = 0;          // events written, those sent again included
  std::uint64_t acknowledged = 0;  // events the collector (or its kernel) acknowledged
  std::uint64_t resent = 0;        // events read and sent again after a break
  std::uint64_t breaks = 0;        // sessions that broke
  bool connected = false;
  long outage_ms = 0;              // while in an outage: how long so far
  int waiting = 0;                 // sent, not acknowledged yet
};

// Called from every long wait of the delivery, at least once a second, so
// that a watchdog is fed while the collector is away.
struct Tick {
  void (*run)(void* state) = nullptr;
  void* state = nullptr;
};

class Delivery final : public Sender {
 public:
  Delivery(const Destination& destination, Clock& clock, const Stop& stop);
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery() override;

  // The position file of the destination in `folder`; false with the
  // reason in `why` when the folder cannot be had. `saved` tells what was
  // found, `position` gets it when it was read.
  [[nodiscard]] bool open_position(const char* folder, char* why, std::size_t why_size,
                                   PositionLoad& saved, log::ReadPosition& position);
  // Where the saved position starts (after a resume).
  void start_at(const log::ReadPosition& position);

  // Sends one event, waiting (connecting, for room in the window) as long
  // as it takes; REWIND when a break lost events in flight: reading must go
  // back to safe_point(), this event included.
  SendResult send(const char* message, std::size_t length, const log::ReadPosition& before,
                  const log::ReadPosition& after) override;
  // Takes acknowledgements, notices a collector that went away, saves the
  // position; the first call makes the first connection attempt.
  SendResult idle(const log::ReadPosition& at) override;
  // Waits briefly for the last acknowledgements, saves the position and
  // closes politely; false when the position could not be saved.
  bool finish(const log::ReadPosition& at) override;

  // The newest point behind which every event is safe; `has_safe_point`
  // false until one is known (reading then goes back to the live file's start).
  [[nodiscard]] const log::ReadPosition& safe_point() const { return safe_; }
  [[nodiscard]] bool has_safe_point() const { return have_safe_; }
  [[nodiscard]] DeliveryFigures figures();
  void set_tick(const Tick& tick) { tick_ = tick; }

  // For tests.
  void set_connector(const Connector& connector) { connector_ = connector; }

 private:
  // An event written and not yet acknowledged.
  struct InFlight {
    std::uint64_t serial;
    std::uint64_t stream_end;  // tcp, tls: bytes written once its last byte was
    std::size_t batch_end;     // where its frame ends in the batch, until written
    std::uint32_t tag;         // relp: its transaction number
    bool acked;
    log::ReadPosition after;
  };
  // An acknowledged event (tcp, tls) not yet safe; neighbours share one.
  struct Mark {
    std::uint64_t serial;
    long flow_ms;
    log::ReadPosition after;
  };
  static constexpr int mark_capacity = 512;
  static constexpr std::uint64_t unwritten = ~std::uint64_t{0};
  // Frames of events waiting to be written together; room for the largest
  // frame is kept free.
  static constexpr std::size_t batch_size = 64 * 1024;
  static constexpr std::size_t frame_room = message_size + 64;
  static constexpr long mark_spacing_ms = 100;

  InFlight& flight(int i) { return window_[(first_ + i) % window_events]; }
  Mark& mark(int i) { return marks_[(first_mark_ + i) % mark_capacity]; }
  [[nodiscard]] bool nothing_unsafe() const { return count_ == 0 && mark_count_ == 0; }

  bool connect_once();
  bool ensure_connected();
  bool collect();                 // false: the connection broke
  void broken(const char* why);
  void queue_event(const char* message, std::size_t length, const log::ReadPosition& after);
  bool flush();  // false: the connection broke
  bool wait_for_room(long& step_us);
  void note_flow(long now, std::uint64_t acked_bytes);
  void push_mark(std::uint64_t serial, const log::ReadPosition& after);
  void advance_safe();
  void note_safe(const log::ReadPosition& position, std::uint64_t serial);
  void maybe_confirm(long now);
  bool maybe_save(bool now);
  void describe(char* out, std::size_t size) const;
  int backoff_ms();
  static void on_ack(void* self, std::uint32_t tag);

  Destination destination_;
  Clock& clock_;
  Stop stop_;
  Connection connection_;
  std::unique_ptr<Session> session_;
  Connector connector_;
  Tick tick_;
  DeliveryFigures figures_;

  InFlight window_[window_events];
  char batch_[batch_size];
  std::size_t batch_length_ = 0;
  int first_ = 0;
  int count_ = 0;
  Mark marks_[mark_capacity];
  int first_mark_ = 0;
  int mark_count_ = 0;
  std::uint64_t serial_ = 0;       // events written, in reading order
  std::uint64_t safe_serial_ = 0;  // of them, those behind the safe point

  // The flow clock: runs while the collector takes the stream, stands while
  // it stalls with bytes waiting, so a stall never ages events into safety.
  long flow_ms_ = 0;
  long last_flow_check_ms_ = 0;
  long last_progress_ms_ = 0;
  std::uint64_t last_acked_bytes_ = 0;

  PositionFile position_file_;
  bool saving_ = false;
  log::ReadPosition safe_;
  bool have_safe_ = false;
  log::ReadPosition saved_;
  bool save_failed_ = false;
  char save_error_[256] = {};
  long last_save_ms_ = -1000000;
  bool rewind_needed_ = false;

  // The session: when it began, whether the collector has shown it takes
  // events (then its break is no failed attempt).
  long connected_at_ms_ = 0;
  bool confirmed_ = false;
  int acks_this_session_ = 0;
  std::uint64_t resend_count_ = 0;

  // Outage bookkeeping: one line when the collector goes, one when it is
  // back, whatever the number of attempts in between; an outage ends only
  // once a session is confirmed, and `back_told_` says it came back once.
  bool tried_ = false;
  bool ever_connected_ = false;
  bool in_outage_ = false;
  bool back_told_ = false;
  char outage_reason_[512] = {};
  long outage_start_ms_ = 0;
  long next_attempt_ms_ = 0;
  int backoff_step_ms_ = 0;
  std::uint32_t jitter_state_ = 0;
};

}  // namespace audit::forward
