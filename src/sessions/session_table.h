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

// A cleared record at the head of its chain (taken from the free list when it
// has one); null when memory is short. Types above 7 are stored as 7.
SessionRecord* new_session(std::uint32_t user_id, std::uint32_t user_domain_id,
                           std::uint32_t agent_id, std::uint32_t agent_domain_id,
                           std::uint32_t appliance_id, std::uint32_t appliance_domain_id,
                           std::uint32_t session_id, std::uint32_t session_type);
// The newest session record (closed or not) carrying `session_id`, or null;
// aggregate rows never match.
[[nodiscard]] SessionRecord* find_session(std::uint32_t session_id);
// Folds the session into the user and agent rows that report_flags asks for
// (0x02, 0x04), making them on first use, and marks it closed.
void close_session(SessionRecord& record);
// Carries out one decoded record that passed the reader's checks.
void apply_session_record(const log::SessionFields& fields);
// Closes the open session of `session_id`, if any (a RUNNING record cut short).
void close_open_session(std::uint32_t session_id);
// Closes every open session and clears every session id.
void sweep_sessions();
// Moves the closed session records to the free list; aggregate rows stay.
void recycle_sessions();
// Records linked in the table (sessions and aggregate rows).
[[nodiscard]] std::uint32_t record_count();

// Frees every record and clears the totals (tests only).
void clear_sessions();

}  // namespace audit::sessions
