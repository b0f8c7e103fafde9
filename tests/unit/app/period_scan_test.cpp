/*
 * Checks which days a period scan asks the day reader for, in which order, and what the walk
 * prints and returns afterwards. Most tests put `record_day` in place of the reader: it logs its
 * arguments, lets a per-test script act on the walk's progress, and hands the script's result back
 * to the scan. The fixture builds month directories and the current link under a temporary root
 * and fixes the clock, so expected calls and footer texts are exact. Recorder and script share
 * file-level variables, which `reset` must clear before a table case starts. The last scan test
 * swaps in the real reader and compares whole answers between serial and threaded runs.
 */
#include "app/period_scan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "base/run_settings.h"
#include "events/html.h"
#include "events/parallel_render.h"
#include "log/day_reader.h"
#include "log/day_reader_detail.h"
#include "log/helper_thread.h"
#include "log/prefetch.h"
#include "support/appliance_tree.h"
#include "support/capture_out.h"
#include "support/log_builders.h"
#include "support/test_util.h"

namespace audit::app {

using base::RunSettings;
using base::run_settings;

namespace {

// One reader call as the scan made it. `compressed` is 0 for the plain file of the current day and
// 1 for older days. `generation` counts down from the requested day count on a backward walk and
// is the constant `fwd` on a forward one. The defaulted comparison lets whole call lists be
// checked with one EXPECT_EQ.
struct Call {
  int year;
  int month;
  int day;
  int compressed;
  std::uint32_t generation;
  bool operator==(const Call&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `Call`. A failed comparison then shows text like "2024-05-03 plain gen 7" instead of raw bytes.
void PrintTo(const Call& c, std::ostream* os) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %s gen %u", c.year, c.month, c.day,
                c.compressed != 0 ? "gz" : "plain", c.generation);
  *os << text;
}

// Filled in step by `record_day`, so entry i of `first_file_seen` belongs to entry i of `calls`.
// Both outlive a test and are emptied in `reset`.
std::vector<Call> calls;
std::vector<bool> first_file_seen;
// What the pretend reader does for the n-th call (0-based); returns its result.
std::function<int(std::size_t)> reader_script;

// The walk's progress as the pretend reader was handed it, for the script.
log::WalkProgress* walk = nullptr;

int record_day(int year, int month, int day, int compressed, std::uint32_t generation,
               log::WalkProgress& progress) {
  // The call is logged before the script runs, which makes `calls.size() - 1` below the 0-based
  // number of the present call.
  calls.push_back({year, month, day, compressed, generation});
  first_file_seen.push_back(progress.first_file);
  // Has to be set before the script is called, since scripts change `link_line`, `rows_printed`
  // and `more_rows` through this pointer.
  walk = &progress;
  // Without a script the result is 0, which lets the walk go on to the next day; a script
  // returning 1 ends it.
  return reader_script ? reader_script(calls.size() - 1) : 0;
}

// The walk of the request the test set by hand, its pieces decoded first.
base::ExitStatus scan() {
  decode_report(run_settings);
  return scan_period();
}

std::time_t fixed_now() { return 1717243200; }  // 2024-06-01 12:00:00 UTC

// The generation expected with every day of a forward walk, where no countdown takes place.
constexpr std::uint32_t fwd = 999999999;

class ScanTest : public test::ApplianceTree {
 protected:
  void SetUp() override {
    test::ApplianceTree::SetUp();
    reset();
  }

  // The run's start state, then the recorder in place of the reader and a
  // fixed clock.
  static void reset() {
    // Comes first so that the recorder and the fixed clock set below are what the scan finds.
    test::reset_global_state();
    calls.clear();
    first_file_seen.clear();
    walk = nullptr;
    reader_script = nullptr;
    day_reader = {record_day, false};
    now = fixed_now;
  }

