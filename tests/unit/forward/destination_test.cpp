/*
 * Tests how an address and a port given as text become a Destination. One table runs through the
 * accepted and refused forms: bare addresses, which mean UDP, and addresses behind a transport
 * prefix, which for TLS and RELPS may carry a peer name or a SHA-256 pin before the @. The other
 * tests look at the pin's bytes and at the socket address that is ready for the system calls.
 */
#include "forward/destination.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace audit::forward {

namespace {

// Folds the two ways to identify a peer into one text for the table: the name if there is one,
// otherwise the pin in lower-case hex, or an empty text when neither is set.
std::string shown(const Destination& d) {
  if (d.peer_name[0] != '\0') return d.peer_name;
  if (!d.pinned) return "";
  std::string hex;
  char two[3];
  for (unsigned char b : d.fingerprint) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return "sha256:" + hex;
}

// 64 hex digits make the 32 bytes of a SHA-256 digest, here each 0xaa.
const std::string pin(64, 'a');
const std::string pin_text = "sha256:" + pin;

}  // namespace

TEST(Destination, EveryAddressForm) {
  struct Case {
    std::string address;
    const char* port;
    bool ok;
    Transport transport;
    // True for a bare IPv4 address, which may use inet_aton's short and hex forms and ignores text
    // after a blank. A prefix or an IPv6 address makes it false, and behind a prefix 127.1 or a
    // trailing blank is refused.
    bool classic;
    std::string host;  // as shown
    // A port that reads as 0 gives the transport's default: 514 for UDP and TCP, 6514 for TLS,
    // 2514 for RELP and RELPS. Larger numbers keep their low 16 bits, so 70000 becomes 4464.
    unsigned port_out;
    std::string peer;  // name or pin, "" for none
  };
  const Case cases[] = {
      // Today's forms, exactly as inet_aton reads them: UDP over IPv4.
      {"127.0.0.1", "514", true, Transport::UDP, true, "127.0.0.1", 514, ""},
      {"127.1", "0", true, Transport::UDP, true, "127.0.0.1", 514, ""},
      {"0x7f.1", "1514", true, Transport::UDP, true, "127.0.0.1", 1514, ""},
      {"1.2.3.4 tls", "6514", true, Transport::UDP, true, "1.2.3.4", 6514, ""},
      {"10.0.0.5", "abc", true, Transport::UDP, true, "10.0.0.5", 514, ""},
      {"10.0.0.5", "70000", true, Transport::UDP, true, "10.0.0.5", 70000 % 65536, ""},
      {"2130706433", "514", true, Transport::UDP, true, "127.0.0.1", 514, ""},
      // New forms.
      {"udp:127.0.0.1", "0", true, Transport::UDP, false, "127.0.0.1", 514, ""},
      {"tcp:127.0.0.1", "0", true, Transport::TCP, false, "127.0.0.1", 514, ""},
      {"tls:127.0.0.1", "0", true, Transport::TLS, false, "127.0.0.1", 6514, ""},
      {"relp:127.0.0.1", "x", true, Transport::RELP, false, "127.0.0.1", 2514, ""},
      {"relps:127.0.0.1", "", true, Transport::RELPS, false, "127.0.0.1", 2514, ""},
      {"tcp:[::1]", "1514", true, Transport::TCP, false, "[::1]", 1514, ""},
      {"tls:collector.test@127.0.0.1", "0", true, Transport::TLS, false, "127.0.0.1", 6514,
       "collector.test"},
      {"relps:log-1.example.org@[2001:db8::1]", "0", true, Transport::RELPS, false,
       "[2001:db8::1]", 2514, "log-1.example.org"},
      {"tls:" + pin_text + "@127.0.0.1", "0", true, Transport::TLS, false, "127.0.0.1", 6514,
       pin_text},
      {"tls:SHA256:" + std::string(64, 'A') + "@127.0.0.1", "0", true, Transport::TLS, false,
       "127.0.0.1", 6514, pin_text},
      {"::1", "0", true, Transport::UDP, false, "[::1]", 514, ""},
      {"[::1]", "0", true, Transport::UDP, false, "[::1]", 514, ""},
      {"2001:db8::1", "514", true, Transport::UDP, false, "[2001:db8::1]", 514, ""},
      // Still refused.
      {"", "514", false, Transport::UDP, false, "", 0, ""},
      {"localhost", "514", false, Transport::UDP, false, "", 0, ""},
      {"10.0.0.300", "514", false, Transport::UDP, false, "", 0, ""},
      {"1.2.3.4:6514", "514", false, Transport::UDP, false, "", 0, ""},
      {"tcp:127.1", "514", false, Transport::TCP, false, "", 0, ""},
      {"tcp:0x7f.0.0.1", "514", false, Transport::TCP, false, "", 0, ""},
      {"tcp:collector.test", "514", false, Transport::TCP, false, "", 0, ""},
      {"tcp:::1", "514", false, Transport::TCP, false, "", 0, ""},
      {"tcp:[::1", "514", false, Transport::TCP, false, "", 0, ""},
      {"tcp:x@127.0.0.1", "514", false, Transport::TCP, false, "", 0, ""},
      {"relp:x@127.0.0.1", "514", false, Transport::RELP, false, "", 0, ""},
      {"tls:@127.0.0.1", "514", false, Transport::TLS, false, "", 0, ""},
      {"tls:bad_name@127.0.0.1", "514", false, Transport::TLS, false, "", 0, ""},
      {"tls:a..b@127.0.0.1", "514", false, Transport::TLS, false, "", 0, ""},
      {"tls:sha256:abcd@127.0.0.1", "514", false, Transport::TLS, false, "", 0, ""},
      {"tls:sha256:" + std::string(66, 'a') + "@127.0.0.1", "514", false, Transport::TLS, false,
       "", 0, ""},
      {"tls:sha256:" + std::string(63, 'a') + "g@127.0.0.1", "514", false, Transport::TLS, false,
       "", 0, ""},
      {"TCP:127.0.0.1", "514", false, Transport::UDP, false, "", 0, ""},
      {"sctp:127.0.0.1", "514", false, Transport::UDP, false, "", 0, ""},
      {"tcp:127.0.0.1 ", "514", false, Transport::TCP, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " " + c.port);
    Destination d;
    ASSERT_EQ(parse_destination(c.address.c_str(), c.port, d), c.ok);
    // After a refusal the Destination is not looked at, so the other columns of a refused row are
    // not checked.
    if (!c.ok) continue;
    EXPECT_EQ(d.transport, c.transport);
    EXPECT_EQ(d.classic, c.classic);
    EXPECT_EQ(std::string(d.host_text), c.host);
    EXPECT_EQ(d.port, c.port_out);
    EXPECT_EQ(shown(d), c.peer);
  }
}

