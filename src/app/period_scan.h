// src/app/period_scan.h: walks the day files of the reporting period and
// closes the output with the final exit status.
#pragma once

#include <ctime>

namespace audit::app {

// Returns the exit status of the run.
int scan_period();

// The clock of the -p footer; tests may replace it.
extern std::time_t (*now)();

}  // namespace audit::app
