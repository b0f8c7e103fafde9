// The day files are the queue. The reader blocks inside send() while the
// window is full or the collector is away, so nothing is read that cannot be
// sent. Memory holds no message: only where each event in flight ends. An
// event is safe once the collector has it: by its RELP answer, or for TCP and
// TLS once the collector's kernel acknowledged the stream past its last byte
// (SIOCOUTQ) and the collector then went on taking the stream for
// keep_acknowledged_ms. The saved position is the safe point and nothing
// else; after any break the reader goes back to it, so what was in flight is
// read again from its day file and sent again, whatever its number.
#include "forward/delivery.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "log/system_log.h"

namespace audit::forward {

namespace {

constexpr int longest_backoff_ms = 60000;
// A session that lasted this long was healthy: its break is retried at
// once rather than after the backoff, and it needs no acknowledgement to
// show that the collector takes it.
constexpr long healthy_connection_ms = 10000;
// A session whose collector acknowledged an event and that stood this long
// has shown that the collector takes what it is sent (a RELP answer shows
// it at once; a TLS collector that refuses our certificate does so within
// moments of the handshake, after its kernel took the first bytes).
constexpr long confirm_after_ms = 250;
// The flow clock stands once the collector's kernel has acknowledged
// nothing for this long while bytes wait.
constexpr long stall_after_ms = 1000;
constexpr int finish_wait_ms = 2000;
constexpr int longest_room_wait_ms = 100;

bool same_position(const log::ReadPosition& a, const log::ReadPosition& b) {
  return std::strcmp(a.day, b.day) == 0 && a.offset == b.offset && a.line_hash == b.line_hash;
}

OpenResult open_connection(void*, Connection& connection, const Destination& destination,
                           char* why, std::size_t why_size) {
  return connection.open(destination, why, why_size);
}

bool relp_transport(Transport transport) {
  return transport == Transport::RELP || transport == Transport::RELPS;
}

}  // namespace

Delivery::Delivery(const Destination& destination, Clock& clock, const Stop& stop)
    : destination_(destination),
      clock_(clock),
      stop_(stop),
      connection_(clock, stop),
      connector_{open_connection, nullptr} {
  if (relp_transport(destination.transport))
    session_.reset(new (std::nothrow) RelpSession());
  else
    session_.reset(new (std::nothrow) OctetSession());
  const long now = clock_.now_ms();
  jitter_state_ = static_cast<std::uint32_t>(::getpid()) * 2654435761u ^ static_cast<std::uint32_t>(now);
  if (jitter_state_ == 0) jitter_state_ = 1;
  last_flow_check_ms_ = last_progress_ms_ = now;
}

Delivery::~Delivery() = default;

bool Delivery::open_position(const char* folder, char* why, std::size_t why_size,
                             PositionLoad& saved, log::ReadPosition& position) {
  char name[128];
  position_file_name(destination_, name, sizeof name);
  if (!position_file_.open(folder, name, why, why_size)) return false;
  saving_ = true;
  saved = position_file_.load(position);
  if (saved == PositionLoad::LOADED) start_at(position);
  return true;
}

void Delivery::start_at(const log::ReadPosition& position) {
  safe_ = saved_ = position;
  have_safe_ = true;
}

void Delivery::describe(char* out, std::size_t size) const {
  std::snprintf(out, size, "%s:%s:%u", transport_name(destination_.transport),
                destination_.host_text, static_cast<unsigned>(destination_.port));
}

int Delivery::backoff_ms() {
  backoff_step_ms_ = backoff_step_ms_ == 0 ? 1000 : backoff_step_ms_ * 2;
  if (backoff_step_ms_ > longest_backoff_ms) backoff_step_ms_ = longest_backoff_ms;
  // Three quarters to five quarters of the step, so that many daemons that
  // lost one collector do not all come back in the same instant.
  jitter_state_ ^= jitter_state_ << 13;
  jitter_state_ ^= jitter_state_ >> 17;
  jitter_state_ ^= jitter_state_ << 5;
  const int spread = backoff_step_ms_ / 2;
  const int wait = backoff_step_ms_ - spread / 2 +
                   static_cast<int>(jitter_state_ % static_cast<std::uint32_t>(spread + 1));
  return wait < longest_backoff_ms ? wait : longest_backoff_ms;
}

bool Delivery::connect_once() {
  tried_ = true;
  char why[512] = {};
  OpenResult result = session_ == nullptr ? OpenResult::FAILED
                                          : connector_.open(connector_.state, connection_, destination_, why, sizeof why);
  if (session_ == nullptr) std::snprintf(why, sizeof why, "%s", "no memory for the session");
  if (result == OpenResult::OK && !session_->open(connection_, why, sizeof why)) {
    connection_.close();
    result = OpenResult::FAILED;
  }
  const long now = clock_.now_ms();
  char name[128];
  describe(name, sizeof name);
  if (result == OpenResult::OK) {
    connected_at_ms_ = now;
    confirmed_ = false;
    acks_this_session_ = 0;
    last_flow_check_ms_ = last_progress_ms_ = now;
    last_acked_bytes_ = 0;
    if (!ever_connected_) {
      log::report("Connected to %s%s%s%s", name, connection_.protocol()[0] != '\0' ? " (" : "",
                  connection_.protocol(), connection_.protocol()[0] != '\0' ? ")" : "");
    } else if (in_outage_ && !back_told_) {
      // Said once an outage: sessions that break again before the collector
      // took anything stay inside it.
      log::report("Connection to %s back after %ld s; resent %llu events", name,
                  (now - outage_start_ms_ + 500) / 1000, static_cast<unsigned long long>(resend_count_));
      back_told_ = true;
    }
    ever_connected_ = true;
    return true;
  }
  // One line per outage; a certificate problem is named even within one,
  // and again whenever its reason changes.
  const bool tell = !in_outage_ || (result == OpenResult::REFUSED && std::strcmp(why, outage_reason_) != 0);
  if (tell) {
    log::report("Cannot connect to %s: %s", name, why);
    std::snprintf(outage_reason_, sizeof outage_reason_, "%s", why);
  }
  if (!in_outage_) {
    in_outage_ = true;
    back_told_ = false;
    outage_start_ms_ = now;
  }
  // A refused certificate will not mend itself soon: wait the longest.
  next_attempt_ms_ = now + (result == OpenResult::REFUSED ? longest_backoff_ms : backoff_ms());
  return false;
}

bool Delivery::ensure_connected() {
  while (!connection_.is_open()) {
    if (stop_.requested()) return false;
    const long wait = next_attempt_ms_ - clock_.now_ms();
    if (wait > 0) {
      // A second at a time, so that the tick keeps a watchdog fed.
      if (!clock_.sleep_ms(wait < 1000 ? wait : 1000, stop_)) return false;
      if (tick_.run != nullptr) tick_.run(tick_.state);
      continue;
    }
    (void)connect_once();
  }
  return true;
}

DeliveryFigures Delivery::figures() {
  DeliveryFigures f = figures_;
  f.connected = connection_.is_open();
  f.outage_ms = in_outage_ ? clock_.now_ms() - outage_start_ms_ : 0;
  f.waiting = count_;
  return f;
}

void Delivery::broken(const char* why) {
  connection_.close();
  const long now = clock_.now_ms();
  // Whatever was in flight or not yet safe is read again from the safe point.
  resend_count_ = serial_ - safe_serial_;
  figures_.resent += resend_count_;
  ++figures_.breaks;
  rewind_needed_ = !nothing_unsafe();
  count_ = first_ = 0;
  mark_count_ = first_mark_ = 0;
  batch_length_ = 0;
  serial_ = safe_serial_;
  if (stop_.requested()) return;
  char name[128];
  describe(name, sizeof name);
  if (!in_outage_) {
    log::report("Connection to %s lost: %s; %llu events to resend", name, why,
                static_cast<unsigned long long>(resend_count_));
    in_outage_ = true;
    back_told_ = false;
    outage_start_ms_ = now;
    std::snprintf(outage_reason_, sizeof outage_reason_, "%s", why);
  }
  if (!confirmed_) {
    // Refused or broken before the collector took anything: a failed
    // attempt, so the wait goes on growing.
    next_attempt_ms_ = now + backoff_ms();
  } else if (now - connected_at_ms_ >= healthy_connection_ms) {
    backoff_step_ms_ = 0;
    next_attempt_ms_ = now;
  } else {
    backoff_step_ms_ = 0;
    next_attempt_ms_ = now + backoff_ms();
  }
  confirmed_ = false;
}

void Delivery::on_ack(void* self, std::uint32_t tag) {
  auto& d = *static_cast<Delivery*>(self);
  for (int i = 0; i < d.count_; ++i) {
    if (d.flight(i).tag == tag) {
      d.flight(i).acked = true;
      return;
    }
  }
}

void Delivery::note_flow(long now, std::uint64_t acked_bytes) {
  const long step = now - last_flow_check_ms_;
  const bool waiting = connection_.bytes_written() > acked_bytes;
  if (!waiting || acked_bytes > last_acked_bytes_) last_progress_ms_ = now;
  if (step > 0 && now - last_progress_ms_ <= stall_after_ms) flow_ms_ += step;
  last_flow_check_ms_ = now;
  last_acked_bytes_ = acked_bytes;
}

void Delivery::push_mark(std::uint64_t serial, const log::ReadPosition& after) {
  if (mark_count_ > 0) {
    // Neighbours share one mark, taking the later time: the safe point
    // then lags a little, never leads.
    Mark& last = mark(mark_count_ - 1);
    if (mark_count_ == mark_capacity || flow_ms_ - last.flow_ms < mark_spacing_ms) {
      last.serial = serial;
      last.flow_ms = flow_ms_;
      last.after = after;
      return;
    }
  }
  Mark& m = mark(mark_count_++);
  m.serial = serial;
  m.flow_ms = flow_ms_;
  m.after = after;
}

void Delivery::note_safe(const log::ReadPosition& position, std::uint64_t serial) {
  safe_ = position;
  have_safe_ = true;
  safe_serial_ = serial;
}

void Delivery::advance_safe() {
  while (mark_count_ > 0 && flow_ms_ - mark(0).flow_ms >= keep_acknowledged_ms) {
    note_safe(mark(0).after, mark(0).serial);
    first_mark_ = (first_mark_ + 1) % mark_capacity;
    --mark_count_;
  }
}

bool Delivery::collect() {
  if (!connection_.is_open()) return false;
  char why[256] = {};
  bool failed = false;
  char buffer[4096];
  // Answers read ahead of a close still count, and for TCP what its kernel
  // took before the collector went: only then is the connection given up,
  // so that a break goes back no further than it must.
  for (;;) {
    bool clean = false;
    const long got = connection_.read_available(buffer, sizeof buffer, clean, why, sizeof why);
    if (got < 0) {
      failed = true;
      break;
    }
    if (got == 0) break;
    if (!session_->take(buffer, static_cast<std::size_t>(got), AckSink{on_ack, this}, why, sizeof why)) {
      failed = true;
      break;
    }
  }
  const long now = clock_.now_ms();
  const bool answers = session_->answers();
  if (!answers) {
    const std::uint64_t written = connection_.bytes_written();
    const std::uint64_t waiting = connection_.bytes_unacknowledged();
    const std::uint64_t acked = waiting < written ? written - waiting : 0;
    note_flow(now, acked);
    for (int i = 0; i < count_; ++i) {
      if (flight(i).stream_end > acked) break;
      flight(i).acked = true;
    }
  }
  while (count_ > 0 && flight(0).acked) {
    const InFlight& e = flight(0);
    if (answers)
      note_safe(e.after, e.serial);
    else
      push_mark(e.serial, e.after);
    ++acks_this_session_;
    ++figures_.acknowledged;
    first_ = (first_ + 1) % window_events;
    --count_;
  }
  if (!answers && !failed) advance_safe();
  if (failed) {
    broken(why);
    return false;
  }
  maybe_confirm(now);
  return true;
}

void Delivery::maybe_confirm(long now) {
  if (confirmed_ || !connection_.is_open()) return;
  const long up = now - connected_at_ms_;
  if (!((acks_this_session_ > 0 && (session_->answers() || up >= confirm_after_ms)) ||
        up >= healthy_connection_ms))
    return;
  confirmed_ = true;
  backoff_step_ms_ = 0;
  in_outage_ = false;
}

void Delivery::queue_event(const char* message, std::size_t length,
                           const log::ReadPosition& after) {
  std::uint32_t tag = 0;
  const std::size_t cut = length < message_size ? length : message_size - 1;
  const std::size_t frame_length =
      session_->frame(message, cut, batch_ + batch_length_, frame_room, tag);
  batch_length_ += frame_length;
  InFlight& e = flight(count_++);
  ++figures_.sent;
  e.serial = ++serial_;
  e.stream_end = unwritten;
  e.batch_end = batch_length_;
  e.tag = tag;
  e.acked = false;
  e.after = after;
}

bool Delivery::flush() {
  if (batch_length_ == 0) return true;
  const std::uint64_t before = connection_.bytes_written();
  char why[256];
  if (!connection_.write_all(batch_, batch_length_, why, sizeof why)) {
    // Answers that came before the break still count.
    if (collect()) broken(why);
    return false;
  }
  // Plain TCP knows where each frame ends in the stream; over TLS the
  // records wrap the batch, so all of it counts from its last byte.
  const std::uint64_t after = connection_.bytes_written();
  const bool exact = after - before == batch_length_;
  for (int i = count_ - 1; i >= 0 && flight(i).stream_end == unwritten; --i)
    flight(i).stream_end = exact ? before + flight(i).batch_end : after;
  batch_length_ = 0;
  return true;
}

bool Delivery::wait_for_room(long& step_us) {
  // Room comes with the collector's answers (RELP), which wake the wait; or
  // with its kernel's acknowledgements (TCP, TLS), which nothing announces:
  // look again after a pause that starts well below a round trip of a slow
  // link and doubles while nothing moves. A close or a reset makes the
  // socket readable and ends the longer waits at once.
  if (!session_->answers() && step_us < 1000) {
    clock_.nap_us(step_us);
    step_us *= 2;
    return !stop_.requested();
  }
  const int wait = session_->answers() ? longest_room_wait_ms * 10 : static_cast<int>(step_us / 1000);
  const int ready = connection_.wait_readable(wait);
  if (ready < 0 && stop_.requested()) return false;
  if (step_us < longest_room_wait_ms * 1000L) step_us *= 2;
  return true;
}

SendResult Delivery::send(const char* message, std::size_t length, const log::ReadPosition& before,
                          const log::ReadPosition& after) {
  if (nothing_unsafe() && !rewind_needed_) note_safe(before, serial_);
  long room_step_us = 50;
  for (;;) {
    if (stop_.requested()) return SendResult::STOPPING;
    if (!connection_.is_open() && !ensure_connected()) return SendResult::STOPPING;
    if (count_ < window_events && batch_length_ + frame_room <= batch_size) break;
    // The window or the batch is full: out with the batch, in with what
    // the collector took, and wait while that is nothing.
    if (!flush() || !collect() || (count_ == window_events && !wait_for_room(room_step_us))) {
      if (stop_.requested()) return SendResult::STOPPING;
      if (rewind_needed_) {
        rewind_needed_ = false;
        return SendResult::REWIND;
      }
      continue;
    }
    if (count_ == window_events) (void)maybe_save(false);
    if (tick_.run != nullptr) tick_.run(tick_.state);
  }
  // Frames wait in the batch until it fills or the reader catches up with
  // the log (idle), so a burst goes out in few writes.
  queue_event(message, length, after);
  (void)maybe_save(false);
  return SendResult::SENT;
}

SendResult Delivery::idle(const log::ReadPosition& at) {
  if (stop_.requested()) return SendResult::STOPPING;
  if (connection_.is_open()) {
    if ((!flush() || !collect()) && rewind_needed_) {
      rewind_needed_ = false;
      return SendResult::REWIND;
    }
  } else if (!tried_) {
    // The first attempt, once reading has its start: a wrong setting shows
    // at once, and what is written meanwhile comes after that start.
    (void)connect_once();
  }
  if (nothing_unsafe() && !rewind_needed_) note_safe(at, serial_);
  (void)maybe_save(false);
  return SendResult::SENT;
}

bool Delivery::maybe_save(bool now) {
  if (!saving_ || !have_safe_ || safe_.day[0] == '\0') return !save_failed_;
  if (same_position(safe_, saved_) && !save_failed_) return true;
  const long t = clock_.now_ms();
  if (!now && t - last_save_ms_ < 1000) return !save_failed_;
  last_save_ms_ = t;
  if (position_file_.save(safe_, save_error_, sizeof save_error_)) {
    saved_ = safe_;
    save_failed_ = false;
    return true;
  }
  save_failed_ = true;
  log::report("Cannot write position file %s: %s", position_file_.path(), save_error_);
  return false;
}

bool Delivery::finish(const log::ReadPosition& at) {
  // The stop is on; the end waits on a clock of its own, briefly.
  const Stop none;
  connection_.set_stop(none);
  const long end = clock_.now_ms() + finish_wait_ms;
  if (connection_.is_open()) (void)flush();
  while (count_ > 0 && connection_.is_open() && clock_.now_ms() < end) {
    if (!collect()) break;
    if (count_ > 0) (void)clock_.wait(connection_.fd(), POLLIN, 20, none);
  }
  if (connection_.is_open() && count_ == 0) {
    if (session_->answers()) {
      // Every event answered: all of them are the collector's.
      note_safe(at, serial_);
      session_->close(connection_);
    } else if (connection_.shutdown_sending()) {
      // Our end of the stream, then the collector's close without error:
      // it read everything to that end, so nothing needs sending again.
      char buffer[4096];
      char why[128];
      for (;;) {
        bool clean = false;
        const long got = connection_.read_available(buffer, sizeof buffer, clean, why, sizeof why);
        if (got < 0) {
          if (clean) {
            mark_count_ = first_mark_ = 0;
            note_safe(at, serial_);
          }
          break;
        }
        const long left = end - clock_.now_ms();
        if (got == 0 && (left <= 0 || clock_.wait(connection_.fd(), POLLIN, static_cast<int>(left), none) != 1))
          break;
      }
    }
  } else if (nothing_unsafe() && !rewind_needed_) {
    note_safe(at, serial_);
  }
  advance_safe();
  const bool saved = maybe_save(true);
  connection_.close(true);
  if (!saving_)
    log::report("Stopped");
  else if (saved)
    log::report("Stopped; position saved");
  else
    log::report("Stopped; position not saved: %s", save_error_);
  return saved;
}

}  // namespace audit::forward
