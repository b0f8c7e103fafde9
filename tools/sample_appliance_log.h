// tools/sample_appliance_log.h: writes a whole sample appliance tree: the
// catalogues, one day file per day (older days compressed) and the link to
// the current day. Called by the generator's main.
#pragma once

#include <cstdint>
#include <string>

namespace audit::tools {

struct GeneratorOptions {
  std::string root = ".";
  int days = 10;
  long events = 2000;   // event lines a day
  long sessions = 50;   // sessions started a day
  std::uint64_t seed = 1;
  int end_year = 2024;  // the current day, named by db/audit/.current
  int end_month = 3;
  int end_day = 3;
  int codes = 0;        // stored catalogue codes wanted (at least the built-in ones)
  int users = 40;
  int devices = 60;
  bool plain_all = false;  // older days also as plain files beside the .gz
};

struct GeneratorTotals {
  std::uint64_t plain_bytes = 0;  // log text written, before compression
  std::uint64_t file_bytes = 0;   // bytes on disk
  std::uint64_t lines = 0;
};

// Writes the tree under options.root. False, with a message on standard
// error, when a file cannot be written.
[[nodiscard]] bool generate_tree(const GeneratorOptions& options, GeneratorTotals& totals);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(int year, int month, int day);
void civil_from_days(std::int64_t days, int& year, int& month, int& day);

}  // namespace audit::tools
