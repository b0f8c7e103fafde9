#include "log/dump.h"

namespace audit::log {
void dump_log(const char*) {}  // TODO: stub
}  // namespace audit::log
