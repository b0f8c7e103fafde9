// src/base/run_settings.h: the one settings record of a run, filled by the
// command line and read by every subsystem; also the program's exit statuses.
// Once the request is parsed it is only read (the period walk keeps its own
// progress, rows printed included, starting from these values:
// log::WalkProgress).
#pragma once

#include <cstdint>
#include <string>

namespace audit::base {

enum class ExitStatus : int {
  ok = 0,            // a row was printed, a dump or LIST finished, an SMS report
  nothing = 1,       // unusable request, no row printed, unreadable .current
  more = 5,          // mobile output cut by its row limit, "Load more" written
  no_catalogue = 8,  // none of the catalogue candidates could be opened
};

// The report a request asks for, decoded once by the command line from the
// pieces of its selector ("sum;", "sms", "rep", "act"): the walk, the
// consumer and the closing tables follow it rather than the pieces.
enum class ReportKind : std::uint8_t {
  event_list,     // the events as rows (a page of them with -M)
  summary,        // "sum;": counts per {domain, object, peer, user, code}
  number_counts,  // "sms": counts per phone number
  domain_counts,  // "sum;sms": SMS counts per domain
  sms_report,     // "sms" then "rep": the messages' lines, countries or both
  activity,       // "act": session records, not event lines
};

struct RunSettings {
  std::uint32_t mobile = 0;             // each -M adds one; used as a flag
  bool print_period = false;            // -p
  const char* extra_file = nullptr;     // -S<path>
  const char* language = "en";          // -l <lang>
  bool forwarding = false;              // REMOTE, once start-up succeeded
  std::int32_t days_to_scan = 0;
  std::int32_t months_to_scan = 0;      // 0 = no month limit
  bool year_to_date = false;
  std::int32_t time_offset = 0;         // seconds added to every shown time
  bool summary_mode = false;            // "sum;"
  bool sms_count_mode = false;          // "sms"
  bool sms_report_mode = false;         // "sms" then "rep"
  std::string sms_pattern;              // tab + pattern text; empty = absent
  std::uint32_t report_flags = 0;
  std::uint32_t activity_mode = 0;      // 0 = event lines, 0x80 = session records
  bool activity_report = false;         // "act" then "rep"
  std::uint32_t activity_filter = 0;    // 0 = no session filter
  std::string home_prefix = "+45";      // its length is home_prefix.size()
  bool device_name_cleanup = true;
  bool name_cleanup = true;             // off for the forwarder
  const char* domain_filter = nullptr;  // request text, unchanged; nullptr = absent
  std::uint32_t first_domain = 0;
  std::int32_t selected_domains = 0;
  std::int32_t selected_objects = 0;
  std::int32_t skip_days = 0;           // -M skip position: days, then lines
  std::int32_t skip_lines = 0;
  std::int32_t link_day = 0;            // where the "Load more" position starts
  std::int32_t link_line = 0;
  const char* back_link = nullptr;      // -M back argument, unchanged
  std::int32_t row_limit = 0;           // events accepted; 0 = no limit
  std::int32_t highest_code = 0;        // highest code named by the catalogue
  ReportKind report = ReportKind::event_list;  // decoded from the selector
  bool monthly = false;  // a "rep" report: made on the 1st, it covers the previous month
};

extern RunSettings run_settings;

// Back to the state at program start (tests run many requests in one process).
void reset_run_settings();

}  // namespace audit::base
