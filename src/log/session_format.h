// src/log/session_format.h: the binary session records of the day files:
// base-128 fields and the decoded record; shared by the reader and the dump.
#pragma once

#include <cstdint>

namespace audit::log {

enum class RecordKind : std::uint8_t {
  END_ALL = 0x80,
  RUNNING = 0x81,
  UPDATE = 0x82,
  START = 0x83,
  END_IDLE = 0x84,
  END = 0x85,
};

enum class FieldState : std::uint8_t { missing, empty, present };

// One base-128 number starting at `p`: `value` and the terminator (the first
// byte without the top bit). Bytes beyond `width_bits` add nothing but are
// consumed, so a hostile run of high bytes never overflows.
struct Base128 {
  std::uint64_t value;
  const unsigned char* terminator;
};
[[nodiscard]] Base128 decode_base128(const unsigned char* p, int width_bits);

// A decoded record, as the session table takes it.
struct SessionFields {
  RecordKind kind = RecordKind::END_ALL;
  std::uint32_t time = 0;
  std::uint32_t user_id = 0;
  std::uint32_t user_domain_id = 0;
  std::uint32_t filter_domain = 0;
  std::uint32_t agent_id = 0;
  std::uint32_t agent_domain_id = 0;
  std::uint32_t appliance_id = 0;
  std::uint32_t appliance_domain_id = 0;
  std::uint32_t session_id = 0;
  std::uint32_t start_time = 0;
  std::uint64_t bytes = 0;
  std::uint32_t session_type = 0;
  std::uint32_t idle_seconds = 0;
  FieldState start_time_state = FieldState::missing;
  FieldState bytes_state = FieldState::missing;
  FieldState session_type_state = FieldState::missing;
  FieldState idle_seconds_state = FieldState::missing;
  bool live_marker = false;  // an UPDATE carried the "0" marker
  bool reading_extra = false;  // the record came from the -S extra file
};

}  // namespace audit::log
