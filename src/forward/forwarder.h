// src/forward/forwarder.h: the REMOTE daemon: follows the live log and sends
// each new event to a syslog collector as an RFC 5424 UDP datagram.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "base/run_settings.h"
#include "events/compose.h"

namespace audit::forward {

constexpr int header_template_size = 512;
constexpr int datagram_size = 1200;  // 1199 bytes sent at most

struct ForwarderState {
  int socket = -1;  // -1 before start-up and after a failed re-creation
  sockaddr_in destination{};
  // The udp:[IPv6] and bare IPv6 forms send here instead.
  bool ipv6 = false;
  sockaddr_in6 destination6{};
  const char* host_name = "";
  const char* priority = "110";
  // The RFC 5424 header as a strftime format: only the time is still open.
  char header_template[header_template_size] = {};
};
extern ForwarderState forwarder_state;

// Arguments after "REMOTE". The address forms are those of
// parse_destination: today's (and udp:) datagrams go out as always, paced;
// tcp, tls, relp and relps go through the delivery window with a saved
// position, unpaced, and end at SIGTERM with ok once the position is saved,
// with nothing when it could not be.
// Returns only to end the process: nothing for unusable arguments, ok when
// no socket can be had or the follow loop returned.
[[nodiscard]] base::ExitStatus run_forwarder(int argc, char** argv);

// What the start-up came to: ready to follow the log, or the status that
// ends the run.
struct Startup {
  bool ready = false;
  base::ExitStatus status = base::ExitStatus::ok;
};
inline constexpr Startup ready_to_follow{true, base::ExitStatus::ok};
[[nodiscard]] constexpr Startup run_ends(base::ExitStatus status) { return {false, status}; }

// Everything before following the log: system log, signals, arguments,
// socket, header, catalogue. Split out of run_forwarder for tests.
[[nodiscard]] Startup start_forwarder(int argc, char** argv);

// Fills forwarder_state.header_template for `priority` and `host_name`; an
// empty host name becomes "-", and a "%" in either is kept literally.
void format_header_template(const char* priority, const char* host_name);

// Builds the datagram of one event into `buffer` (datagram_size bytes);
// returns its length.
[[nodiscard]] int format_datagram(const events::ComposedEvent& composed, std::uint32_t time,
                                  char* buffer);

// The follow loop's consumer: drops the text's final newline, composes the
// event and sends it (nothing for an event without a text to show).
void forward_record(void* unused, log::EventRecord& record);

// Sends one composed event; on a send error other than EAGAIN it reports,
// replaces the socket and sends once more.
void forward_event(const events::ComposedEvent& composed, std::uint32_t time);

// Puts every piece of the forwarder's state back to the program's start
// (closes the datagram socket, lets the stream forms' window go).
void reset_forwarder();

}  // namespace audit::forward
