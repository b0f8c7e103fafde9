#include "app/run_setup.h"

#include "base/cores.h"
#include "base/ordered_pipeline.h"
#include "base/run_settings.h"
#include "app/period_scan.h"
#include "events/catalogue.h"
#include "events/event_writer.h"
#include "events/parallel_render.h"
#include "events/sms_report.h"
#include "forward/forwarder.h"
#include "log/day_digest.h"
#include "log/day_reader.h"
#include "log/day_workers.h"
#include "log/field_scan.h"
#include "log/helper_thread.h"
#include "log/prefetch.h"
#include "log/system_log.h"
#include "sessions/session_table.h"
#include "sms/prefix_table.h"
#include "tables/event_counts.h"
#include "tables/key_table.h"
#include "tables/name_table.h"

namespace audit::app {

using base::RunSettings;
using base::reset_run_settings;

namespace {

// The states of the consumers a run may pick; they live as long as the run.
struct Consumers {
  tables::CountSettings counts;
  events::SmsReport sms_report;
};
Consumers consumers;

}  // namespace

void install_reader() {
  log::ReaderSetup& r = log::reader_setup;
  r.code_enabled = events::code_enabled;
  r.count_country = events::count_country;
  r.add_countries = events::add_countries;
  r.apply_session_record = sessions::apply_session_record;
  r.close_open_session = sessions::close_open_session;
  r.recycle_sessions = sessions::recycle_sessions;
  log::event_collector.emit = events::emit_events;
}

tables::EventConsumer event_consumer_for(const RunSettings& s) {
  tables::CountSettings& counts = consumers.counts;
  counts.domains_selected = s.selected_domains != 0;
  counts.home_prefix = s.home_prefix;
  switch (s.report) {
    case base::ReportKind::summary:
      return tables::summary_counter();
    case base::ReportKind::number_counts:
      return tables::number_counter(counts);
    case base::ReportKind::domain_counts:
      return tables::domain_counter(counts);
    case base::ReportKind::sms_report: {
      events::SmsReport& report = consumers.sms_report;
      report.keep_lines = (s.report_flags & 1) != 0;
      // A pattern has counted each message's country while it was matched.
      report.count_countries = (s.report_flags & 2) != 0 && s.sms_pattern.empty();
      return events::sms_report_consumer(report);
    }
    case base::ReportKind::activity:  // its days are session records: no event reaches it
    case base::ReportKind::event_list:
      break;
  }
  return log::list_collector();
}

namespace {

// A day's digest holds what the reports without a row limit read of it:
// the activity reports' session records; the SMS counts' events and an SMS
// report's country counts (their consumers read the text's first field at
// most; a pattern or the report's event lines need the whole text); and
// the count per domain of the request without a selection. Every other
// request, and a mobile page, reads the files.
log::DigestSection digest_section_for(const RunSettings& s) {
  if (s.mobile != 0 || s.row_limit != 0 || s.forwarding || !s.sms_pattern.empty())
    return log::DigestSection::none;
  switch (s.report) {
    case base::ReportKind::activity:
      return log::DigestSection::sessions;
    case base::ReportKind::domain_counts:
      if (s.selected_domains == 0 && s.selected_objects == 0) return log::DigestSection::domain_table;
      return log::DigestSection::events;
    case base::ReportKind::number_counts:
      return log::DigestSection::events;
    case base::ReportKind::sms_report:
      return (s.report_flags & 1) == 0 ? log::DigestSection::events : log::DigestSection::none;
    case base::ReportKind::summary:
    case base::ReportKind::event_list:
      break;
  }
  return log::DigestSection::none;
}

}  // namespace

void install_report(const RunSettings& s) {
  install_reader();
  log::ReaderSetup& r = log::reader_setup;
  r.selection = {s.selected_domains != 0, s.selected_objects != 0};
  // Only the command line marks entries: the walk tests the marks as they
  // are now, on the reader and on the workers alike.
  if (r.selection.domains || r.selection.objects) (void)log::take_marks();
  r.code_first = !events::every_code_enabled();
  r.session_records = s.report == base::ReportKind::activity;
  r.events = event_consumer_for(s);
  log::set_digest_section(digest_section_for(s));
}

void reset_run() {
  reset_run_settings();
  log::init_char_classes();
  log::FieldSeparator = ';';
  log::reset_reader();
  log::set_digest_section(log::DigestSection::none);
  log::stop_day_workers();
  log::set_day_workers(-1);
  log::day_allocations_left = -1;
  log::stop_prefetch();
  log::set_prefetch_workers(-1);
  log::chunk_buffers_left = -1;
  log::plan_allocations_left = -1;
  log::helper_threads_left = -1;
  // Helpers of every layer back on (this also stops the memory helper).
  base::set_serial(false);
  base::pipeline_items_left = -1;
  events::render_allocations_left = -1;
  log::system_log_sink = log::real_system_log;
  tables::reset_names();
  tables::clear_key_table();
  events::clear_catalogue();
  events::set_render_threads(0);
  sessions::clear_sessions();
  sms::set_home_prefix(nullptr);
  consumers.counts.domains_selected = false;
  consumers.counts.home_prefix.clear();
  consumers.sms_report = events::SmsReport{};
  reset_period_scan();
  forward::reset_forwarder();
}

}  // namespace audit::app
