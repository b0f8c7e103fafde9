// The days a report reads ahead on workers must leave every byte and status
// as the reader alone does: each case runs one request over a small tree
// once with the reader alone and once with workers, and compares.
#include "log/day_workers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/run_setup.h"
#include "base/ordered_pipeline.h"
#include "tables/key_table.h"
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

  Answer run(std::vector<std::string> words, int workers, long allocations = -1, long items = -1,
             long index_puts = -1) {
    test::reset_global_state();
    set_day_workers(workers);
    day_allocations_left = allocations;
    base::pipeline_items_left = items;
    tables::key_table.index_puts_left = index_puts;
    const test::InProcessRun run = test::run_in_this_process(std::move(words));
    return {run.status, run.out};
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

// A day of keys that are many and mostly distinct: users, objects, peers and
// numbers over wide ranges put the summary and number keys in every chain,
// and so in every partition of the key table, while the ids of each line
// (met again on other days) fall in partitions of their own.
std::string distinct_day(int day, int events) {
  std::string text = name_line(sales, "ROOT.Sales") + name_line(support, "Support-" + std::to_string(day));
  for (int i = 0; i < events; ++i) {
    const auto k = static_cast<std::uint32_t>(i);
    const auto d = static_cast<std::uint32_t>(day);
    const std::uint32_t t = test::utc(2024, 3, day, 0, 0, i % 80000);
    const std::uint32_t user = 0x100 + (k * 7919 + d * 104729) % 40000;
    const std::uint32_t domain = k % 3 == 0 ? support : sales;
    const std::uint32_t object = k % 4 == 0 ? 0x4000100 + k * 31 % 3000 : gateway + (k * 13 + d) % 9000;
    const std::uint32_t peer = k % 5 == 0 ? 0 : 0x4000200 + k * 17 % 500;
    if (k % 2 == 0) {
      text += event_line(t, user, domain, object, peer, 30,
                         "+45" + std::to_string((k * 104729 + d * 7) % 200000) + "\tHi");
    } else {
      text += event_line(t, user, domain, object, peer, k % 4 == 1 ? 5 : 1, "x");
    }
    if (k % 997 == 0) text += name_line(user, "user-" + std::to_string(k) + "-" + std::to_string(day));
  }
  return text;
}

}  // namespace

// Days of many distinct keys, merged partition by partition on the
// reader's helpers: the rows are the reader's alone, with one to many
// workers, with the indexes given up part way (the knob counts the puts of
// every partition's thread) and with the days' memory running out.
TEST_F(DayWorkers, ManyDistinctKeysMergedInPartitionsMatchTheReaderAlone) {
  write_day(2024, 3, 6, distinct_day(6, 400));
  for (int day = 1; day <= 5; ++day) write_gz_day(day, distinct_day(day, 1900));
  const std::vector<std::vector<std::string>> requests = {
      {"7", "0", "sum;", "*"},         {"7", "0", "sms;30", "*"},
      {"7", "0", "sum;sms;30", "*"},   {"7", "0", "sms+46;30", "@5"},
      {"7", "0", "sum;sms;30", "@6"},  {"7", "0", "sum;", "*", "4000200"},
  };
  struct Knobs {
    int workers;
    long allocations = -1;
    long index_puts = -1;
  };
  const Knobs knobs[] = {{1}, {2}, {7}, {16}, {7, -1, 0}, {3, -1, 2500}, {7, 40}, {3, 300, 900}};
  for (const auto& words : requests) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const Answer alone = run(words, 0);
    EXPECT_NE(alone.out, "");
    for (const Knobs& k : knobs) {
      SCOPED_TRACE(testing::Message() << k.workers << " workers, " << k.allocations
                                      << " allocations, " << k.index_puts << " puts");
      EXPECT_EQ(run(words, k.workers, k.allocations, -1, k.index_puts), alone);
    }
  }
  // The plain current day in ranges, each merged in partitions.
  write_day(2024, 3, 6, distinct_day(6, 40000));
  for (const char* codes : {"sum;", "sms;30", "sum;sms;30"}) {
    SCOPED_TRACE(codes);
    const Answer alone = run({"1", "0", codes, "*"}, 0);
    EXPECT_NE(alone.out, "");
    for (const Knobs& k : {Knobs{3}, Knobs{8}, Knobs{5, -1, 1000}}) {
      SCOPED_TRACE(k.workers);
      EXPECT_EQ(run({"1", "0", codes, "*"}, k.workers, k.allocations, -1, k.index_puts), alone);
    }
  }
}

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

// More days than the most workers a walk may have, with as many workers as
// may be asked for: every worker has a day, and the answer is the reader's.
TEST_F(DayWorkers, TheMostWorkersMatchTheReaderAlone) {
  set_current(2024, 3, 22);
  write_day(2024, 3, 22, busy_day(22, 40));
  for (int day = 1; day <= 21; ++day) write_gz_day(day, busy_day(day, 200));
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"22", "0", "sum;", "*"}, {"22", "0", "", "*"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    EXPECT_EQ(run(words, 1000), run(words, 0));
  }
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
    long items = -1;   // days the workers may take before the rest fail at once
  };
  const Case cases[] = {
      {{"7", "0", "sum;", "*"}, -1},       {{"7", "0", "", "*"}, -1},
      {{"7", "0", "sms;30", "*"}, 0},      {{"7", "0", "", "*"}, 3},
      {{"7", "0", "sum;sms;30", "*"}, 20}, {{"7", "0", "smsrep/3/;30", "*"}, 7},
      {{"7", "0", "sum;", "*"}, -1, 2},    {{"7", "0", "", "*"}, -1, 0},
      {{"7", "0", "sms;30", "*"}, -1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words) + " " + std::to_string(c.allocations) + " " +
                 std::to_string(c.items));
    const Answer alone = run(c.words, 0);
    EXPECT_EQ(run(c.words, 2, c.allocations, c.items), alone);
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

