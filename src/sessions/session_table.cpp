#include "sessions/session_table.h"

namespace audit::sessions {
SessionTable session_table;
TotalsRecord totals_record;
SessionRecord* new_session(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) { return nullptr; }
SessionRecord* find_session(std::uint32_t) { return nullptr; }
void close_session(SessionRecord&) {}
void apply_session_record(const log::SessionFields&) {}
void close_open_session(std::uint32_t) {}
void sweep_sessions() {}
void recycle_sessions() {}
void clear_sessions() {}  // TODO: stub
}  // namespace audit::sessions
