#include "events/sms_report.h"

#include <string_view>

#include "log/field_scan.h"

namespace audit::events {

namespace {

bool take(void* state, tables::ParsedEvent& e, tables::ReportSink& sink) {
  const auto& report = *static_cast<const SmsReport*>(state);
  if (report.keep_lines && !sink.keep(e)) return false;
  if (report.count_countries) {
    // The number is the first parameter; a text that does not begin with a
    // digit or "+" names no country.
    std::string_view number;
    char* cursor = e.text;
    if (log::next_field(number, cursor) > 0 &&
        log::is_digit_or_plus(static_cast<unsigned char>(number.front())))
      sink.count_country(e.catalogue_code, number.data());
  }
  return true;
}

void end_of_file(void*, bool print, std::int32_t& rows_printed) {
  const tables::EventConsumer list = log::list_collector();
  list.end_of_file(list.state, print, rows_printed);
}

}  // namespace

tables::EventConsumer sms_report_consumer(SmsReport& report) {
  // What it keeps it copies into the run's list: no ranges of a plain day.
  tables::EventConsumer consumer{take, nullptr, end_of_file, &report};
  consumer.in_ranges = false;
  return consumer;
}

}  // namespace audit::events
