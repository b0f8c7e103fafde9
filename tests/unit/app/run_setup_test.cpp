/*
 * Checks how the settings of a run choose the one consumer that takes its parsed events. Each case
 * resets the global state, sets fields of base::run_settings, has decode_report work on them and
 * only then asks event_consumer_for. The first test compares the answer's take function and two
 * flags; the second looks through its state pointer at the SMS report behind it. Both reset the
 * state again at the end, so that their settings do not reach later tests.
 */
#include "app/run_setup.h"

#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>

#include "events/sms_report.h"
#include "log/day_reader.h"
#include "support/appliance_tree.h"
#include "tables/event_counts.h"

namespace audit::app {

using base::RunSettings;

TEST(RunSetup, EachRequestGetsItsOneConsumer) {
  // These two serve only to obtain take pointers to compare with; no event is fed to them.
  tables::CountSettings counts;
  events::SmsReport report;
  using Take = bool (*)(void*, tables::ParsedEvent&, tables::ReportSink&);
  struct Case {
    const char* name;
    void (*request)(RunSettings&);
    Take take;
    bool keeps_records;  // a day read ahead becomes the list's
    bool in_ranges;      // a large plain day may be read in ranges
  };
  const Case cases[] = {
      {"event list", [](RunSettings&) {}, log::list_collector().take, true, true},
      {"sum;", [](RunSettings& s) { s.summary_mode = true; }, tables::summary_counter().take,
       false, true},
      {"sms", [](RunSettings& s) { s.sms_count_mode = true; }, tables::number_counter(counts).take,
       false, true},
      {"sum;sms",
       [](RunSettings& s) {
         // Both switches together choose a third consumer, neither the summary's nor the number
         // counter's.
         s.sms_count_mode = true;
         s.summary_mode = true;
       },
       tables::domain_counter(counts).take, false, true},
      {"smsrep", [](RunSettings& s) { s.sms_report_mode = true; },
       events::sms_report_consumer(report).take, false, false},
      {"activity", [](RunSettings& s) { s.activity_mode = 0x80; }, log::list_collector().take,
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_global_state();
    c.request(base::run_settings);
    decode_report(base::run_settings);
    const tables::EventConsumer chosen = event_consumer_for(base::run_settings);
    EXPECT_EQ(chosen.take, c.take);
    EXPECT_EQ(chosen.keeps_records, c.keeps_records);
    EXPECT_EQ(chosen.in_ranges, c.in_ranges);
  }
  test::reset_global_state();
}

TEST(RunSetup, SmsReportCountsCountriesOnlyWhereNoPatternDid) {
  struct Case {
    std::uint32_t flags;
    const char* pattern;
    bool keep_lines, count_countries;
  };
  // Bit 1 keeps lines and bit 2 counts countries, but a pattern such as "\tok" turns the counting
  // off: flags 3 with it still keep lines and count nothing.
  const Case cases[] = {
      {0, "", false, false}, {1, "", true, false},     {2, "", false, true},
      {3, "", true, true},   {3, "\tok", true, false}, {2, "\tok", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + c.pattern);
    test::reset_global_state();
    RunSettings& s = base::run_settings;
    s.sms_report_mode = true;
    s.report_flags = c.flags;
    s.sms_pattern = c.pattern;
    decode_report(s);
    const tables::EventConsumer consumer = event_consumer_for(s);
    // The state pointer is untyped; the cast holds because sms_report_mode is set above.
    const auto& chosen = *static_cast<const events::SmsReport*>(consumer.state);
    EXPECT_EQ(chosen.keep_lines, c.keep_lines);
    EXPECT_EQ(chosen.count_countries, c.count_countries);
  }
  test::reset_global_state();
}

}  // namespace audit::app
