// The days a report reads ahead on workers must leave every byte and status
// as the reader alone does: each case runs one request over a small tree
// once with the reader alone and once with workers, and compares.
#include "log/day_workers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/run_setup.h"
#include "events/html.h"
#include "support/appliance_tree.h"
#include "support/capture_out.h"
#include "support/log_builders.h"
#include "support/test_util.h"

namespace audit::log {

namespace {

using test::event_line;
using test::name_line;

constexpr std::uint32_t alice = 0x2a;
constexpr std::uint32_t bob = 0x2b;
constexpr std::uint32_t sales = 0x4000005;
constexpr std::uint32_t support = 0x4000006;
constexpr std::uint32_t gateway = 0x8000010;
constexpr std::uint32_t counter_kind = 0xFC000123;  // an id of the counters' kind

struct Answer {
  int status;
  std::string out;
  bool operator==(const Answer&) const = default;
};

class DayWorkers : public test::ApplianceTree {
 protected:
  void SetUp() override {
    ApplianceTree::SetUp();
    write_catalogue("en",
                    "1;Login;%1 logged in\n5;Saved;Configuration saved\n"
                    "30;SMS;SMS to %1;0;sms\n31;Alert;%*\n");
    set_current(2024, 3, 6);
  }

  // Day `day` of March 2024, compressed, with `events` generated lines.
  void write_gz_day(int day, const std::string& content) { write_day(2024, 3, day, content, true); }

  Answer run(std::vector<std::string> words, int workers, long allocations = -1) {
    test::reset_global_state();
    set_day_workers(workers);
    day_allocations_left = allocations;
    words.insert(words.begin(), "auditreport");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    test::CaptureOut out;
    const int status = static_cast<int>(app::run_program(static_cast<int>(argv.size()), argv.data()));
    events::flush_out();
    return {status, out.text()};
  }
};

// Days with names renamed across days, SMS numbers, domains as objects and
// peers, and enough events that the 10000-row limit falls inside a day.
std::string busy_day(int day, int events) {
  std::string text = name_line(alice, "alice-" + std::to_string(day)) + name_line(bob, "bob") +
                     name_line(sales, "ROOT.Sales") + name_line(gateway, "CORP\\gw (Front " + std::to_string(day) + ")");
  for (int i = 0; i < events; ++i) {
    const std::uint32_t t = test::utc(2024, 3, day, 0, 0, i);
    const std::uint32_t user = i % 3 == 0 ? bob : alice;
    switch (i % 5) {
      case 0:
        text += event_line(t, user, sales, gateway, 0, 1, "10.0.0." + std::to_string(i % 7));
        break;
      case 1:
        text += event_line(t, user, sales, support, 0, 30, "+45 " + std::to_string(1000 + i % 50) + "\tHi");
        break;
      case 2:
        text += event_line(t, user, support, 0, sales, 30, std::to_string(2000 + i % 40) + "\tok");
        break;
      case 3:
        text += event_line(t, user, sales, 0, 0, 5, "");
        break;
      default:
        text += event_line(t, user, sales, gateway, 0, 31, "a\tb <&>");
        break;
    }
  }
  return text;
}

}  // namespace

TEST_F(DayWorkers, EveryReportFormMatchesTheReaderAlone) {
  write_day(2024, 3, 6, busy_day(6, 50));
  for (int day = 1; day <= 5; ++day) write_gz_day(day, busy_day(day, day == 3 ? 4000 : 900));
  const std::vector<std::vector<std::string>> requests = {
      {"7", "0", "", "*"},
      {"7", "60", "1;5", "*"},
      {"7", "0", "", "@5", "*"},
      {"7", "0", "", "*", "8000010"},
      {"7", "0", "sum;", "*"},
      {"7", "0", "sum;", "@6"},
      {"7", "0", "sms;30", "*"},
      {"7", "0", "sms+46;30", "@5"},
      {"7", "0", "sum;sms;30", "*"},
      {"7", "0", "sum;sms;30", "@6"},
      {"7", "0", "smsrep/1/;30", "*"},
      {"7", "0", "smsrep/3/;30", "*"},
      {"7", "0", "smsrep/2/;30", "*"},
      {"7", "0", "smsrepHi/3/;30", "*"},
      {"7", "0", "smsrepok/2/+46;30", "*"},
      {"7", "0", "smsrep+44;30", "*"},
  };
  int compared = 0;
  for (const auto& words : requests) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const Answer alone = run(words, 0);
    for (int workers : {1, 3}) {
      SCOPED_TRACE(workers);
      EXPECT_EQ(run(words, workers), alone);
      ++compared;
    }
  }
  RecordProperty("cases_compared", compared);
}

