// src/forward/destination.h: the collector named by the REMOTE address and
// port arguments, in today's form (UDP, IPv4) or a form with a transport;
// read by the forwarder at start-up.
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace audit::forward {

enum class Transport : std::uint8_t { UDP, TCP, TLS, RELP, RELPS };

constexpr int fingerprint_size = 32;  // SHA-256
constexpr int peer_name_size = 254;   // a DNS name of 253 characters and its NUL

struct Destination {
  Transport transport = Transport::UDP;
  // The address as inet_aton reads it: today's behaviour, whatever else.
  bool classic = true;
  sockaddr_storage address{};
  socklen_t address_length = 0;
  std::uint16_t port = 0;
  char host_text[64] = {};  // numeric, IPv6 in brackets: "[::1]"
  // What the collector's certificate must show (tls, relps): a DNS name, or
  // with `pinned` the SHA-256 of the certificate; neither: host as an IP.
  char peer_name[peer_name_size] = {};
  bool pinned = false;
  unsigned char fingerprint[fingerprint_size] = {};
};

// Reads the address argument and the port argument. The address is either
// what inet_aton accepts (UDP over IPv4, as always), a bare IPv6 address
// (UDP), or
//   udp:H | tcp:H | tls:[PEER@]H | relp:H | relps:[PEER@]H
//   H    = strict dotted quad | "[" IPv6 "]"
//   PEER = DNS name | "sha256:" 64 hex digits (":" between bytes allowed)
// The port is the low 16 bits of its decimal value; 0, or a text that is not
// a number, gives the transport's default (514, tls 6514, relp 2514).
// false, `out` partly written, when the address is none of these.
[[nodiscard]] bool parse_destination(const char* address, const char* port, Destination& out);

// "udp", "tcp", "tls", "relp" or "relps".
const char* transport_name(Transport transport);

// Whether the transport runs over TLS.
bool uses_tls(Transport transport);

}  // namespace audit::forward
