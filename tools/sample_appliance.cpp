// tools/sample_appliance.cpp: writes a realistic, reproducible appliance
// tree (catalogues, day files, the current-day link) for the demo, the
// end-to-end tests and the benchmarks.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sample_appliance_log.h"

namespace {

using audit::tools::GeneratorOptions;

constexpr const char* usage =
    "usage: sample_appliance [options]\n"
    "  --root DIR        tree to write (default .)\n"
    "  --days N          day files, the newest being the current day (default 10)\n"
    "  --events N        event lines a day (default 2000)\n"
    "  --sessions N      remote sessions started a day (default 50)\n"
    "  --seed S          the same seed gives the same tree (default 1)\n"
    "  --end YYYY-MM-DD  the current day (default 2024-03-03)\n"
    "  --codes N         at least N stored codes in the catalogue (default: built-in only)\n"
    "  --users N         named users (default 40)\n"
    "  --devices N       agent devices (default 60)\n"
    "  --plain-all       also write the older days uncompressed beside their .gz\n";

// Accepts a decimal number only if it fills the whole text and lies within low and high, both
// included; "12x" and an empty text fail. value stays as it was on failure.
bool read_number(const char* text, long long low, long long high, long long& value) {
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so an old error would otherwise look
  // like a new one.
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  value = v;
  return true;
}

bool read_date(const char* text, GeneratorOptions& o) {
  int y = 0, m = 0, d = 0;
  char rest = 0;
  // The %c catches anything behind the day: "2024-03-03x" converts four items instead of three and
  // is refused.
  if (std::sscanf(text, "%4d-%2d-%2d%c", &y, &m, &d, &rest) != 3) return false;
  // Times are unsigned 32-bit seconds in the log.
  if (y < 1971 || y > 2105 || m < 1 || m > 12 || d < 1) return false;
  int cy, cm, cd;
  // Converting to a day number and back moves a day that does not exist: 2023-02-29 returns as
  // 2023-03-01 and so differs from the input.
  audit::tools::civil_from_days(audit::tools::days_from_civil(y, m, d), cy, cm, cd);
  if (cy != y || cm != m || cd != d) return false;  // 2023-02-29 and the like
  // The options change only once every check has passed.
  o.end_year = y;
  o.end_month = m;
  o.end_day = d;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  GeneratorOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    // Options without a value must be handled before the check below, which demands a following
    // argument.
    if (arg == "--plain-all") {
      o.plain_all = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "sample_appliance: %s needs a value\n%s", arg.c_str(), usage);
      return 2;
    }
    // Takes the value and steps past it, so the loop does not read it as an option.
    const char* value = argv[++i];
    long long n = 0;
    bool ok = true;
    if (arg == "--root") {
      o.root = value;
      ok = !o.root.empty();
    } else if (arg == "--days") {
      ok = read_number(value, 1, 10000, n);
      // After a failed read n is still 0 and is stored, but the check below the chain ends the
      // program before it is used.
      o.days = static_cast<int>(n);
    } else if (arg == "--events") {
      ok = read_number(value, 0, 100000000, n);
      o.events = static_cast<long>(n);
    } else if (arg == "--sessions") {
      ok = read_number(value, 0, 1000000, n);
      o.sessions = static_cast<long>(n);
    } else if (arg == "--seed") {
      char* end = nullptr;
      errno = 0;
      // Base 0 also takes hex with 0x and octal with a leading 0, so a seed of 010 is 8.
      o.seed = std::strtoull(value, &end, 0);
      ok = errno == 0 && end != value && *end == '\0';
    } else if (arg == "--end") {
      ok = read_date(value, o);
    } else if (arg == "--codes") {
      ok = read_number(value, 0, 2000, n);
      o.codes = static_cast<int>(n);
    } else if (arg == "--users") {
      ok = read_number(value, 1, 100000, n);
      o.users = static_cast<int>(n);
    } else if (arg == "--devices") {
      ok = read_number(value, 1, 100000, n);
      o.devices = static_cast<int>(n);
    } else {
      std::fprintf(stderr, "sample_appliance: unknown option %s\n%s", arg.c_str(), usage);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "sample_appliance: bad value for %s: %s\n", arg.c_str(), value);
      return 2;
    }
  }
  // The oldest day and the sessions begun before it must stay after 1970.
  if (audit::tools::days_from_civil(o.end_year, o.end_month, o.end_day) - o.days < 3) {
    std::fprintf(stderr, "sample_appliance: --days reaches back before 1970\n");
    return 2;
  }

  // The steady clock is not moved by changes of the system time, so the duration cannot turn
  // negative.
  const auto started = std::chrono::steady_clock::now();
  audit::tools::GeneratorTotals totals;
  // Exit code 1 means that writing failed, while 2 is kept for bad arguments.
  if (!audit::tools::generate_tree(o, totals)) return 1;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::printf(
      "sample_appliance: %d days ending %04d-%02d-%02d under %s: %llu lines, %llu bytes of "
      "log, %llu bytes on disk, %.2f s\n",
      o.days, o.end_year, o.end_month, o.end_day, o.root.c_str(),
      static_cast<unsigned long long>(totals.lines),
      static_cast<unsigned long long>(totals.plain_bytes),
      static_cast<unsigned long long>(totals.file_bytes), took.count());
  return 0;
}
