// src/events/sms_report.h: the consumer of the SMS report ("sms" then
// "rep"): the messages kept for their lines, their destination countries
// counted into the catalogue's SMS counts, or both, as its flags say. The
// lines go to the run's event list (log::event_collector).
#pragma once

#include "log/day_reader.h"
#include "tables/parsed_event.h"

namespace audit::events {

struct SmsReport {
  bool keep_lines = false;       // flag bit 0: each message gets a line
  bool count_countries = false;  // flag bit 1, when no pattern has counted them already
};

[[nodiscard]] tables::EventConsumer sms_report_consumer(SmsReport& report);

}  // namespace audit::events