TEST(Destination, PinTakesColonsBetweenBytes) {
  std::string spaced;
  // Builds 32 bytes of 0f with 31 colons between them, 95 characters in all; no colon goes before
  // the first byte.
  for (int i = 0; i < 32; ++i) spaced += (i > 0 ? ":" : "") + std::string("0f");
  Destination d;
  ASSERT_TRUE(parse_destination(("relps:sha256:" + spaced + "@127.0.0.1").c_str(), "0", d));
  ASSERT_TRUE(d.pinned);
  for (unsigned char b : d.fingerprint) EXPECT_EQ(b, 0x0f);
  // A colon in front of the first byte separates nothing, and the pin is refused.
  EXPECT_FALSE(parse_destination(("relps:sha256::" + spaced + "@127.0.0.1").c_str(), "0", d));
}

TEST(Destination, SocketAddressCarriesHostAndPort) {
  Destination d;
  ASSERT_TRUE(parse_destination("tcp:[::1]", "1514", d));
  // The address field holds either family, so the family is checked along with the fields read
  // through this cast.
  const auto* six = reinterpret_cast<const sockaddr_in6*>(&d.address);
  EXPECT_EQ(six->sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(six->sin6_port), 1514);
  EXPECT_EQ(d.address_length, sizeof(sockaddr_in6));
  // The same Destination is used again, so the parse must replace the IPv6 address from before. In
  // 0x7f.1 the last number fills the lower 24 bits, giving 0x7f000001.
  ASSERT_TRUE(parse_destination("0x7f.1", "99", d));
  const auto* four = reinterpret_cast<const sockaddr_in*>(&d.address);
  EXPECT_EQ(four->sin_family, AF_INET);
  EXPECT_EQ(ntohl(four->sin_addr.s_addr), 0x7f000001u);
  EXPECT_EQ(ntohs(four->sin_port), 99);
}

}  // namespace audit::forward
