// src/app/period_scan.h: walks the day files of the reporting period and
// closes the output with the final exit status; called by the program entry.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "base/run_settings.h"
#include "log/day_reader.h"

namespace audit::app {

// Reads the current day from db/audit/.current, walks the period through the
// day reader, prints the closing tables and markup. Returns the exit status.
[[nodiscard]] base::ExitStatus scan_period();

// The clock of the -p footer; tests may replace it.
extern std::time_t (*now)();

// The day reader the walk calls: log::read_day_file unless a test puts a
// recorder here. `read` has the arguments and result of log::read_day_file
// (the progress is the walk's own); `reads_ahead`: it takes the days the
// helpers read ahead, so the walk plans them (a recorder reads nothing).
struct DayReader {
  int (*read)(int year, int month, int day, int compressed, std::uint32_t generation,
              log::WalkProgress& progress) = nullptr;
  bool reads_ahead = false;
};
extern DayReader day_reader;

// The clock and the day reader back to the real ones.
void reset_period_scan();

// Days of `month` (1..12) with February always 29; 0 outside 1..12.
[[nodiscard]] int days_in_month(int month);

// `text` with every byte that could change the meaning of a query value
// written as "%XX" (upper-case hex); the appliance's own values (letters,
// digits and @;_-.*/:,) come out unchanged.
[[nodiscard]] std::string encode_link_value(const char* text);

}  // namespace audit::app
