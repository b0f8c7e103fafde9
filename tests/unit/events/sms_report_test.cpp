/*
 * Plays the reader's part for an SMS report: feeds message texts to its event consumer one at a
 * time, ends the file and looks at what came out. Kept lines pass through the event collector to a
 * recording emit function, while countries are tallied through the catalogue entry into an array
 * of the fixture. These hooks are global, so the fixture resets global state before and after a
 * test.
 */
#include "events/sms_report.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "events/catalogue.h"
#include "log/field_scan.h"
#include "sms/prefix_table.h"
#include "support/appliance_tree.h"
#include "tables/key_table.h"

namespace audit::events {

namespace {

constexpr int sms_code = 30;

std::vector<std::string> printed;

void record_run(log::EventRecord* records, std::size_t count, std::int32_t&) {
  for (std::size_t i = 0; i < count; ++i) printed.push_back(records[i].text);
}

class SmsReportConsumer : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset_global_state();
    log::FieldSeparator = '\t';
    sms::set_home_prefix("+45");
    printed.clear();
    counts_.fill(0);
    entry_.enabled = 1;
    entry_.sms_counts = counts_.data();
    // The slot leads to entry_ and entry_ to counts_, both members of the fixture, so clearing
    // counts_ in place is enough between cases.
    event_catalogue.slots[sms_code] = &entry_;
    // The run's list and the catalogue's counts, as the program installs them.
    log::event_collector.emit = record_run;
    log::reader_setup.count_country = count_country;
  }
  void TearDown() override { test::reset_global_state(); }

  void feed(const tables::EventConsumer& consumer, const std::string& line_text) {
    // This copy is gone when feed returns, so a line printed at the end of the file must have been
    // kept elsewhere by the consumer.
    std::string text = line_text;
    tables::ParsedEvent e;
    e.code = e.catalogue_code = sms_code;
    e.domain = tables::key_entry(0x4000005);
    e.user = tables::key_entry(0x2a);
    e.object = e.peer = tables::key_entry(0);
    e.text = text.data();
    e.text_length = text.size();
    ASSERT_TRUE(consumer.take(consumer.state, e, log::run_sink()));
  }

  std::array<std::uint32_t, country_count> counts_{};
  EventText entry_;
};

}  // namespace

TEST_F(SmsReportConsumer, FlagsChooseLinesCountriesOrBoth) {
  struct Case {
    bool keep_lines, count_countries;
    std::vector<std::string> lines;
    unsigned denmark_count, sweden_count;
  };
  const Case cases[] = {
      {true, false, {"+4612\tHi", "12345"}, 0, 0},
      {false, true, {}, 1, 1},
      {true, true, {"+4612\tHi", "12345"}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.keep_lines) + std::to_string(c.count_countries));
    printed.clear();
    counts_.fill(0);
    SmsReport report{c.keep_lines, c.count_countries};
    const tables::EventConsumer consumer = sms_report_consumer(report);
    // It has no prefix of its own, so the home prefix +45 applies and it counts as +4512345.
    feed(consumer, "12345\n");
    feed(consumer, "+4612\tHi\n");
    // A text that does not begin with a digit or "+" names no country.
    feed(consumer, "x12\n");
    std::int32_t rows_printed = 0;
    consumer.end_of_file(consumer.state, true, rows_printed);
    // The classifier's own answers for the two numbers, whatever their index.
    const unsigned denmark = sms::country_of("+4512345");
    const unsigned sweden = sms::country_of("+4612");
    // With one index for both, the two numbers would add up in a single slot and the counts of 1
    // could not hold.
    ASSERT_NE(denmark, sweden);
    std::vector<std::string> expected = c.lines;
    if (c.keep_lines) expected.insert(expected.begin(), "x12");  // newest first
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(counts_[denmark], c.denmark_count);
    EXPECT_EQ(counts_[sweden], c.sweden_count);
  }
}

// Ending the file with false neither emits the kept line nor leaves it in the collector's list,
// where it could mix with later lines.
TEST_F(SmsReportConsumer, DroppedFileKeepsNoLines) {
  SmsReport report{true, false};
  const tables::EventConsumer consumer = sms_report_consumer(report);
  feed(consumer, "12345\n");
  std::int32_t rows_printed = 0;
  consumer.end_of_file(consumer.state, false, rows_printed);
  EXPECT_TRUE(printed.empty());
  EXPECT_EQ(log::event_collector.list.size(), 0u);
}

}  // namespace audit::events