TEST_F(DayWorkers, DaysTheWorkersCannotJudgeOrHoldAreReadByTheReader) {
  write_day(2024, 3, 6, busy_day(6, 20));
  for (int day = 1; day <= 5; ++day) {
    std::string text = busy_day(day, 300);
    // An id of the counters' kind in day 2: its entry may be a counter's.
    if (day == 2) text += event_line(test::utc(2024, 3, 2, 9, 0), counter_kind, sales, counter_kind, 0, 5, "");
    write_gz_day(day, text);
  }
  struct Case {
    std::vector<std::string> words;
    long allocations;  // of the days' records; negative: no fault
  };
  const Case cases[] = {
      {{"7", "0", "sum;", "*"}, -1},      {{"7", "0", "", "*"}, -1},
      {{"7", "0", "sms;30", "*"}, 0},     {{"7", "0", "", "*"}, 3},
      {{"7", "0", "sum;sms;30", "*"}, 20}, {{"7", "0", "smsrep/3/;30", "*"}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words) + " " + std::to_string(c.allocations));
    const Answer alone = run(c.words, 0);
    EXPECT_EQ(run(c.words, 2, c.allocations), alone);
  }
}

TEST_F(DayWorkers, AWalkEndedEarlyLeavesTheDaysReadAhead) {
  // A compressed day reaches the 10000-row limit (within it, or with its
  // very last event): the walk ends after it, and days already read ahead
  // leave no trace.
  for (const int events : {12000, 10000}) {
    SCOPED_TRACE(events);
    write_day(2024, 3, 6, "");
    write_gz_day(5, busy_day(5, events));
    for (int day = 1; day <= 4; ++day) write_gz_day(day, busy_day(day, 500));
    for (const char* codes : {"", "sum;", "sms;30"}) {
      SCOPED_TRACE(codes);
      const Answer alone = run({"7", "0", codes, "*"}, 0);
      EXPECT_EQ(run({"7", "0", codes, "*"}, 4), alone);
    }
  }
}

TEST_F(DayWorkers, EntriesAreMadeInTheReadersOrder) {
  // Two domains in one chain of the key table (the same low 14 bits): the
  // order their entries are made in is the order of the rows. The first
  // event makes the line's domain first, then counts the object domain.
  constexpr std::uint32_t first = 0x4000105;
  constexpr std::uint32_t second = 0x4004105;
  write_day(2024, 3, 6, "");
  write_gz_day(5, name_line(first, "First") + name_line(second, "Second") +
                      event_line(test::utc(2024, 3, 5, 1, 0), alice, second, first, 0, 30, "+4511") +
                      event_line(test::utc(2024, 3, 5, 2, 0), alice, second, 0, 0, 30, "+4512"));
  write_gz_day(4, event_line(test::utc(2024, 3, 4, 1, 0), alice, first, 0, second, 30, "+4513"));
  for (const char* codes : {"sum;sms;30", "sms;30", "sum;", ""}) {
    SCOPED_TRACE(codes);
    const Answer alone = run({"7", "0", codes, "*"}, 0);
    EXPECT_EQ(run({"7", "0", codes, "*"}, 2), alone);
  }
}

}  // namespace audit::log
