#include "sessions/session_report.h"

namespace audit::sessions {
void print_activity_report() {}
bool collect_sessions(SessionOrder, int, std::vector<SessionRecord*>&) { return false; }
void print_session_row(SessionRecord&, int) {}
void print_session_header(int) {}
std::string format_amount(std::uint64_t, int) { return {}; }  // TODO: stub
}  // namespace audit::sessions
