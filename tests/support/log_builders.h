// tests/support/log_builders.h: the lines of a day file, built from values.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace audit::test {

// "#<hex id>\t<name>\n"
std::string name_line(std::uint32_t id, const std::string& name);

// "<time>\t<user>\t<domain>\t<object>\t<peer>\t<code>\t<text>\n", ids in hex.
std::string event_line(std::uint32_t time, std::uint32_t user, std::uint32_t domain,
                       std::uint32_t object, std::uint32_t peer, int code,
                       const std::string& text);

// The base-128 bytes of one value (empty for 0 when `empty_for_zero`).
std::string base128(std::uint64_t value, bool empty_for_zero = true);

// A session record: the kind byte, then the fields separated by tabs, then
// the newline. Fields are base-128; 0 gives no bytes, which reads as an
// empty field before a tab but as a missing one when it is the last field.
std::string session_record(std::uint8_t kind, std::initializer_list<std::uint64_t> fields);

}  // namespace audit::test