TEST_F(DayWorkers, ActivityWalksMatchTheReaderAlone) {
  // Sessions that start, run across days, are updated, end idle and end;
  // RUNNING records in every file (only the first file's are taken).
  using test::session_record;
  write_day(2024, 3, 6, name_line(alice, "alice") + session_record(0x85, {test::utc(2024, 3, 6, 1, 0), 7, 900}));
  for (int day = 1; day <= 5; ++day) {
    const std::uint32_t t = test::utc(2024, 3, day, 8, 0);
    std::string text = name_line(alice, "alice-" + std::to_string(day)) + name_line(gateway, "gw");
    text += session_record(0x81, {t, bob, support, support, gateway, sales, gateway, sales, 90 + static_cast<std::uint64_t>(day), t - 500, 1000, 2});
    for (std::uint64_t k = 0; k < 40; ++k) {
      const std::uint64_t id = static_cast<std::uint64_t>(day) * 100 + k;
      const std::uint32_t user = k % 2 == 0 ? alice : bob;
      const std::uint32_t domain = k % 3 == 0 ? support : sales;
      text += session_record(0x83, {t + k, user, domain, domain, gateway + k % 4, domain, gateway, sales, id, k % 8});
      text += session_record(0x82, {t + k + 60, id, 5000 * k});
      if (k % 5 == 0) text += session_record(0x84, {t + k + 600, id, 9000 * k, 30});
      else if (k % 5 != 1) text += session_record(0x85, {t + k + 700, id, 7000 * k});
    }
    // A session left open on the 3rd runs into the 4th, and all end on the 5th.
    if (day == 5) text += session_record(0x80, {test::utc(2024, 3, 5, 23, 0)});
    text += event_line(t, alice, sales, gateway, 0, 1, "an event line in between");
    write_gz_day(day, text);
  }
  const std::vector<std::vector<std::string>> requests = {
      {"7", "0", "act/7", "*"},      {"7", "0", "actrep/7", "*"},   {"7", "0", "act4000005/3", "*"},
      {"7", "0", "actrep/1", "@5"},  {"7", "0", "act/4", "*", "8000011"},
      {"7", "0", "actrep/6", "*"},   {"3", "0", "act/3", "*"},
  };
  for (const auto& words : requests) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const Answer alone = run(words, 0);
    EXPECT_NE(alone.out, "");
    for (int workers : {1, 4}) {
      SCOPED_TRACE(workers);
      EXPECT_EQ(run(words, workers), alone);
    }
  }
}

TEST_F(DayWorkers, ThePlainDayInRangesMatchesTheReaderAlone) {
  // A plain day large enough to be read in ranges, with lines the ranges
  // must not split or forge: long ones (in pieces), NUL bytes, a last line
  // without its newline.
  std::string today = busy_day(6, 45000);
  const std::string long_text(9000, 'x');
  for (int i = 0; i < 40; ++i) {
    today += event_line(test::utc(2024, 3, 6, 12, i), alice, sales, gateway, 0, 1, long_text);
    today += std::string("1\t2a\t4000005\t0\t0\t5\tnul\0inside\n", 31);
    today += busy_day(6, 300);
  }
  today += event_line(test::utc(2024, 3, 6, 23, 0), bob, sales, 0, 0, 30, "+4599\tlast");
  today.pop_back();  // the line being written
  write_day(2024, 3, 6, today);
  write_gz_day(5, busy_day(5, 300));
  ASSERT_GT(today.size(), 2u << 20);
  const std::vector<std::vector<std::string>> requests = {
      {"1", "0", "sum;", "*"},      {"1", "0", "sms;30", "*"},     {"2", "0", "sum;sms;30", "*"},
      {"1", "0", "sum;sms;30", "@6"}, {"2", "0", "sms+46;30", "*"}, {"1", "0", "smsrepHi/3/;30", "*"},
      {"1", "0", "", "*"},          {"2", "0", "", "*"},           {"1", "0", "30", "*"},
  };
  for (const auto& words : requests) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const Answer alone = run(words, 0);
    EXPECT_NE(alone.out, "");
    for (int workers : {2, 7}) {
      SCOPED_TRACE(workers);
      EXPECT_EQ(run(words, workers), alone);
    }
  }
  // An extra file after the ranges, read by the reader, then gone: events
  // of an event list (a row more), a session record of a count.
  struct Extra {
    const char* file;
    std::string line;
    const char* codes;
  };
  const Extra extras[] = {
      {"live.events", event_line(test::utc(2024, 3, 6, 23, 40), bob, sales, 0, 0, 5, "extra"), ""},
      {"live.sessions", test::session_record(0x82, {test::utc(2024, 3, 6, 23, 30), 7, 900}), "sum;"},
  };
  for (const Extra& extra : extras) {
    SCOPED_TRACE(extra.file);
    const std::string option = std::string("-S") + extra.file;
    std::optional<Answer> serial;
    for (int workers : {0, 5}) {
      SCOPED_TRACE(workers);
      write_file(extra.file, extra.line);
      const Answer answer = run({option, "1", "0", extra.codes, "*"}, workers);
      EXPECT_FALSE(exists(extra.file));
      if (*extra.codes == '\0') {
        EXPECT_NE(answer.out, run({"1", "0", "", "*"}, workers).out);
      }
      if (serial) {
        EXPECT_EQ(answer, *serial);
      } else {
        serial = answer;
      }
    }
  }
}

}  // namespace audit::log
