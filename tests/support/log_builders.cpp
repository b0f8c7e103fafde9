/*
 * Builds the lines of a day file for tests, formatting name and event lines as text and passing
 * the fields of a session record through base128.
 */
#include "support/log_builders.h"

#include <cstdio>

namespace audit::test {

std::string name_line(std::uint32_t id, const std::string& name) {
  char head[16];
  std::snprintf(head, sizeof head, "#%x\t", id);
  return head + name + "\n";
}

std::string event_line(std::uint32_t time, std::uint32_t user, std::uint32_t domain,
                       std::uint32_t object, std::uint32_t peer, int code,
                       const std::string& text) {
  char head[96];
  std::snprintf(head, sizeof head, "%x\t%x\t%x\t%x\t%x\t%d\t", time, user, domain, object, peer,
                code);
  return head + text + "\n";
}

std::string base128(std::uint64_t value, bool empty_for_zero) {
  std::string bytes;
  if (value == 0 && empty_for_zero) return bytes;
  // Seven bits go into each byte, lowest group first, with the high bit set: 300 (0x12c) gives
  // 0xac, then 0x82. The loop body runs before the test, so 0 gives the single byte 0x80 when it
  // may not be empty.
  do {
    bytes += static_cast<char>(0x80 | (value & 0x7f));
    value >>= 7;
  } while (value != 0);
  return bytes;
}

std::string session_record(std::uint8_t kind, std::initializer_list<std::uint64_t> fields) {
  std::string line(1, static_cast<char>(kind));
  bool first = true;
  for (const std::uint64_t f : fields) {
    if (!first) line += '\t';
    line += base128(f);
    first = false;
  }
  return line + "\n";
}

}  // namespace audit::test
