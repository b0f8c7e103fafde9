// The datagram of one event:
//
//   <PRI>1 YYYY-MM-DDTHH:MM:SSZ HOSTNAME AUDIT - - - BOM user: name "object" in "domain". info
//
// PRI and HOSTNAME come from the command line and are fixed at start-up, so
// the header is kept as a strftime format in which only the time is open.
#include "forward/forwarder.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/run_settings.h"
#include "events/catalogue.h"
#include "events/compose.h"
#include "log/field_scan.h"
#include "log/live_log.h"
#include "log/system_log.h"
#include "tables/name_table.h"

namespace audit::forward {

ForwarderState forwarder_state;

namespace {

constexpr std::uint16_t default_port = 514;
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
  const auto& dest = forwarder_state.destination;
  return ::sendto(forwarder_state.socket, data, static_cast<std::size_t>(length), MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&dest), sizeof dest) >= 0;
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
  if (send_datagram(datagram, length)) return;
  // A full socket buffer is a burst the collector cannot take: drop it.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return;
  log::report("Reset remote syslog connection: %s", std::strerror(errno));
  if (forwarder_state.socket >= 0) ::close(forwarder_state.socket);
  forwarder_state.socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (forwarder_state.socket >= 0) (void)send_datagram(datagram, length);
}

void forward_record(void*, log::EventRecord& record) {
  // The line's newline would run into the message: a last parameter followed
  // by more template text, or a code-0 name without its information field.
  if (record.text != nullptr) {
    const std::size_t length = std::strlen(record.text);
    if (length > 0 && record.text[length - 1] == '\n') record.text[length - 1] = '\0';
  }
  events::ComposedEvent composed;
  if (!events::compose_event(record, composed)) return;
  forward_event(composed, record.time);
}

int start_forwarder(int argc, char** argv) {
  log::open_system_log();
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGUSR1, SIG_IGN);
  std::signal(SIGUSR2, SIG_IGN);

  in_addr address{};
  // inet_aton takes numbers and dots only; a host name is never resolved.
  if (argc < 1 || inet_aton(argv[0], &address) == 0) return 1;
  if (argc < 2) return 1;
  auto port = static_cast<std::uint16_t>(std::strtoll(argv[1], nullptr, 10));
  if (port == 0) port = default_port;
  if (argc < 3) return 1;
  forwarder_state.host_name = argv[2];
  forwarder_state.priority = argc >= 4 && argv[3][0] != '\0' ? argv[3] : default_priority;

  forwarder_state.socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (forwarder_state.socket < 0) return 0;
  forwarder_state.destination = {};
  forwarder_state.destination.sin_family = AF_INET;
  forwarder_state.destination.sin_port = htons(port);
  forwarder_state.destination.sin_addr = address;
  base::run_settings.forwarding = true;
  log::report("Started remote syslog forwarder => %s:%u", inet_ntoa(address),
              static_cast<unsigned>(port));

  format_header_template(forwarder_state.priority, forwarder_state.host_name);
  log::FieldSeparator = '\t';
  base::run_settings.name_cleanup = false;
  events::enable_all_codes();
  return -1;
}

int run_forwarder(int argc, char** argv) {
  const int status = start_forwarder(argc, argv);
  if (status >= 0) return status;
  (void)log::follow_live_log(1, log::EventSink{forward_record, nullptr});
  return 0;
}

}  // namespace audit::forward
