// The datagram of one event:
//
//   <PRI>1 YYYY-MM-DDTHH:MM:SSZ HOSTNAME AUDIT - - - BOM user: name "object" in "domain". info
//
// PRI and HOSTNAME come from the command line and are fixed at start-up, so
// the header is kept as a strftime format in which only the time is open.
#include "forward/forwarder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "base/run_settings.h"
#include "events/catalogue.h"
#include "events/compose.h"
#include "log/field_scan.h"
#include "log/live_log.h"
#include "log/system_log.h"
#include "forward/clock.h"
#include "forward/delivery.h"
#include "forward/destination.h"
#include "forward/operations.h"
#include "forward/service_notify.h"
#include "forward/sender.h"
#include "tables/name_table.h"

namespace audit::forward {

ForwarderState forwarder_state;

namespace {

constexpr const char* default_priority = "110";
constexpr const char* nil_value = "-";  // RFC 5424 NILVALUE
constexpr const char* byte_order_mark = "\xef\xbb\xbf";

// Appends to the header template without ever splitting a unit, so that a
// cut never leaves a lone "%" for strftime to misread.
struct TemplateBuilder {
  char* text;
  int length = 0;
  bool full = false;

  void unit(const char* s, int n) {
    if (full || length + n > header_template_size - 1) {
      full = true;
      return;
    }
    std::memcpy(text + length, s, static_cast<std::size_t>(n));
    length += n;
    text[length] = '\0';
  }
  void format(const char* s) { unit(s, static_cast<int>(std::strlen(s))); }
  // Text from the command line: every "%" must come out of strftime as itself.
  void literal(const char* s) {
    for (; *s != '\0'; ++s) {
      if (*s == '%')
        unit("%%", 2);
      else
        unit(s, 1);
    }
  }
};

[[nodiscard]] bool send_datagram(const char* data, int length) {
  if (forwarder_state.ipv6) {
    const auto& dest = forwarder_state.destination6;
    return ::sendto(forwarder_state.socket, data, static_cast<std::size_t>(length), MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&dest), sizeof dest) >= 0;
  }
  const auto& dest = forwarder_state.destination;
  return ::sendto(forwarder_state.socket, data, static_cast<std::size_t>(length), MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&dest), sizeof dest) >= 0;
}

int datagram_family() { return forwarder_state.ipv6 ? AF_INET6 : AF_INET; }

// Today's datagrams as a sender: one datagram an event, no window, nothing
// kept (the follow loop paces them).
class DatagramSender final : public Sender {
 public:
  SendResult send(const char* message, std::size_t length, const log::ReadPosition&,
                  const log::ReadPosition&) override {
    const int n = static_cast<int>(length);
    if (send_datagram(message, n)) return SendResult::SENT;
    // A full socket buffer is a burst the collector cannot take: drop it.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return SendResult::SENT;
    log::report("Reset remote syslog connection: %s", std::strerror(errno));
    if (forwarder_state.socket >= 0) ::close(forwarder_state.socket);
    forwarder_state.socket = ::socket(datagram_family(), SOCK_DGRAM, 0);
    if (forwarder_state.socket >= 0) (void)send_datagram(message, n);
    return SendResult::SENT;
  }
  SendResult idle(const log::ReadPosition&) override { return SendResult::SENT; }
  bool finish(const log::ReadPosition&) override { return true; }
};

// The stream forms' state: the window, where the reader stands, what it
// is asked to go back to, what the operator is told.
struct StreamState {
  std::unique_ptr<Delivery> delivery;
  PositionLoad saved = PositionLoad::NONE;
  log::ReadPosition saved_position;
  log::ReadPosition before;
  log::ReadPosition at;
  log::FollowOptions::Rewind rewind;
  Operations operations;
};
StreamState* stream = nullptr;
// The datagram forms under a service manager: readiness and the watchdog
// only; without a manager they follow with the plain one-second sleeps.
ServiceNotifier* datagram_notifier = nullptr;

void feed_datagram_watchdog() {
  if (datagram_notifier != nullptr) (void)datagram_notifier->watchdog(system_clock().now_ms());
}
void datagram_pause() {
  ::sleep(1);
  feed_datagram_watchdog();
}
bool datagram_idle() {
  datagram_pause();
  return true;
}
volatile std::sig_atomic_t stop_flag = 0;

void request_stop(int) { stop_flag = 1; }

void note_result(SendResult result) {
  if (result != SendResult::REWIND) return;
  stream->rewind.requested = true;
  stream->rewind.from = stream->delivery->has_safe_point() ? stream->delivery->safe_point()
                                                           : log::ReadPosition{};
}

