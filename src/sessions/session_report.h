// src/sessions/session_report.h: the activity report: user, agent and
// session sections as HTML rows or tab-separated lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sessions/session_table.h"

namespace audit::sessions {

enum class SessionOrder { by_appliance, by_user_name, by_appliance_and_agent_name };

void print_activity_report();

// Records of `kind` (0 sessions, 1 user aggregates, 2 agent aggregates),
// sorted; false when memory is short.
[[nodiscard]] bool collect_sessions(SessionOrder order, int kind,
                                    std::vector<SessionRecord*>& list);

void print_session_row(SessionRecord& row, int mode);
void print_session_header(int mode);

// "%u %s" of the value scaled to its unit (set 0 bytes, 1 rates).
[[nodiscard]] std::string format_amount(std::uint64_t value, int unit_set);

}  // namespace audit::sessions
