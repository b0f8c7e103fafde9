// End-to-end period walks: which day files are read, in which order, plain
// or compressed, and the current-day link.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/appliance_tree.h"
#include "support/log_builders.h"

namespace audit::test {

namespace {

// Builds small audit trees day by day, runs the tool on them and tells from the printed rows which
// day files it read. Each day's event carries its own date as text, so the last cells of the HTML
// rows spell out the walk in order. The day files and the current-day link must both be in place
// before the tool runs. Dates are bare numbers that nothing here validates, which lets a case name
// February 29 of 2023.
struct Date {
  int year, month, day;
};

std::string date_text(const Date& d) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year, d.month, d.day);
  return text;
}

// Read as UTC, so the machine's time zone has no effect. timegm normalises: 2023-02-29 gives noon
// of March 1, while date_text() still prints 2023-02-29, so the cases compare the text and not the
// time.
std::uint32_t noon(const Date& d) {
  std::tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = 12;
  return static_cast<std::uint32_t>(timegm(&tm));
}

std::string day_event(const Date& d, const std::string& text) {
  return event_line(noon(d), 0x2a, 0x4000001, 0x105, 0, 1, text);
}

// The information cells of an HTML event list, in output order.
std::vector<std::string> infos(const std::string& out) {
  // Matches only a cell that closes its row and holds no markup; a last cell with a tag inside is
  // passed over.
  static const std::regex cell("<td>([^<]*)</td></tr>\n");
  std::vector<std::string> found;
  for (std::sregex_iterator it(out.begin(), out.end(), cell), end; it != end; ++it)
    found.push_back((*it)[1].str());
  return found;
}

class PeriodScan : public ApplianceTree {
 protected:
  void SetUp() override {
    ApplianceTree::SetUp();
    write_catalogue("en", "1;Day;%1\n");
  }

  // Each day gets its date as the event text in the file the walk should
  // read, and a decoy in the other form, so a wrong choice shows.
  void write_days(const Date& current, const std::vector<Date>& days) {
    for (const Date& d : days) {
      // The current day is expected in one form and older days in the other, so the flag is
      // negated for the real file and used as is for the decoy.
      const bool is_current =
          d.year == current.year && d.month == current.month && d.day == current.day;
      write_day(d.year, d.month, d.day, day_event(d, date_text(d)), !is_current);
      write_day(d.year, d.month, d.day, day_event(d, "decoy " + date_text(d)), is_current);
    }
    set_current(current.year, current.month, current.day);
  }
};

}  // namespace

TEST_F(PeriodScan, ReadsTheDaysOfThePeriodNewestFirst) {
  struct Case {
    const char* name;
    Date current;
    const char* period;
    std::vector<Date> files;
    std::vector<std::string> read;
  };
  // All but the second case also store a day beyond the period, to catch a walk that goes too far:
  // 7 days from May 3 are three in May and four in April, down to the 27th, so the 26th must stay
  // unread.
  const Case cases[] = {
      {"7 days on the 3rd with the previous month", {2024, 5, 3}, "7",
       {{2024, 5, 3}, {2024, 5, 2}, {2024, 5, 1}, {2024, 4, 30}, {2024, 4, 29},
        {2024, 4, 28}, {2024, 4, 27}, {2024, 4, 26}},
       {"2024-05-03", "2024-05-02", "2024-05-01", "2024-04-30", "2024-04-29", "2024-04-28",
        "2024-04-27"}},
      {"7 days on the 3rd without the previous month", {2024, 5, 3}, "7",
       {{2024, 5, 3}, {2024, 5, 2}, {2024, 5, 1}},
       {"2024-05-03", "2024-05-02", "2024-05-01"}},
      {"March 1 steps back to February 29", {2023, 3, 1}, "3",
       {{2023, 3, 1}, {2023, 2, 29}, {2023, 2, 28}, {2023, 2, 27}},
       {"2023-03-01", "2023-02-29", "2023-02-28"}},
      {"a missing February 29 still counts", {2023, 3, 1}, "3",
       {{2023, 3, 1}, {2023, 2, 28}, {2023, 2, 27}},
       {"2023-03-01", "2023-02-28"}},
      {"day count crosses the year", {2024, 1, 2}, "3",
       {{2024, 1, 2}, {2024, 1, 1}, {2023, 12, 31}, {2023, 12, 30}},
       {"2024-01-02", "2024-01-01", "2023-12-31"}},
      {"mtd stops at the 1st", {2024, 5, 3}, "mtd",
       {{2024, 5, 3}, {2024, 5, 2}, {2024, 5, 1}, {2024, 4, 30}},
       {"2024-05-03", "2024-05-02", "2024-05-01"}},
      {"ytd stops at January 1", {2024, 1, 2}, "ytd",
       {{2024, 1, 2}, {2024, 1, 1}, {2023, 12, 31}},
       {"2024-01-02", "2024-01-01"}},
      {"period 0 reads one day", {2024, 5, 3}, "0",
       {{2024, 5, 3}, {2024, 5, 2}}, {"2024-05-03"}},
      {"a negative period reads nothing", {2024, 5, 3}, " -2",
       {{2024, 5, 3}, {2024, 5, 2}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Days left from the case before would be read too: the second case needs April to be absent.
    std::filesystem::remove_all(root() + "/db/audit");
    write_days(c.current, c.files);
    const RunResult r = run_tool({c.period, "0", "", "*"});
    EXPECT_EQ(r.status, c.read.empty() ? 1 : 0);
    EXPECT_EQ(infos(r.out), c.read);
  }
}

TEST_F(PeriodScan, RowLimitReadsTheRestOfThatDayAndNoOlderOne) {
  const Date today{2024, 5, 3};
  const Date yesterday{2024, 5, 2};
  std::string day;
  // The events are a second apart, so the last falls at 14:46:40, still on the same day.
  for (int i = 0; i < 10001; ++i) day += event_line(noon(today) + i, 0x2a, 0x4000001, 0x105, 0, 1, "t");
  write_day(2024, 5, 3, day);
  write_day(2024, 5, 2, day_event(yesterday, "older"), true);
  set_current(2024, 5, 3);
  // A period of 2 covers yesterday as well, so only the row limit can keep "older" out.
  const RunResult r = run_tool({"2", "0", "", "*"});
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> read = infos(r.out);
  EXPECT_EQ(read.size(), 10001u);
  EXPECT_EQ(r.out.find("older"), std::string::npos);
  EXPECT_EQ(r.out.find("Load more"), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - 9), "</tbody>\n");
}

TEST_F(PeriodScan, UnusableCurrentLinkEndsWithOne) {
  const char* targets[] = {"2024/02/30", "2024/13/01", "2024/04/31", "2024/00/05",
                           "2024/05",    "abc",        "2024//03"};
  // Three days back from a tolerated 2024/02/30 would reach this file, so accepting the bad link
  // would show as output.
  write_day(2024, 2, 28, day_event({2024, 2, 28}, "x"));
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    set_current_target(target);
    // With -p a footer could be printed even without rows; empty output shows that the run ends
    // before that.
    const RunResult r = run_tool({"-p", "3", "0", "", "*"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
  }
  // Removes the link itself, not the day file, leaving a tree with data but no current day.
  std::filesystem::remove(root() + "/db/audit/.current");
  const RunResult missing = run_tool({"-p", "3", "0", "", "*"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
}

}  // namespace audit::test
