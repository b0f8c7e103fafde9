#include "log/day_reader.h"

namespace audit::log {
ReaderHooks reader_hooks;
bool reading_extra = false;
int read_day_file(int, int, int, int, std::uint32_t) { return 0; }  // TODO: stub
}  // namespace audit::log
