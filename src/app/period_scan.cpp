#include "app/period_scan.h"

namespace audit::app {
std::time_t (*now)() = nullptr;
int scan_period() { return 1; }  // TODO: stub
}  // namespace audit::app
