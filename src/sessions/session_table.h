// src/sessions/session_table.h: sessions and their per-user and per-agent
// aggregates, built from the session records the reader passes.
#pragma once

#include <array>
#include <cstddef>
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
  // Records that still carry a session id, a chain. They are the newest of
  // their chain (a sweep clears every id, and new records go to the head),
  // so a sweep walks a chain only as far as the last of them.
  std::array<std::uint32_t, 16384> with_session_id{};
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
// Every record of the table in its order (chain 0 to 16383, each newest
// first). A chain's next record is a cache miss of its own, records of one
// chain lying far apart: the chains are walked sixteen at a time, in step, so
// that their misses wait together, and their records then taken in order.
// `take` may add records (at chain heads, session id 0, which sweeps and
// collections pass over) but never unlinks one; a record added during the
// walk may or may not be visited.
template <typename Take>
void for_each_in_table_order(Take take) {
  constexpr std::size_t in_step = 16;
  constexpr std::size_t room = 2048;
  SessionRecord* found[room];
  std::uint8_t found_chain[room];
  SessionRecord* ordered[room];
  const auto& chains = session_table.chains;
  for (std::size_t group = 0; group < chains.size(); group += in_step) {
    SessionRecord* cursor[in_step];
    std::size_t per_chain[in_step] = {};
    std::size_t live = 0;
    for (std::size_t i = 0; i < in_step; ++i) {
      cursor[i] = chains[group + i];
      if (cursor[i] != nullptr) ++live;
    }
    std::size_t kept = 0;
    while (live > 0 && kept + in_step <= room) {
      for (std::size_t i = 0; i < in_step; ++i) {
        SessionRecord* row = cursor[i];
        if (row == nullptr) continue;
        found[kept] = row;
        found_chain[kept++] = static_cast<std::uint8_t>(i);
        ++per_chain[i];
        cursor[i] = row->link;
        if (cursor[i] == nullptr) --live;
      }
    }
    std::size_t start[in_step];
    for (std::size_t i = 0, at = 0; i < in_step; at += per_chain[i++]) start[i] = at;
    for (std::size_t k = 0; k < kept; ++k) ordered[start[found_chain[k]]++] = found[k];
    // Each chain's records as walked, then what is left of it when the group
    // outgrew its room.
    for (std::size_t i = 0, at = 0; i < in_step; ++i) {
      for (std::size_t n = 0; n < per_chain[i]; ++n) take(*ordered[at++]);
      for (SessionRecord* row = cursor[i]; row != nullptr; row = row->link) take(*row);
    }
  }
}

// Closes every open session and clears every session id.
void sweep_sessions();
// Moves the closed session records to the free list; aggregate rows stay.
void recycle_sessions();
// Records linked in the table (sessions and aggregate rows).
[[nodiscard]] std::uint32_t record_count();

// Frees every record and clears the totals (tests only).
void clear_sessions();

// Tests only: puts into the indexes (by session id, the user and agent
// rows) that succeed before the next one fails as a growth that cannot be
// had does, after which the chains answer; negative: no limit.
extern long index_puts_left;

}  // namespace audit::sessions
