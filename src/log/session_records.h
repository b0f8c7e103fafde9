// src/log/session_records.h: the session records of an activity walk
// (kind byte 0x80..0x85, then base-128 fields): decoded, and what a record
// that passed the selection does. Shared by the reader and the day workers.
#pragma once

#include <array>
#include <cstdint>

#include "log/session_format.h"
#include "tables/key_table.h"

namespace audit::log::detail {

// A session record's fields, decoded as its kind has them; false for a
// record that is passed over before any table is looked at (no time, an
// unknown kind, a RUNNING record outside the first file, fields cut short).
// `extra`: the record comes from the -S extra file.
[[nodiscard]] bool parse_session_record(char* line, bool first_file, bool extra, SessionFields& f,
                                        FieldState& session_id_state);

// START and RUNNING records of a request that selects are tested on these
// ids' entries, made in this order: user, user domain, agent, agent domain,
// appliance, appliance domain (the domains are the domain role).
[[nodiscard]] bool takes_selection(const SessionFields& f, const tables::Selection& selection);
[[nodiscard]] std::array<std::uint32_t, 6> selection_ids(const SessionFields& f);

// What a decoded record that passed the selection does: nothing, close the
// open session of its id (a RUNNING record without start time or bytes), or
// go to the session table.
enum class SessionStep : std::uint8_t { none, close, apply };
[[nodiscard]] SessionStep session_step(const SessionFields& f, FieldState session_id_state);

// The step, on the session table through the reader's setup.
void take_session_step(const SessionFields& f, SessionStep step);

}  // namespace audit::log::detail
