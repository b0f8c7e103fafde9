// Address forms. Everything inet_aton accepts stays today's UDP destination
// byte for byte, including its odd forms ("127.1", "0x7f.1", "1.2.3.4 tls"):
// a transport can therefore only ride in a form inet_aton refuses, which is
// why it is a prefix and H must be a strict dotted quad.
#include "forward/destination.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace audit::forward {

namespace {

struct Prefix {
  const char* text;
  Transport transport;
};
// Matching is case-sensitive and the order of entries is free: the colon is part of each text, so
// "relp:" cannot match the start of "relps:".
constexpr Prefix prefixes[] = {{"udp:", Transport::UDP},   {"tcp:", Transport::TCP},
                               {"tls:", Transport::TLS},   {"relps:", Transport::RELPS},
                               {"relp:", Transport::RELP}};

// Asked only when the port argument comes to 0; plain TCP shares 514 with UDP.
std::uint16_t default_port(Transport transport) {
  switch (transport) {
    case Transport::TLS:
      return 6514;
    case Transport::RELP:
    case Transport::RELPS:
      return 2514;
    default:
      return 514;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 64 hex digits, optionally with ":" between the bytes.
bool parse_fingerprint(const char* text, std::size_t length, unsigned char* out) {
  // Each ":" is optional by itself, so "ab:cdef" reads as three bytes. A leading ":" fails as a
  // non-digit, a trailing one fails the length or the byte-count check.
  int bytes = 0;
  std::size_t i = 0;
  while (i < length) {
    // Tested before anything is stored: text left over after the 32nd byte is refused instead of
    // being written past the end of `out`.
    if (bytes == fingerprint_size) return false;
    if (bytes > 0 && text[i] == ':') ++i;
    // `i` may just have stepped over a ":", so this also keeps both digit reads inside `length`.
    if (i + 2 > length) return false;
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out[bytes++] = static_cast<unsigned char>(high * 16 + low);
    i += 2;
  }
  return bytes == fingerprint_size;
}

// Letters, digits and "-" in labels of 1 to 63 characters, "." between them.
bool valid_dns_name(const char* text, std::size_t length) {
  // The upper bound leaves room for the NUL that parse_peer adds in `peer_name`.
  if (length == 0 || length >= peer_name_size) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '.') {
      // `label` counts the characters since the last ".", so 0 here means a leading "." or two in
      // a row; the final test refuses a trailing one the same way.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

// `text` is not terminated at `length`: the "@" and the host follow it, so every step must go by
// the count.
bool parse_peer(const char* text, std::size_t length, Destination& out) {
  constexpr const char* pin = "sha256:";
  const std::size_t pin_length = std::strlen(pin);
  // The prefix matches in any case. A bare "sha256:" falls through to the DNS check, which refuses
  // its ":".
  if (length > pin_length && strncasecmp(text, pin, pin_length) == 0) {
    out.pinned = true;
    return parse_fingerprint(text + pin_length, length - pin_length, out.fingerprint);
  }
  if (!valid_dns_name(text, length)) return false;
  std::memcpy(out.peer_name, text, length);
  out.peer_name[length] = '\0';
  return true;
}

// H: a strict dotted quad, or an IPv6 address in brackets when `bracketed`
// (bare otherwise).
bool parse_host(const char* text, bool bracketed, Destination& out) {
  char buffer[INET6_ADDRSTRLEN + 2];
  const std::size_t length = std::strlen(text);
  if (length >= sizeof buffer) return false;
  // `bracketed` says that a prefix was seen or brackets are wanted. When false, the whole text
  // must be IPv6; when true, a leading "[" selects IPv6 and anything else must be a dotted quad.
  if (text[0] == '[' || !bracketed) {
    const char* inner = text;
    std::size_t inner_length = length;
    if (bracketed) {
      if (length < 3 || text[length - 1] != ']') return false;
      inner = text + 1;
      inner_length = length - 2;
    }
    std::memcpy(buffer, inner, inner_length);
    buffer[inner_length] = '\0';
    auto* six = reinterpret_cast<sockaddr_in6*>(&out.address);
    if (inet_pton(AF_INET6, buffer, &six->sin6_addr) != 1) return false;
    six->sin6_family = AF_INET6;
    out.address_length = sizeof(sockaddr_in6);
    char shown[INET6_ADDRSTRLEN];
    // The text is made again from the binary address, so "[0:0:0:0:0:0:0:1]" is shown as "[::1]".
    inet_ntop(AF_INET6, &six->sin6_addr, shown, sizeof shown);
    std::snprintf(out.host_text, sizeof out.host_text, "[%s]", shown);
    return true;
  }
  auto* four = reinterpret_cast<sockaddr_in*>(&out.address);
  // inet_pton refuses the short forms inet_aton takes: "tcp:127.1" is no destination.
  if (inet_pton(AF_INET, text, &four->sin_addr) != 1) return false;
  four->sin_family = AF_INET;
  out.address_length = sizeof(sockaddr_in);
  inet_ntop(AF_INET, &four->sin_addr, out.host_text, sizeof out.host_text);
  return true;
}

// Needs the address family already set, as it picks the field to fill. `port` stays in host order,
// the socket address gets network order.
void set_port(Destination& out, std::uint16_t port) {
  out.port = port;
  if (out.address.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&out.address)->sin6_port = htons(port);
  else
    reinterpret_cast<sockaddr_in*>(&out.address)->sin_port = htons(port);
}

}  // namespace

const char* transport_name(Transport transport) {
  switch (transport) {
    case Transport::TCP:
      return "tcp";
    case Transport::TLS:
      return "tls";
    case Transport::RELP:
      return "relp";
    case Transport::RELPS:
      return "relps";
    default:
      return "udp";
  }
}

bool uses_tls(Transport transport) {
  return transport == Transport::TLS || transport == Transport::RELPS;
}

bool parse_destination(const char* address, const char* port, Destination& out) {
  out = Destination{};
  in_addr classic{};
  if (inet_aton(address, &classic) != 0) {
    auto* four = reinterpret_cast<sockaddr_in*>(&out.address);
    four->sin_family = AF_INET;
    four->sin_addr = classic;
    out.address_length = sizeof(sockaddr_in);
    inet_ntop(AF_INET, &classic, out.host_text, sizeof out.host_text);
  } else {
    out.classic = false;
    const char* host = address;
    bool bracketed = false;
    for (const Prefix& p : prefixes) {
      const std::size_t n = std::strlen(p.text);
      if (std::strncmp(address, p.text, n) == 0) {
        out.transport = p.transport;
        host = address + n;
        bracketed = true;
        break;
      }
    }
    if (bracketed && uses_tls(out.transport)) {
      // The host never holds "@", so the last one ends PEER.
      if (const char* at = std::strrchr(host, '@'); at != nullptr) {
        if (!parse_peer(host, static_cast<std::size_t>(at - host), out)) return false;
        host = at + 1;
      }
    }
    // Without a prefix only IPv6 is new: bare, or in brackets as in the
    // prefixed forms.
    if (!parse_host(host, bracketed, out) && (bracketed || !parse_host(host, true, out)))
      return false;
  }
  // The cast keeps the low 16 bits: "70000" gives 4464, and "65536" gives 0 and so the default.
  auto value = static_cast<std::uint16_t>(std::strtoll(port, nullptr, 10));
  if (value == 0) value = default_port(out.transport);
  set_port(out, value);
  return true;
}

}  // namespace audit::forward
