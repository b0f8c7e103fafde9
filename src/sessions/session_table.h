// src/sessions/session_table.h: sessions and their per-user and per-agent
// aggregates, built from the session records the reader passes.
#pragma once

#include <array>
#include <cstdint>

#include "log/session_format.h"

namespace audit::sessions {

constexpr std::uint8_t flag_closed = 0x01;
constexpr std::uint8_t flag_live = 0x04;
constexpr std::uint8_t flag_outside_filter = 0x08;
constexpr std::uint32_t aggregate_id = 255;

struct SessionRecord {
  SessionRecord* link = nullptr;
  std::uint32_t session_id = 0;
  std::uint32_t user_id = 0;
  std::uint32_t agent_id = 0;
  std::uint8_t session_type = 0;
  std::uint8_t flags = 0;
  std::uint32_t end_time = 0;    // aggregates: sessions folded in
  std::uint32_t start_time = 0;  // aggregates: summed seconds
  std::uint64_t bytes = 0;
  std::uint32_t user_domain_id = 0;
  std::uint32_t agent_domain_id = 0;
  std::uint32_t appliance_id = 0;
  std::uint32_t appliance_domain_id = 0;
};
using TotalsRecord = SessionRecord;

struct SessionTable {
  std::array<SessionRecord*, 16384> chains{};
  std::uint32_t record_count = 0;
  SessionRecord* free_list = nullptr;
};
extern SessionTable session_table;
extern TotalsRecord totals_record;

SessionRecord* new_session(std::uint32_t user_id, std::uint32_t user_domain_id,
                           std::uint32_t agent_id, std::uint32_t agent_domain_id,
                           std::uint32_t appliance_id, std::uint32_t appliance_domain_id,
                           std::uint32_t session_id, std::uint32_t session_type);
[[nodiscard]] SessionRecord* find_session(std::uint32_t session_id);
void close_session(SessionRecord& record);
void apply_session_record(const log::SessionFields& fields);
// Closes the open session of `session_id`, if any (a RUNNING record cut short).
void close_open_session(std::uint32_t session_id);
void sweep_sessions();
void recycle_sessions();

// Frees every record (tests only).
void clear_sessions();

}  // namespace audit::sessions
