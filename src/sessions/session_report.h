// src/sessions/session_report.h: the activity report: user, agent and
// session sections as HTML rows or tab-separated lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sessions/session_table.h"

namespace audit::sessions {

enum class SessionOrder { table, by_appliance, by_user_name, by_appliance_and_agent_name };

// References to table records; rows[count] is the null end mark.
struct SessionList {
  std::unique_ptr<SessionRecord*[]> rows;
  std::size_t count = 0;
};

// The sections that report_flags asks for (users 0x02, agents 0x04, sessions
// 0x01), each followed by "\n"; HTML rows, or tab-separated lines with
// activity_report, each counted in `rows_printed`. Closing markup and footer
// are the caller's.
void print_activity_report(std::int32_t& rows_printed);

// Records of `kind` (0 sessions, 1 user aggregates, 2 agent aggregates),
// sorted (table: as the table holds them); false (and `list` untouched) when
// memory is short.
[[nodiscard]] bool collect_sessions(SessionOrder order, int kind, SessionList& list);

// One row in mode 0 (session), 1 (user) or 2 (agent), or the totals_record
// in that mode's layout, counted in `rows_printed`; a row with an agent is
// added to totals_record.
void print_session_row(SessionRecord& row, int mode, std::int32_t& rows_printed);
// The HTML table head of `mode`; nothing with activity_report.
void print_session_header(int mode);

// "%u %s" of the value scaled to its unit (set 0 bytes, 1 rates).
[[nodiscard]] std::string format_amount(std::uint64_t value, int unit_set);
// format_amount into `text`; returns its length.
std::size_t amount_text(std::uint64_t value, int unit_set, char (&text)[32]);

}  // namespace audit::sessions