  // Creates an empty month directory. No day files are needed, because the recorder opens nothing;
  // the directory alone decides whether a backward walk can enter an earlier month.
  void make_month(int year, int month) {
    char path[32];
    std::snprintf(path, sizeof path, "db/audit/%04d/%02d", year, month);
    std::filesystem::create_directories(root() + "/" + path);
  }
};

// `count` backward calls from the given day within one month.
std::vector<Call> days_back(int year, int month, int from_day, int count, int first_compressed,
                            std::uint32_t first_generation) {
  // Only the first entry takes `first_compressed`, as only the newest day can be the current,
  // plain one. For example (2024, 5, 3, 3, 0, 7) gives May 3 plain gen 7, May 2 gz gen 6 and May 1
  // gz gen 5. The helper does not cross a month, so `count` must not exceed `from_day`.
  std::vector<Call> out;
  for (int i = 0; i < count; ++i) {
    out.push_back({year, month, from_day - i, i == 0 ? first_compressed : 1,
                   first_generation - static_cast<std::uint32_t>(i)});
  }
  return out;
}

// Chains the months of one walk. The generation runs on across the boundary, so the second part
// must start where the first stopped: after three days from 7 it starts at 4.
std::vector<Call> join(std::vector<Call> a, const std::vector<Call>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(DaysInMonth, FebruaryAlwaysHas29) {
  // The function takes no year, so February has to allow for the longest case. Months 0 and 13 lie
  // just outside the range and give 0, which leaves no valid day in them.
  const int expected[] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 0};
  for (int m = 0; m <= 13; ++m) {
    SCOPED_TRACE(m);
    EXPECT_EQ(days_in_month(m), expected[m]);
  }
}

TEST_F(ScanTest, BackwardWalkReadsNewestDayFirst) {
  struct Case {
    const char* name;
    int year, month, day;                      // .current
    std::vector<std::pair<int, int>> months;   // month directories besides the current one
    std::function<void(RunSettings&)> request;
    std::vector<Call> expected;
  };
  // In the first case three days of May use generations 7 to 5 and four days of April 4 to 1.
  // Month-to-date asks for 32 days but is held to one month, so on the 4th it ends after
  // generation 29. The SMS report on the 1st ignores its 7 days and reads February from generation
  // 32, leaving January alone although its directory exists. With `skip_days` 2 the walk starts on
  // the 8th, already a compressed day, yet still with the full generation 3.
  const Case cases[] = {
      {"7 days on the 3rd, previous month present", 2024, 5, 3, {{2024, 4}},
       [](RunSettings& s) { s.days_to_scan = 7; },
       join(days_back(2024, 5, 3, 3, 0, 7), days_back(2024, 4, 30, 4, 1, 4))},
      {"7 days on the 3rd, previous month absent", 2024, 5, 3, {},
       [](RunSettings& s) { s.days_to_scan = 7; }, days_back(2024, 5, 3, 3, 0, 7)},
      {"March 1 steps back to February 29", 2023, 3, 1, {{2023, 2}},
       [](RunSettings& s) { s.days_to_scan = 2; },
       {{2023, 3, 1, 0, 2}, {2023, 2, 29, 1, 1}}},
      {"day count crosses the year", 2024, 1, 2, {{2023, 12}},
       [](RunSettings& s) { s.days_to_scan = 4; },
       join(days_back(2024, 1, 2, 2, 0, 4), days_back(2023, 12, 31, 2, 1, 2))},
      {"mtd on the 1st", 2024, 5, 1, {{2024, 4}},
       [](RunSettings& s) { s.days_to_scan = 32; s.months_to_scan = 1; },
       {{2024, 5, 1, 0, 32}}},
      {"mtd on the 4th stops at the month", 2024, 5, 4, {{2024, 4}},
       [](RunSettings& s) { s.days_to_scan = 32; s.months_to_scan = 1; },
       days_back(2024, 5, 4, 4, 0, 32)},
      {"ytd on January 1", 2024, 1, 1, {{2023, 12}},
       [](RunSettings& s) { s.days_to_scan = 366; s.year_to_date = true; },
       {{2024, 1, 1, 0, 366}}},
      {"sms report on the 1st reads the previous month", 2024, 3, 1, {{2024, 2}, {2024, 1}},
       [](RunSettings& s) { s.days_to_scan = 7; s.sms_report_mode = true; },
       days_back(2024, 2, 29, 29, 1, 32)},
      {"sms report on the 2nd reads the period", 2024, 3, 2, {{2024, 2}},
       [](RunSettings& s) { s.days_to_scan = 1; s.sms_report_mode = true; },
       {{2024, 3, 2, 0, 1}}},
      {"skip position steps over the newest days", 2024, 5, 10, {},
       [](RunSettings& s) { s.days_to_scan = 3; s.skip_days = 2; },
       days_back(2024, 5, 8, 3, 1, 3)},
      {"period below 1 reads nothing", 2024, 5, 10, {},
       [](RunSettings& s) { s.days_to_scan = -3; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    calls.clear();
    for (const auto& [y, m] : c.months) make_month(y, m);
    set_current(c.year, c.month, c.day);
    c.request(run_settings);
    test::CaptureOut out;
    // The pretend reader prints no row; an SMS report still counts as answered.
    const int expected_status = run_settings.sms_report_mode ? 0 : 1;
    EXPECT_EQ(static_cast<int>(scan()), expected_status);
    EXPECT_EQ(calls, c.expected);
    EXPECT_EQ(out.text(), "");
    // Month directories must not leak into the next case: the first case creates April 2024, and
    // the second expects that same month to be absent.
    std::filesystem::remove_all(root() + "/db/audit");
    std::filesystem::create_directories(root() + "/db/audit");
  }
}

TEST_F(ScanTest, YearToDateOnMarch15ReadsBackToJanuary1) {
  make_month(2023, 1);
  make_month(2023, 2);
  make_month(2022, 12);
  set_current(2023, 3, 15);
  run_settings.days_to_scan = 366;
  run_settings.year_to_date = true;
  EXPECT_EQ(static_cast<int>(scan()), 1);
  // 15 days of March, 29 of February and 31 of January make 75. December 2022 exists on disk but
  // lies before the year, so the walk must not enter it.
  ASSERT_EQ(calls.size(), 75u);
  EXPECT_EQ(calls.front(), (Call{2023, 3, 15, 0, 366}));
  // Index 15 is the first call after March's 15 days, so its generation is 366 - 15 = 351. The
  // last of the 75 calls has 366 - 74 = 292. February is entered at the 29th even though 2023 is
  // not a leap year.
  EXPECT_EQ(calls[15], (Call{2023, 2, 29, 1, 351}));
  EXPECT_EQ(calls.back(), (Call{2023, 1, 1, 1, 292}));
}

TEST_F(ScanTest, ReaderResultEndsScanAndKeepsLinkPosition) {
  set_current(2024, 5, 10);
  run_settings.days_to_scan = 7;
  // The read position and the link position start out equal; from here on the walk moves the link
  // position by itself.
  run_settings.skip_days = run_settings.link_day = 2;
  std::vector<std::pair<int, int>> links;  // the link position each read starts from
  reader_script = [&links](std::size_t n) {
    // Noted before the script adds its 5 lines, so the pair is what the walk handed over. The
    // second read sees {3, 0} and not {2, 5}: finishing a day moves the link to the next day and
    // sets its line back to 0.
    links.emplace_back(walk->link_day, walk->link_line);
    walk->link_line += 5;
    // The second call returns 1, so two of the seven requested days are read.
    return n == 1 ? 1 : 0;
  };
  EXPECT_EQ(static_cast<int>(scan()), 1);
  EXPECT_EQ(calls, days_back(2024, 5, 8, 2, 1, 7));
  // The 8th was read to its end, the 7th ended the walk (the link then
  // names the 7th: see MobileLinkCarriesPositionOfTheCut).
  const std::vector<std::pair<int, int>> expected_links = {{2, 0}, {3, 0}};
  EXPECT_EQ(links, expected_links);
}

TEST_F(ScanTest, ActivityWalksForwardAfterFindingFirstDay) {
  struct Case {
    const char* name;
    int year, month, day;
    std::vector<std::pair<int, int>> months;
    std::function<void(RunSettings&)> request;
    std::vector<Call> expected;
    const char* footer;
  };
  // The first day is found by stepping back through existing months, then the days are read oldest
  // first: 3 days on the 10th start on the 8th. The current day comes last and is the only plain
  // one. The footer runs from midnight of the first day to the clock's time; with no day read it
  // shows the clock's time at both ends.
  const Case cases[] = {
      {"3 days on the 10th", 2024, 5, 10, {},
       [](RunSettings& s) { s.days_to_scan = 3; },
       {{2024, 5, 8, 1, fwd}, {2024, 5, 9, 1, fwd}, {2024, 5, 10, 0, fwd}},
       "2024-05-08 00:00:00 - 2024-06-01 12:00:00 UTC\n"},
      {"across a month boundary", 2024, 5, 2, {{2024, 4}},
       [](RunSettings& s) { s.days_to_scan = 4; },
       {{2024, 4, 29, 1, fwd}, {2024, 4, 30, 1, fwd}, {2024, 5, 1, 1, fwd},
        {2024, 5, 2, 0, fwd}},
       "2024-04-29 00:00:00 - 2024-06-01 12:00:00 UTC\n"},
      {"across the year", 2024, 1, 1, {{2023, 12}},
       [](RunSettings& s) { s.days_to_scan = 2; },
       {{2023, 12, 31, 1, fwd}, {2024, 1, 1, 0, fwd}},
       "2023-12-31 00:00:00 - 2024-06-01 12:00:00 UTC\n"},
      {"plain activity on the 1st reads the current day", 2024, 3, 1, {{2024, 2}},
       [](RunSettings& s) { s.days_to_scan = 1; },
       {{2024, 3, 1, 0, fwd}}, "2024-03-01 00:00:00 - 2024-06-01 12:00:00 UTC\n"},
      {"activity period below 1", 2024, 3, 5, {},
       [](RunSettings& s) { s.days_to_scan = 0; }, {},
       "2024-06-01 12:00:00 - 2024-06-01 12:00:00 UTC\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    calls.clear();
    first_file_seen.clear();
    for (const auto& [y, m] : c.months) make_month(y, m);
    set_current(c.year, c.month, c.day);
    // This setting is what turns the walk forward; the same day counts without it are read newest
    // first.
    run_settings.activity_mode = 0x80;
    run_settings.print_period = true;
    c.request(run_settings);
    test::CaptureOut out;
    EXPECT_EQ(static_cast<int>(scan()), 1);
    EXPECT_EQ(calls, c.expected);
    for (std::size_t i = 0; i < first_file_seen.size(); ++i) {
      SCOPED_TRACE(i);
      // The flag must be true for the first file of the walk and false afterwards, also when the
      // walk crosses into another month.
      EXPECT_EQ(first_file_seen[i], i == 0);
    }
    EXPECT_EQ(out.text(), c.footer);
    std::filesystem::remove_all(root() + "/db/audit");
    std::filesystem::create_directories(root() + "/db/audit");
  }
}

// On the 1st the report covers the previous month in full, despite `days_to_scan` being 1. Since
// the current day is not read, the footer ends at 23:59:59 of the last day and not at the clock's
// time. All 29 February days are asked for in 2023 too.
TEST_F(ScanTest, ActivityReportOnMarch1CoversFebruaryOnly) {
  make_month(2023, 2);
  set_current(2023, 3, 1);
  run_settings.activity_mode = 0x80;
  run_settings.activity_report = true;
  run_settings.days_to_scan = 1;
  run_settings.print_period = true;
  test::CaptureOut out;
  EXPECT_EQ(static_cast<int>(scan()), 0);  // a "rep" report always counts as answered
  ASSERT_EQ(calls.size(), 29u);
  EXPECT_EQ(calls.front(), (Call{2023, 2, 1, 1, fwd}));
  EXPECT_EQ(calls.back(), (Call{2023, 2, 29, 1, fwd}));
  EXPECT_EQ(out.text(), "2023-02-01 00:00:00 - 2023-02-29 23:59:59 UTC\n");
}

// Five days on the 10th start on the 6th, and the second call ends the walk on the 7th. The footer
// then names the end of the last day read, so it does not claim the days that were left out. The
// status is 1 because the recorder printed no row, not because the walk was cut.
TEST_F(ScanTest, ForwardWalkStopsAtReaderResult) {
  set_current(2024, 5, 10);
  run_settings.activity_mode = 0x80;
  run_settings.days_to_scan = 5;
  run_settings.print_period = true;
  reader_script = [](std::size_t n) { return n == 1 ? 1 : 0; };
  test::CaptureOut out;
  EXPECT_EQ(static_cast<int>(scan()), 1);
  EXPECT_EQ(calls, (std::vector<Call>{{2024, 5, 6, 1, fwd}, {2024, 5, 7, 1, fwd}}));
  EXPECT_EQ(out.text(), "2024-05-06 00:00:00 - 2024-05-07 23:59:59 UTC\n");
}

TEST_F(ScanTest, UnusableCurrentLinkEndsWithStatusOne) {
  // Covers months and days out of range, days past the end of their month, missing or empty parts,
  // and text that is no number. February 29 would pass in any year, so the 30th is the first
  // February day refused.
  const char* targets[] = {"2024/13/01", "2024/00/10", "2024/02/30", "2024/04/31",
                           "2024/05/00", "2024/05",    "2024//05",   "abc",
                           "2024/05/-1", "/"};
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    reset();
    calls.clear();
    set_current_target(target);
    run_settings.days_to_scan = 3;
    // Asks for the footer so that the empty output below proves something: an unusable link ends
    // the request before the footer is printed.
    run_settings.print_period = true;
    test::CaptureOut out;
    EXPECT_EQ(static_cast<int>(scan()), 1);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(out.text(), "");
  }
}

// Nothing calls `set_current` here, so the link does not exist. The result is the same as for an
// unusable target.
TEST_F(ScanTest, MissingCurrentLinkEndsWithStatusOne) {
  run_settings.days_to_scan = 3;
  test::CaptureOut out;
  EXPECT_EQ(static_cast<int>(scan()), 1);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(out.text(), "");
}

TEST_F(ScanTest, ClosingMarkupAndStatus) {
  struct Case {
    const char* name;
    std::function<void(RunSettings&)> request;
    std::function<int(std::size_t)> reader;
    int status;
    const char* output;
  };
  // A row the printers wrote, in the count the walk handed them.
  const auto one_row = [](std::size_t) {
    // Works through the shared `walk` pointer, which `record_day` sets just before calling the
    // script. The count decides both the closing tag and the status.
    ++walk->rows_printed;
    return 0;
  };
  // The closing tag appears only when rows were counted, and it goes before the footer. The footer
  // itself does not depend on rows. An SMS report suppresses both and returns 0 either way. A
  // mobile list that was not cut gets no link and falls back to the ordinary status 1.
  const Case cases[] = {
      {"rows printed", [](RunSettings&) {}, one_row, 0, "</tbody>\n"},
      {"nothing printed", [](RunSettings&) {}, nullptr, 1, ""},
      {"footer shows the current time twice", [](RunSettings& s) { s.print_period = true; },
       one_row, 0, "</tbody>\n2024-06-01 12:00:00 - 2024-06-01 12:00:00 UTC\n"},
      {"footer without rows", [](RunSettings& s) { s.print_period = true; }, nullptr, 1,
       "2024-06-01 12:00:00 - 2024-06-01 12:00:00 UTC\n"},
      {"sms report ends with 0 and no markup",
       [](RunSettings& s) { s.sms_report_mode = true; s.print_period = true; }, one_row, 0, ""},
      {"sms report without rows still 0", [](RunSettings& s) { s.sms_report_mode = true; },
       nullptr, 0, ""},
      {"mobile list without more rows", [](RunSettings& s) { s.mobile = 1; }, nullptr, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    set_current(2024, 5, 10);
    run_settings.days_to_scan = 1;
    c.request(run_settings);
    // A null entry leaves the function empty, so `record_day` returns 0 and counts no row.
    reader_script = c.reader;
    test::CaptureOut out;
    EXPECT_EQ(static_cast<int>(scan()), c.status);
    EXPECT_EQ(out.text(), c.output);
  }
}

TEST_F(ScanTest, MobileLinkCarriesPositionOfTheCut) {
  struct Case {
    const char* name;
    std::vector<int> lines_per_day;  // lines each call consumes; the last call is cut
    const char* position;
  };
  const Case cases[] = {
      {"cut within the first day read", {12}, "2;52"},
      {"that day ends, the next one is cut", {60, 30}, "3;30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    calls.clear();
    set_current(2024, 5, 10);
    RunSettings& s = run_settings;
    s.mobile = 1;
    s.days_to_scan = 7;
    s.skip_days = s.link_day = 2;
    s.skip_lines = s.link_line = 40;
    s.domain_filter = "@1;2";
    s.back_link = "events";
    const std::vector<int> lines = c.lines_per_day;
    reader_script = [lines](std::size_t n) {
      walk->link_line += lines[n];
      // Calls before the last finish their day. The last one reports further rows and ends the
      // walk, and it is `more_rows` that brings out the link and status 5.
      if (n + 1 < lines.size()) return 0;
      walk->more_rows = true;
      return 1;
    };
    test::CaptureOut out;
    EXPECT_EQ(static_cast<int>(scan()), 5);
    EXPECT_EQ(calls.size(), lines.size());
    EXPECT_EQ(calls.front(), (Call{2024, 5, 8, 1, 7}));
    EXPECT_EQ(out.text(), std::string("<li><a href=\"auditview.cgi?obj=@1;2&skip=") +
                              c.position +
                              "&back=events\" data-role=button data-transition=\"none\">"
                              "Load more....</a></li>");
  }
}

TEST_F(ScanTest, MobileLinkEncodesRequestText) {
  set_current(2024, 5, 10);
  RunSettings& s = run_settings;
  s.mobile = 1;
  s.days_to_scan = 1;
  // Set on purpose although no footer is expected: a mobile page that was cut ends with the link.
  s.print_period = true;  // no footer after the link
  // Quotes and angle brackets must not close the attribute or open a tag, and "&a=1" must not
  // become a parameter of its own. The slash is kept as it is. In `back_link` the two bytes of the
  // UTF-8 letter are encoded one by one, as %C3%A9.
  s.domain_filter = "\"><script>x</script>&a=1";
  s.back_link = "a b#c%d+e?f='g'\n\x7f\xc3\xa9";
  reader_script = [](std::size_t) {
    walk->more_rows = true;
    return 1;
  };
  test::CaptureOut out;
  EXPECT_EQ(static_cast<int>(scan()), 5);
  EXPECT_EQ(out.text(),
            "<li><a href=\"auditview.cgi?obj=%22%3E%3Cscript%3Ex%3C/script%3E%26a%3D1"
            "&skip=0;0&back=a%20b%23c%25d%2Be%3Ff%3D%27g%27%0A%7F%C3%A9\" data-role=button "
            "data-transition=\"none\">Load more....</a></li>");
}

// The whole request over compressed days with the real reader, against the
// same request read and written on the main thread alone (no day workers, no
// prefetch, no render threads), while one allocation point after the other
// runs short: once with the prefetch workers inflating the days ahead, once
// with the day workers reading them, render threads in both. Only the event
// list has an answer of its own for that: the day it fails on ends the walk,
// unprinted.
TEST_F(ScanTest, RequestShortOfMemoryAnswersAsTheSerialPath) {
  // Replaces the recorder that the fixture installed, so this test reads the files written below.
  day_reader = {log::read_day_file, true};
  write_catalogue("en", "1;Login;%1 logged in\n5;Config saved;Configuration saved;1\n");
  constexpr std::uint32_t alice = 0x2a;
  constexpr std::uint32_t gateway = 0x105;
  constexpr std::uint32_t root_domain = 0x4000001;
  set_current(2024, 3, 6);
  // The current day holds just the two name lines and no event, so the rows in the answer come
  // from the compressed days.
  write_day(2024, 3, 6, test::name_line(alice, "alice") + test::name_line(gateway, "gw-1"));
  for (int day = 1; day <= 5; ++day) {
    // Long enough for the render threads and for several decoded chunks.
    std::string text;
    for (int i = 0; i < 6000; ++i) {
      // Every seventh line is event 5 and the rest event 1, so both catalogue entries are used.
      // The host names differ per row and carry markup characters, so a lost, repeated or swapped
      // row changes the text that is compared.
      text += test::event_line(test::utc(2024, 3, day, 0, 0, i), alice, root_domain, gateway, 0,
                               i % 7 == 0 ? 5 : 1, "host-" + std::to_string(i) + "<&>");
    }
    write_day(2024, 3, day, text, true);
  }
  // How many allocations or threads each point may still hand out before it fails. -1 means no
  // limit and 0 fails at once, so a case names just the points it restricts.
  struct Faults {
    long plan = -1;         // log::plan_allocations_left
    long chunks = -1;       // log::chunk_buffers_left
    long render = -1;       // events::render_allocations_left
    long threads = -1;      // log::helper_threads_left
    long event_list = -1;   // log::detail::allocations_left
  };
  enum class Helpers { none, prefetch, day_workers };
  const auto run = [&](Helpers helpers, const Faults& f) {
    // Goes before the settings below, so that they are applied to a fresh state in each run.
    test::reset_global_state();
    // Here 0 turns the workers off and -1 leaves the number to the program, whereas the render
    // threads are restored with 0 further down.
    log::set_day_workers(helpers == Helpers::day_workers ? -1 : 0);
    log::set_prefetch_workers(helpers == Helpers::none ? 0 : 2);
    events::set_render_threads(helpers == Helpers::none ? 1 : 4);
    log::plan_allocations_left = f.plan;
    log::chunk_buffers_left = f.chunks;
    events::render_allocations_left = f.render;
    log::helper_threads_left = f.threads;
    log::detail::allocations_left = f.event_list;
    // `argv` needs writable characters, so the words live in local strings that last until the
    // program has returned.
    std::string words[] = {"auditreport", "7", "0", "", "*"};
    char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(),
                    words[4].data()};
    test::CaptureOut out;
    const int status = static_cast<int>(run_program(5, argv));
    // Output still held in the buffer would be missing from `out.text()`, so it is flushed before
    // the answer is taken.
    events::flush_out();
    const std::pair<int, std::string> answer{status, out.text()};
    // The limits and thread counts are global; left in place they would starve later runs and
    // other tests.
    log::plan_allocations_left = log::chunk_buffers_left = -1;
    events::render_allocations_left = -1;
    log::helper_threads_left = log::detail::allocations_left = -1;
    log::set_day_workers(-1);
    log::set_prefetch_workers(-1);
    events::set_render_threads(0);
    return answer;
  };
  const Helpers threaded_forms[] = {Helpers::prefetch, Helpers::day_workers};
  // The reference for the comparisons below. Its status and row count are checked first, since two
  // equally empty answers would also match.
  const auto serial = run(Helpers::none, {});
  ASSERT_EQ(serial.first, 0);
  std::size_t rows = 0;
  // Stepping `at` by one after a match makes the next search start behind it; without that the
  // same tag would be found forever.
  for (std::size_t at = 0; (at = serial.second.find("<tr>", at)) != std::string::npos; ++at) ++rows;
  ASSERT_EQ(rows, 2u * 6000u);  // the 10000th row ends the walk after its day
  struct Case {
    const char* name;
    Faults faults;
  };
  const Case cases[] = {
      {"nothing fails", {}},
      {"no plan", {.plan = 0}},
      {"plan of one file", {.plan = 3}},
      {"no chunk buffer", {.chunks = 0}},
      {"chunk buffers run out", {.chunks = 5}},
      {"no render memory", {.render = 0}},
      {"render memory runs out", {.render = 7}},
      {"no helper thread", {.threads = 0}},
      {"one prefetch worker and no renderer", {.threads = 1}},
      {"three helpers", {.threads = 3}},
  };
  for (const Helpers helpers : threaded_forms) {
    SCOPED_TRACE(helpers == Helpers::prefetch ? "prefetch" : "day workers");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto got = run(helpers, c.faults);
      EXPECT_EQ(got.first, serial.first);
      // Compared inside EXPECT_TRUE so that a mismatch does not print two pages of 12000 rows; the
      // sizes on the next line give a short hint instead.
      EXPECT_TRUE(got.second == serial.second);
      EXPECT_EQ(got.second.size(), serial.second.size());
    }
  }
  // Without the first day's event list: status 1 and nothing printed.
  const auto none = run(Helpers::none, {.event_list = 0});
  EXPECT_EQ(none, std::make_pair(1, std::string()));
  for (const Helpers helpers : threaded_forms) EXPECT_TRUE(run(helpers, {.event_list = 0}) == none);
  // Fewer blocks of the list as they are asked for. With prefetch the list
  // grows as the reader's alone, so each answer is the same. The day workers
  // hand the list whole days (other allocations, and fewer), so theirs is one
  // the reader alone gives at some point: all, the first day alone, nothing.
  // Among the answers is the first day printed without the rest.
  std::set<std::pair<int, std::string>> serial_answers{serial, none};
  // Collected now and checked after the loop, because the matching serial answer may belong to a
  // different block count and may not have been seen yet.
  std::vector<std::pair<int, std::string>> day_worker_answers;
  bool first_day_alone = false;
  for (long blocks = 1; blocks <= 25; ++blocks) {
    SCOPED_TRACE(blocks);
    const auto alone = run(Helpers::none, {.event_list = blocks});
    serial_answers.insert(alone);
    const auto prefetched = run(Helpers::prefetch, {.event_list = blocks});
    EXPECT_EQ(prefetched.first, alone.first);
    EXPECT_TRUE(prefetched.second == alone.second);
    day_worker_answers.push_back(run(Helpers::day_workers, {.event_list = blocks}));
    // Status 0 with a shorter text means rows were printed but a later day failed. Without such an
    // answer the limits tried would have missed the partial case, so the flag is required at the
    // end.
    if (alone.first == 0 && alone.second.size() < serial.second.size()) first_day_alone = true;
  }
  for (std::size_t i = 0; i < day_worker_answers.size(); ++i) {
    // Index 0 belongs to a limit of 1 block, so the trace shows the limit that was used.
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(serial_answers.count(day_worker_answers[i]), 1u);
  }
  EXPECT_TRUE(first_day_alone);
}

TEST(EncodeLinkValue, KeepsAppliancesOwnValuesAndEncodesTheRest) {
  struct Case {
    const char* text;
    const char* encoded;
  };
  // Letters, digits and the punctuation of the third row pass unchanged, so a filter such as
  // "@4000001;a_1f" stays readable. Other bytes become a percent sign and two upper-case hex
  // digits. The last row holds bytes that are negative where char is signed; they must still give
  // two digits, as in %80.
  const Case cases[] = {
      {"", ""},
      {"@4000001;a_1f", "@4000001;a_1f"},
      {"Az09@;_-.*/:,", "Az09@;_-.*/:,"},
      {"&#%+=?", "%26%23%25%2B%3D%3F"},
      {"\"'<> ", "%22%27%3C%3E%20"},
      {"\x01\t\r\x1f\x7f", "%01%09%0D%1F%7F"},
      {"\x80\xff", "%80%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode_link_value(c.text), c.encoded);
  }
  // A null pointer is accepted and gives the same result as empty text.
  EXPECT_EQ(encode_link_value(nullptr), "");
}

}  // namespace audit::app