// Ready once the start-up checks passed and the first connection was tried
// (the first idle second makes it); then the watchdog, status and summary.
void operate() {
  const long now = system_clock().now_ms();
  if (!stream->operations.is_ready()) stream->operations.ready(*stream->delivery, stream->at, now);
  stream->operations.tick(*stream->delivery, stream->at, now);
}
void operate_tick(void*) { operate(); }

bool stream_idle() {
  note_result(stream->delivery->idle(stream->at));
  operate();
  for (long end = system_clock().now_ms() + 1000; system_clock().now_ms() < end;) {
    const long left = end - system_clock().now_ms();
    const long limit = stream->operations.wait_limit_ms(system_clock().now_ms());
    if (!system_clock().sleep_ms(left < limit ? left : limit, Stop(&stop_flag))) break;
    operate();
  }
  return stop_flag == 0;
}

// The reader is at the end of the live file: what is written next wakes it.
int stream_idle_watching(int fd) {
  note_result(stream->delivery->idle(stream->at));
  operate();
  if (stream->rewind.requested) return 1;
  const int woke = system_clock().wait(
      fd, POLLIN, static_cast<int>(stream->operations.wait_limit_ms(system_clock().now_ms())),
      Stop(&stop_flag));
  if (stop_flag != 0) return -1;
  return woke > 0 ? 1 : 0;
}

// The line's newline would run into the message: a last parameter followed
// by more template text, or a code-0 name without its information field.
bool compose_without_newline(log::EventRecord& record, events::ComposedEvent& composed) {
  if (record.text != nullptr) {
    const std::size_t length = std::strlen(record.text);
    if (length > 0 && record.text[length - 1] == '\n') record.text[length - 1] = '\0';
  }
  return events::compose_event(record, composed);
}

void send_record(void*, log::EventRecord& record) {
  // Events after a break go again from the safe point: none is sent until
  // the reader is back there.
  if (stream->rewind.requested) return;
  events::ComposedEvent composed;
  if (!compose_without_newline(record, composed)) return;
  char message[datagram_size];
  const int length = format_datagram(composed, record.time, message);
  note_result(stream->delivery->send(message, static_cast<std::size_t>(length), stream->before,
                                     stream->at));
}

// Everything the stream forms need before following.
Startup start_stream(const Destination& destination) {
  char why[512];
  if (uses_tls(destination.transport) && !check_tls_files(why, sizeof why)) {
    log::report("%s", why);
    return run_ends(base::ExitStatus::nothing);
  }
  stream = new (std::nothrow) StreamState;
  if (stream == nullptr) return run_ends(base::ExitStatus::nothing);
  stream->delivery.reset(new (std::nothrow) Delivery(destination, system_clock(), Stop(&stop_flag)));
  if (stream->delivery == nullptr) return run_ends(base::ExitStatus::nothing);
  if (!stream->delivery->open_position(position_folder, why, sizeof why, stream->saved,
                                       stream->saved_position)) {
    log::report("%s", why);
    return run_ends(base::ExitStatus::nothing);
  }
  stream->delivery->set_tick(Tick{operate_tick, nullptr});
  stream->operations.start(uses_tls(destination.transport), system_clock().now_ms());
  // SIGTERM ends following at the next line, so that the position can be
  // saved; no SA_RESTART, so that it cuts every wait short.
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  return ready_to_follow;
}

}  // namespace

void format_header_template(const char* priority, const char* host_name) {
  TemplateBuilder b{forwarder_state.header_template};
  b.text[0] = '\0';
  b.format("<");
  b.literal(priority);
  b.format(">1 ");
  b.format("%F");
  b.format("T");
  b.format("%T");
  b.format("Z ");
  b.literal(host_name[0] != '\0' ? host_name : nil_value);
  b.format(" AUDIT - - - ");
  b.format(byte_order_mark);
}

int format_datagram(const events::ComposedEvent& composed, std::uint32_t time, char* buffer) {
  const std::time_t t = time;
  std::tm parts;
  std::size_t length = 0;
  buffer[0] = '\0';
  if (gmtime_r(&t, &parts) != nullptr)
    length = std::strftime(buffer, datagram_size, forwarder_state.header_template, &parts);
  const char* domain = composed.domain_id != 0 ? tables::name_of(composed.domain_id) : "";
  const int added = std::snprintf(buffer + length, datagram_size - length,
                                  "%s: %s \"%s\" in \"%s\". %s", composed.user_text,
                                  composed.event_name, tables::name_of(composed.object_id),
                                  domain, composed.info_text);
  if (added > 0) length += static_cast<std::size_t>(added);
  if (length > datagram_size - 1) length = datagram_size - 1;
  return static_cast<int>(length);
}

