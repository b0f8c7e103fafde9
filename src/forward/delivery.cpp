// The day files are the queue: the reader blocks inside send() while the
// window is full or the collector is away, so nothing is buffered beyond
// the window and nothing read is lost. An event leaves the window only when
// the collector has it: by its RELP response, or for TCP and TLS once the
// collector's kernel has acknowledged the stream past its last byte
// (SIOCOUTQ). Before each write the connection is checked for a close by the
// collector, or a restarted collector would silently swallow the first event.
#include "forward/delivery.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "log/system_log.h"

namespace audit::forward {

namespace {

constexpr int longest_backoff_ms = 60000;
// A connection that lasted this long was healthy: its break is retried at
// once rather than after the backoff.
constexpr long healthy_connection_ms = 10000;
constexpr int relp_open_timeout_ms = 10000;
constexpr int finish_wait_ms = 2000;
constexpr const char* relp_offers = "relp_version=0\nrelp_software=auditreport\ncommands=syslog";

std::uint32_t jitter_state = 0;

std::uint32_t next_random() {
  if (jitter_state == 0)
    jitter_state = static_cast<std::uint32_t>(::getpid()) * 2654435761u ^
                   static_cast<std::uint32_t>(monotonic_ms());
  jitter_state ^= jitter_state << 13;
  jitter_state ^= jitter_state >> 17;
  jitter_state ^= jitter_state << 5;
  return jitter_state;
}

bool same_position(const log::ReadPosition& a, const log::ReadPosition& b) {
  return std::strcmp(a.day, b.day) == 0 && a.offset == b.offset && a.line_hash == b.line_hash;
}

}  // namespace

bool sleep_ms(long ms) {
  const long end = monotonic_ms() + ms;
  for (;;) {
    if (stop_requested) return false;
    const long left = end - monotonic_ms();
    if (left <= 0) return true;
    (void)::poll(nullptr, 0, static_cast<int>(left));
  }
}

bool Delivery::open_position(char* why, std::size_t why_size, bool& has_saved,
                             log::ReadPosition& saved) {
  char name[128];
  position_file_name(destination_, name, sizeof name);
  if (!position_file_.open(position_folder, name, why, why_size)) return false;
  saving_ = true;
  has_saved = position_file_.load(saved);
  if (has_saved) saved_ = saved;
  return true;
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
  const int spread = backoff_step_ms_ / 2;
  const int wait = backoff_step_ms_ - spread / 2 + static_cast<int>(next_random() % static_cast<std::uint32_t>(spread + 1));
  return wait < longest_backoff_ms ? wait : longest_backoff_ms;
}

bool Delivery::relp_open() {
  char frame[256];
  txnr_ = 1;
  const std::size_t length =
      build_relp_frame(frame, sizeof frame, txnr_, "open", relp_offers, std::strlen(relp_offers));
  char why[256];
  if (!connection_.write_all(frame, length, why, sizeof why)) return false;
  const long end = monotonic_ms() + relp_open_timeout_ms;
  while (monotonic_ms() < end) {
    if (connection_.wait_readable(static_cast<int>(end - monotonic_ms())) != 1) return false;
    char buffer[4096];
    const long got = connection_.read_available(buffer, sizeof buffer, why, sizeof why);
    if (got < 0 || !parser_.feed(buffer, static_cast<std::size_t>(got))) return false;
    RelpFrame answer;
    const int found = parser_.next(answer);
    if (found < 0) return false;
    if (found == 1) return answer.txnr == 1 && relp_response_ok(answer);
  }
  return false;
}

bool Delivery::write_entry(Entry& e) {
  char frame[message_size + 64];
  std::size_t length;
  if (relp()) {
    txnr_ = next_txnr(txnr_);
    e.txnr = txnr_;
    length = build_relp_frame(frame, sizeof frame, e.txnr, "syslog", e.message, e.length);
  } else {
    // Octet counting: the message may hold any byte, a newline included.
    const int head = std::snprintf(frame, sizeof frame, "%u ", e.length);
    std::memcpy(frame + head, e.message, e.length);
    length = static_cast<std::size_t>(head) + e.length;
  }
  e.acked = false;
  char why[256];
  if (!connection_.write_all(frame, length, why, sizeof why)) {
    // Answers that came before the break still count.
    if (take_acknowledgements()) broken(why);
    return false;
  }
  e.stream_end = connection_.bytes_written();
  return true;
}

void Delivery::broken(const char* why) {
  connection_.close(false);
  parser_.clear();
  // What is still kept counts from the break, not from the reconnection.
  drop_retained(monotonic_ms());
  if (stop_requested) return;
  const long now = monotonic_ms();
  if (!in_outage_) {
    char name[128];
    describe(name, sizeof name);
    log::report("Connection to %s lost: %s; %d events to resend", name, why, count_ - retained_);
    in_outage_ = true;
    outage_start_ms_ = now;
    std::snprintf(outage_reason_, sizeof outage_reason_, "%s", why);
  }
  if (now - connected_at_ms_ >= healthy_connection_ms) {
    backoff_step_ms_ = 0;
    next_attempt_ms_ = now;
  } else {
    next_attempt_ms_ = now + backoff_ms();
  }
  connected_at_ms_ = now;  // a quick second break is not healthy
}

bool Delivery::connect_once() {
  char why[512] = {};
  OpenResult result = connection_.open(destination_, why, sizeof why);
  if (result == OpenResult::OK && relp() && !relp_open()) {
    std::snprintf(why, sizeof why, "%s", "the collector did not open a RELP session");
    connection_.close(false);
    parser_.clear();
    result = OpenResult::FAILED;
  }
  const long now = monotonic_ms();
  char name[128];
  describe(name, sizeof name);
  if (result == OpenResult::OK) {
    connected_at_ms_ = now;
    retained_ = 0;
    for (int i = 0; i < count_; ++i)
      if (!write_entry(entry(i))) return false;
    if (in_outage_ && ever_connected_)
      log::report("Connection to %s back after %ld s; resent %d events", name,
                  (now - outage_start_ms_ + 500) / 1000, count_);
    else
      log::report("Connected to %s%s%s%s", name, connection_.protocol()[0] != '\0' ? " (" : "",
                  connection_.protocol(), connection_.protocol()[0] != '\0' ? ")" : "");
    ever_connected_ = true;
    in_outage_ = false;
    outage_reason_[0] = '\0';
    backoff_step_ms_ = 0;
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
    outage_start_ms_ = now;
  }
  // A refused certificate will not mend itself soon: wait the longest.
  next_attempt_ms_ = now + (result == OpenResult::REFUSED ? longest_backoff_ms : backoff_ms());
  return false;
}

void Delivery::try_connect() {
  if (!connection_.is_open()) (void)connect_once();
}

bool Delivery::ensure_connected() {
  while (!connection_.is_open()) {
    if (stop_requested) return false;
    const long wait = next_attempt_ms_ - monotonic_ms();
    if (wait > 0 && !sleep_ms(wait)) return false;
    (void)connect_once();
  }
  return true;
}

bool Delivery::take_acknowledgements() {
  // What the collector acknowledged before a break still counts: answers
  // read ahead of the close, and for TCP what its kernel took before it sent
  // its FIN. Only then is the connection given up, so that a break resends
  // just what was really outstanding.
  char why[256] = {};
  bool failed = false;
  char buffer[4096];
  while (!failed) {
    const long got = connection_.read_available(buffer, sizeof buffer, why, sizeof why);
    if (got < 0) {
      failed = true;
      break;
    }
    if (got == 0) break;
    if (!relp()) continue;  // a syslog collector has nothing to say: ignore it
    if (!parser_.feed(buffer, static_cast<std::size_t>(got))) {
      std::snprintf(why, sizeof why, "%s", "the collector's answer is not RELP");
      failed = true;
      break;
    }
    RelpFrame frame;
    int found;
    while (!failed && (found = parser_.next(frame)) == 1) {
      if (std::strcmp(frame.command, "serverclose") == 0) {
        std::snprintf(why, sizeof why, "%s", "closed by the collector");
        failed = true;
      } else if (std::strcmp(frame.command, "rsp") != 0) {
        continue;
      } else if (!relp_response_ok(frame)) {
        std::snprintf(why, sizeof why, "%s", "the collector refused an event");
        failed = true;
      } else {
        for (int i = retained_; i < count_; ++i) {
          if (entry(i).txnr == frame.txnr) {
            entry(i).acked = true;
            break;
          }
        }
      }
    }
    if (!failed && found < 0) {
      std::snprintf(why, sizeof why, "%s", "the collector's answer is not RELP");
      failed = true;
    }
  }
  if (!relp()) {
    const std::uint64_t written = connection_.bytes_written();
    const std::uint64_t waiting = connection_.bytes_unacknowledged();
    const std::uint64_t acked = waiting < written ? written - waiting : 0;
    for (int i = retained_; i < count_; ++i) {
      if (entry(i).stream_end > acked) break;
      entry(i).acked = true;
    }
  }
  pop_acknowledged();
  if (failed) {
    broken(why);
    return false;
  }
  return true;
}

void Delivery::pop_acknowledged() {
  const long now = monotonic_ms();
  while (retained_ < count_ && entry(retained_).acked) {
    Entry& e = entry(retained_);
    // A resent event is acknowledged again: the point never moves back.
    if (e.serial > acknowledged_serial_) {
      acknowledged_ = e.after;
      acknowledged_serial_ = e.serial;
      have_acknowledged_ = true;
    }
    e.acked_at_ms = now;
    ++retained_;
  }
  drop_retained(now);
}

void Delivery::drop_retained(long now) {
  // RELP's answer means the collector has the event. A TCP acknowledgement
  // only means its kernel has the bytes: a collector killed just after
  // reading them has lost them, so they are kept for a while and go out
  // again after a break.
  while (retained_ > 0 && (relp() || now - entry(0).acked_at_ms > keep_acknowledged_ms)) {
    first_ = (first_ + 1) % window_events;
    --count_;
    --retained_;
  }
}

void Delivery::maybe_save(bool now) {
  if (!saving_ || !have_acknowledged_ || acknowledged_.day[0] == '\0') return;
  if (same_position(acknowledged_, saved_)) return;
  const long t = monotonic_ms();
  if (!now && t - last_save_ms_ < 1000) return;
  last_save_ms_ = t;
  char why[256];
  if (position_file_.save(acknowledged_, why, sizeof why)) {
    saved_ = acknowledged_;
    return;
  }
  log::report("Cannot write position file %s: %s", position_file_.path(), why);
}

bool Delivery::send(const char* message, std::size_t length, const log::ReadPosition& after) {
  if (stop_requested) return false;
  while (count_ - retained_ == window_events) {
    if (!ensure_connected()) return false;
    (void)take_acknowledgements();
    if (count_ - retained_ < window_events) break;
    // Room comes with the collector's answers (RELP) or its kernel's
    // acknowledgements (TCP): look again shortly.
    if (connection_.is_open() && connection_.wait_readable(100) < 0 && stop_requested) return false;
  }
  if (count_ == window_events) {
    // The oldest event kept for a resend makes room.
    first_ = (first_ + 1) % window_events;
    --count_;
    --retained_;
  }
  Entry& e = entry(count_);
  e.serial = ++serial_;
  e.length = static_cast<std::uint32_t>(length < message_size ? length : message_size - 1);
  std::memcpy(e.message, message, e.length);
  e.after = after;
  e.acked = false;
  ++count_;
  if (!connection_.is_open()) {
    // Connecting writes the whole window, this event included.
    if (!ensure_connected()) return false;
  } else if (!take_acknowledgements() || !write_entry(e)) {
    if (!ensure_connected()) return false;
  }
  pop_acknowledged();
  maybe_save(false);
  return true;
}

void Delivery::idle(const log::ReadPosition& reader_at) {
  if (stop_requested) return;
  if (connection_.is_open()) (void)take_acknowledgements();
  if (!connection_.is_open() && count_ > retained_ && monotonic_ms() >= next_attempt_ms_)
    (void)connect_once();
  if (count_ == retained_) {
    acknowledged_ = reader_at;
    have_acknowledged_ = true;
  }
  maybe_save(false);
}

void Delivery::finish() {
  // stop_requested is on, so every wait of the connection returns at once:
  // poll by hand for the last answers.
  const long end = monotonic_ms() + finish_wait_ms;
  while (count_ > retained_ && connection_.is_open() && monotonic_ms() < end) {
    const int saved_stop = stop_requested;
    stop_requested = 0;
    const bool ok = take_acknowledgements();
    stop_requested = saved_stop;
    if (!ok) break;
    if (count_ > retained_) (void)::poll(nullptr, 0, 20);
  }
  maybe_save(true);
  if (connection_.is_open()) {
    if (relp()) {
      char frame[64];
      const std::size_t length = build_relp_frame(frame, sizeof frame, next_txnr(txnr_), "close", "", 0);
      char why[128];
      stop_requested = 0;
      (void)connection_.write_all(frame, length, why, sizeof why);
      stop_requested = 1;
    }
    stop_requested = 0;
    connection_.close(true);
    stop_requested = 1;
  }
  log::report("%s", saving_ ? "Stopped; position saved" : "Stopped");
}

}  // namespace audit::forward
