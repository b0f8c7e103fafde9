#include "app/period_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/count_tables.h"
#include "base/run_settings.h"
#include "events/html.h"
#include "log/day_reader.h"
#include "log/day_workers.h"
#include "log/field_scan.h"
#include "log/prefetch.h"
#include "sessions/session_report.h"
#include "sessions/session_table.h"

namespace audit::app {

using base::ExitStatus;
using base::RunSettings;
using base::run_settings;

namespace {

std::time_t system_now() { return std::time(nullptr); }

constexpr int month_lengths[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Generation of every file of the forward walk: one walk, one generation,
// so the last name line read wins.
constexpr std::uint32_t forward_generation = 999999999;

struct Day {
  int year = 0;
  int month = 0;
  int day = 0;
  bool operator==(const Day&) const = default;
};

// The day that db/audit/.current names; false when the link is unusable or
// names a date the walk could never reach going forward.
bool read_current_day(Day& current) {
  char target[81];
  const ssize_t length = ::readlink("db/audit/.current", target, 80);
  if (length <= 0) return false;
  target[length] = '\0';
  log::FieldSeparator = '/';
  char* cursor = target;
  std::int32_t year = 0, month = 0, day = 0;
  if (!log::read_decimal_field(year, cursor) || !log::read_decimal_field(month, cursor) ||
      !log::read_decimal_field(day, cursor))
    return false;
  if (month < 1 || month > 12 || day < 1 || day > month_lengths[month]) return false;
  current = {year, month, day};
  return true;
}

bool month_directory_exists(int year, int month) {
  char path[64];
  std::snprintf(path, sizeof path, "db/audit/%04d/%02d", year, month);
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void step_forward(Day& d) {
  if (++d.day > month_lengths[d.month]) {
    d.day = 1;
    if (++d.month > 12) {
      d.month = 1;
      ++d.year;
    }
  }
}

void format_day(char (&text)[32], const Day& d, const char* clock) {
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %s", d.year, d.month, d.day, clock);
}

// The period as a walk counts it down: the request's, or the previous
// month's for a monthly report made on the 1st.
struct Period {
  std::int32_t days_to_scan = 0;
  std::int32_t skip_days = 0;
  std::int32_t months_to_scan = 0;  // 0 = no month limit
};

// Steps back from the current day, newest first, calling visit(day,
// compressed, generation) for every day the walk takes (activity walks take
// days without reading them: generation 0); visit returns false to end the
// walk. `period` is counted down.
template <typename Visit>
void step_back(const Day& current, Period& period, Visit visit) {
  const RunSettings& s = run_settings;
  const bool activity = s.report == base::ReportKind::activity;
  Day pos = current;
  int compressed = 0;
  while (period.days_to_scan > 0) {
    if (activity) {
      --period.days_to_scan;
      if (!visit(pos, compressed, 0u)) break;
    } else if (period.skip_days > 0) {
      --period.skip_days;
    } else {
      const auto generation = static_cast<std::uint32_t>(period.days_to_scan);
      --period.days_to_scan;
      if (!visit(pos, compressed, generation)) break;
    }
    --pos.day;
    compressed = 1;
    if (pos.day > 0) continue;
    if (--period.months_to_scan == 0) break;
    if (--pos.month == 0) {
      if (s.year_to_date) break;
      pos.month = 12;
      --pos.year;
    }
    if (!month_directory_exists(pos.year, pos.month)) break;
    pos.day = month_lengths[pos.month];
  }
}

// Walks back from the current day, newest file first. For activity requests
// nothing is read: the walk only finds `oldest`, the first day of the
// forward walk. Returns false when it stepped over no day.
bool scan_backward(const Day& current, Period period, log::WalkProgress& progress, Day& oldest) {
  const bool activity = run_settings.report == base::ReportKind::activity;
  bool stepped_any = false;
  step_back(current, period, [&](const Day& pos, int compressed, std::uint32_t generation) {
    if (activity) {
      oldest = pos;
      stepped_any = true;
    } else if (day_reader.read(pos.year, pos.month, pos.day, compressed, generation, progress) != 0) {
      return false;  // the link values must keep naming the day that was cut
    }
    ++progress.link_day;
    progress.link_line = 0;
    return true;
  });
  return stepped_any;
}

using PlanDay = void (*)(const char* path);

// The day's compressed file, or its plain one, to `plan`.
void plan_day_file(const Day& d, PlanDay plan, bool compressed = true) {
  char path[48];
  std::snprintf(path, sizeof path, "db/audit/%04d/%02d/%02d%s", d.year, d.month, d.day,
                compressed ? ".gz" : "");
  plan(path);
}

// Plans the compressed files the walks will read, in their order, should no
// read end the walk early, with `plan`: the prefetch workers inflate them
// ahead of the reader, or the day workers read them whole. A plan cut short
// by a lack of memory reads the same.
void plan_reads(const Day& current, Period period, PlanDay plan, PlanDay plain = nullptr,
                bool previous_month = false) {
  const bool activity = run_settings.report == base::ReportKind::activity;
  Day oldest;
  bool stepped_any = false;
  step_back(current, period, [&](const Day& pos, int compressed, std::uint32_t) {
    if (activity) {
      oldest = pos;
      stepped_any = true;
    } else if (compressed != 0) {
      plan_day_file(pos, plan);
    } else if (plain != nullptr) {
      plan_day_file(pos, plain, false);
    }
    return true;
  });
  if (activity && stepped_any) {
    for (Day pos = oldest; !(pos == current); step_forward(pos)) plan_day_file(pos, plan);
    if (plain != nullptr && !previous_month) plan_day_file(current, plain, false);
  }
}

// Reads the activity period oldest day first; fills the footer's bounds.
void walk_forward(Day pos, const Day& current, bool previous_month, log::WalkProgress& progress,
                  char (&period_start)[32], char (&period_end)[32]) {
  for (;;) {
    if (period_start[0] == '\0') format_day(period_start, pos, "00:00:00");
    if (pos == current) {
      if (previous_month) return;
      (void)day_reader.read(pos.year, pos.month, pos.day, 0, forward_generation, progress);
      progress.first_file = false;
      period_end[0] = '\0';  // the footer shows the time of the request
      return;
    }
    format_day(period_end, pos, "23:59:59");
    const int result = day_reader.read(pos.year, pos.month, pos.day, 1, forward_generation, progress);
    progress.first_file = false;
    if (result != 0) return;
    step_forward(pos);
  }
}

void write_more_link(const log::WalkProgress& progress) {
  const RunSettings& s = run_settings;
  events::OutputBuffer& o = events::out_buffer();
  o.put("<li><a href=\"auditview.cgi?obj=");
  events::write_escaped(encode_link_value(s.domain_filter).c_str());
  o.put_format("&skip=%d;%d&back=", progress.link_day, progress.link_line);
  events::write_escaped(encode_link_value(s.back_link).c_str());
  o.put("\" data-role=button data-transition=\"none\">Load more....</a></li>");
}

void write_footer(char (&period_start)[32], char (&period_end)[32]) {
  if (period_end[0] == '\0') {
    const std::time_t t = now != nullptr ? now() : std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    if (std::strftime(period_end, sizeof period_end, "%F %T", &tm) == 0) period_end[0] = '\0';
  }
  if (period_start[0] == '\0') std::memcpy(period_start, period_end, sizeof period_start);
  events::out_buffer().put_format("%s - %s UTC\n", period_start, period_end);
}

}  // namespace

std::time_t (*now)() = system_now;
DayReader day_reader{log::read_day_file, true};

void reset_period_scan() {
  now = system_now;
  day_reader = {log::read_day_file, true};
}

int days_in_month(int month) { return month >= 1 && month <= 12 ? month_lengths[month] : 0; }

std::string encode_link_value(const char* text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  if (text == nullptr) return encoded;
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    const bool structural = std::strchr("&#%+=?\"'<> ", c) != nullptr;
    if (structural || c < 0x20 || c >= 0x7F) {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 0xF];
    } else {
      encoded += static_cast<char>(c);
    }
  }
  return encoded;
}

ExitStatus scan_period() {
  const RunSettings& s = run_settings;
  Day current;
  if (!read_current_day(current)) return ExitStatus::nothing;

  // A monthly report made on the 1st covers the whole previous month and
  // leaves the day just begun for next month's report.
  const bool previous_month = s.monthly && current.day == 1;
  Period period{s.days_to_scan, s.skip_days, s.months_to_scan};
  if (previous_month) period = {32, 1, 2};
  log::WalkProgress progress = log::walk_start(s);
  log::FieldSeparator = '\t';
  const bool activity = s.report == base::ReportKind::activity;

  char period_start[32] = "";
  char period_end[32] = "";
  // Workers only serve the real reader; a test's recorder reads nothing. A
  // report has its compressed days read whole ahead of the walk; a mobile
  // page (which ends inside a day) has them inflated ahead.
  if (day_reader.reads_ahead) {
    bool whole_days = false;
    if (s.mobile == 0 && log::day_workers() > 0) {
      // The plain day in ranges where the consumer allows it: an event list
      // keeps the ranges' records themselves, the SMS report would copy
      // them, holding the day twice.
      const bool ranges = log::reader_setup.events.in_ranges;
      plan_reads(current, period, log::plan_whole_day, ranges ? log::plan_plain_day : nullptr,
                 previous_month);
      whole_days = log::start_day_workers(log::reader_setup.events);
    }
    if (!whole_days) {
      plan_reads(current, period, log::plan_day_file);
      log::start_prefetch();
    }
  }
  Day oldest;
  const bool stepped_any = scan_backward(current, period, progress, oldest);
  if (activity && stepped_any)
    walk_forward(oldest, current, previous_month, progress, period_start, period_end);
  log::stop_prefetch();
  log::stop_day_workers();

  switch (s.report) {
    case base::ReportKind::activity:
      sessions::sweep_sessions();
      sessions::print_activity_report(progress.rows_printed);
      break;
    case base::ReportKind::domain_counts:
      print_domain_sms_table(progress.rows_printed);
      break;
    case base::ReportKind::number_counts:
      print_number_sms_table(progress.rows_printed);
      break;
    case base::ReportKind::summary:
      print_summary_table(progress.rows_printed);
      break;
    case base::ReportKind::sms_report:
      print_sms_country_tsv();
      return ExitStatus::ok;
    case base::ReportKind::event_list:
      break;
  }

  if (activity && s.activity_report) {
    progress.rows_printed = 1;
  } else if (s.mobile != 0 && progress.more_rows) {
    write_more_link(progress);
    return ExitStatus::more;
  } else if (progress.rows_printed != 0) {
    events::write_text("</tbody>\n");
  }

  if (s.print_period) write_footer(period_start, period_end);
  return progress.rows_printed == 0 ? ExitStatus::nothing : ExitStatus::ok;
}

}  // namespace audit::app