void forward_event(const events::ComposedEvent& composed, std::uint32_t time) {
  char datagram[datagram_size];
  const int length = format_datagram(composed, time, datagram);
  DatagramSender sender;
  (void)sender.send(datagram, static_cast<std::size_t>(length), log::ReadPosition{},
                    log::ReadPosition{});
}

void reset_forwarder() {
  if (forwarder_state.socket >= 0) ::close(forwarder_state.socket);
  forwarder_state = ForwarderState{};
  delete stream;
  stream = nullptr;
  delete datagram_notifier;
  datagram_notifier = nullptr;
  stop_flag = 0;
}

void forward_record(void*, log::EventRecord& record) {
  events::ComposedEvent composed;
  if (!compose_without_newline(record, composed)) return;
  forward_event(composed, record.time);
}

Startup start_forwarder(int argc, char** argv) {
  log::open_system_log();
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGUSR1, SIG_IGN);
  std::signal(SIGUSR2, SIG_IGN);

  // Whatever inet_aton takes (numbers and dots only; a host name is never
  // resolved) is today's UDP destination; see parse_destination.
  Destination destination;
  if (argc < 1 || !parse_destination(argv[0], argc >= 2 ? argv[1] : "0", destination)) return run_ends(base::ExitStatus::nothing);
  if (argc < 2) return run_ends(base::ExitStatus::nothing);
  if (argc < 3) return run_ends(base::ExitStatus::nothing);
  forwarder_state.host_name = argv[2];
  forwarder_state.priority = argc >= 4 && argv[3][0] != '\0' ? argv[3] : default_priority;

  if (destination.transport == Transport::UDP) {
    forwarder_state.ipv6 = destination.address.ss_family == AF_INET6;
    forwarder_state.socket = ::socket(datagram_family(), SOCK_DGRAM, 0);
    if (forwarder_state.socket < 0) return run_ends(base::ExitStatus::ok);
    forwarder_state.destination = {};
    forwarder_state.destination6 = {};
    if (forwarder_state.ipv6)
      std::memcpy(&forwarder_state.destination6, &destination.address, sizeof(sockaddr_in6));
    else
      std::memcpy(&forwarder_state.destination, &destination.address, sizeof(sockaddr_in));
  } else if (const Startup started = start_stream(destination); !started.ready) {
    return started;
  }
  base::run_settings.forwarding = true;
  if (destination.classic)
    log::report("Started remote syslog forwarder => %s:%u",
                inet_ntoa(forwarder_state.destination.sin_addr),
                static_cast<unsigned>(destination.port));
  else
    log::report("Started remote syslog forwarder => %s:%s:%u", transport_name(destination.transport),
                destination.host_text, static_cast<unsigned>(destination.port));
  if (stream != nullptr && stream->saved == PositionLoad::NONE) log::report("No saved position");
  if (stream != nullptr && stream->saved == PositionLoad::DAMAGED)
    log::report("Saved position in db/forward cannot be read; reading the live day from its start");

  format_header_template(forwarder_state.priority, forwarder_state.host_name);
  log::FieldSeparator = '\t';
  base::run_settings.name_cleanup = false;
  events::enable_all_codes();
  return ready_to_follow;
}

base::ExitStatus run_forwarder(int argc, char** argv) {
  const Startup startup = start_forwarder(argc, argv);
  if (!startup.ready) return startup.status;
  if (stream == nullptr) {
    log::FollowClock clock;
    datagram_notifier = new (std::nothrow) ServiceNotifier;
    if (datagram_notifier != nullptr) datagram_notifier->open_from_environment();
    if (datagram_notifier != nullptr && datagram_notifier->active()) {
      (void)datagram_notifier->ready("Forwarding datagrams");
      feed_datagram_watchdog();
      clock.idle = datagram_idle;
      clock.pause = datagram_pause;
    }
    (void)log::follow_live_log(1, log::EventSink{forward_record, nullptr}, clock);
    return base::ExitStatus::ok;
  }
  log::FollowOptions options;
  options.paced = false;  // the stream transports push back themselves
  options.resume = stream->saved == PositionLoad::LOADED;
  options.from = stream->saved_position;
  options.from_start = stream->saved == PositionLoad::DAMAGED;
  options.at = &stream->at;
  options.before = &stream->before;
  options.stop = &stop_flag;
  options.rewind = &stream->rewind;
  options.watch_file = true;
  log::FollowClock clock;
  clock.idle = stream_idle;
  clock.idle_watching = stream_idle_watching;
  (void)log::follow_live_log(1, log::EventSink{send_record, nullptr}, clock, options);
  stream->operations.stopping();
  // A position that could not be saved is no clean stop: the caller must
  // know that a restart will send again what was already sent, or worse.
  return stream->delivery->finish(stream->at) ? base::ExitStatus::ok : base::ExitStatus::nothing;
}

}  // namespace audit::forward
