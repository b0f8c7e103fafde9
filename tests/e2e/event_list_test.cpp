// End-to-end event lists: the HTML table over plain and compressed days, the
// mobile pages and their "Load more" link, the -S extra file and -p.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "support/appliance_tree.h"
#include "support/test_util.h"
#include "support/log_builders.h"

namespace audit::test {

namespace {

// The ids are in hex so they can be matched with the expected cells, where an id appears as eight
// hex digits in the x attribute: 0x2a becomes 0000002a and 0x4000001 becomes 04000001. Changing an
// id here means changing the cell strings below too.
constexpr std::uint32_t root_domain = 0x4000001;
constexpr std::uint32_t alice = 0x2a;
constexpr std::uint32_t bob = 0x2b;
constexpr std::uint32_t gateway = 0x105;

// Fields are code, event name and information text, where %1 stands for the event's own text, so
// code 1 with "a1" gives "a1 logged in". Only code 5 has a fourth field, and only its event cell
// is expected in bold.
const char* const catalogue =
    "1;Login;%1 logged in\n"
    "3;Logout;%1 left\n"
    "5;Config saved;Configuration saved;1\n";

const std::string table_head =
    "<thead><tr class=\"ui-widget-header\"><th sortas=\"date\">Time</th>"
    "<th sortas=\"domain\">Domain</th><th sortas=\"text\">User</th>"
    "<th sortas=\"text\">Event</th><th sortas=\"text\">Object</th>"
    "<th sortas=\"text\">Information</th></tr></thead><tbody>\n";

// Takes the user, event and object as complete cells because their markup varies: an event without
// an object has a bare <td></td> with no x attribute. Only the time and the information are
// wrapped here.
std::string row(const std::string& time, const std::string& user_cell,
                const std::string& event_cell, const std::string& object_cell,
                const std::string& info) {
  return "<tr><td>" + time + "</td><td x=\"04000001\">ROOT</td>" + user_cell + event_cell +
         object_cell + "<td>" + info + "</td></tr>\n";
}

const std::string alice_cell = "<td x=\"0000002a\">alice</td>";
const std::string bob_cell = "<td x=\"0000002b\">bob</td>";
const std::string gateway_cell = "<td x=\"00000105\">gw-1</td>";
const std::string login_cell = "<td>Login</td>";

class EventList : public ApplianceTree {
 protected:
  // This override hides the base version, so the base set-up has to be called explicitly before
  // the catalogue is written.
  void SetUp() override {
    ApplianceTree::SetUp();
    write_catalogue("en", catalogue);
  }

  // A day of `count` logins by alice on gw-1, one a minute from 10:01, with
  // the texts <tag>1 .. <tag><count>.
  std::string logins(int year, int month, int day, int count, const std::string& tag) {
    std::string text;
    // Events go into the file oldest first. The minute is passed on unreduced, so i = 60 asks for
    // 10:60, which item() expects to be shown as 11:00.
    for (int i = 1; i <= count; ++i) {
      text += event_line(utc(year, month, day, 10, i), alice, root_domain, gateway, 0, 1,
                         tag + std::to_string(i));
    }
    return text;
  }

  // Mirrors the times of logins(): i = 49 gives 10:49:00 and i = 60 gives 11:00:00. The two must
  // change together.
  static std::string item(const std::string& date, int i, const std::string& tag) {
    char time[32];
    std::snprintf(time, sizeof time, "%s %02d:%02d:00", date.c_str(), 10 + i / 60, i % 60);
    return std::string("<li>") + time + " - ROOT - alice - Login - gw-1 - " + tag +
           std::to_string(i) + " logged in</li>\n";
  }

  // Both ends are included and the numbers run downwards, so 49 to 1 gives 49 entries with the
  // latest on top.
  static std::string items(const std::string& date, int from, int down_to,
                           const std::string& tag) {
    std::string text;
    for (int i = from; i >= down_to; --i) text += item(date, i, tag);
    return text;
  }

  // The values of obj and back are inserted as they are, so a caller must pass them already
  // percent-encoded. No newline follows the link.
  static std::string more_link(const std::string& obj, const std::string& skip,
                               const std::string& back) {
    return "<li><a href=\"auditview.cgi?obj=" + obj + "&skip=" + skip + "&back=" + back +
           "\" data-role=button data-transition=\"none\">Load more....</a></li>";
  }

  const std::string names = name_line(alice, "alice") + name_line(gateway, "gw-1");
};

}  // namespace

TEST_F(EventList, SevenDaysOverPlainAndCompressedFiles) {
  set_current(2024, 3, 3);
  write_day(2024, 3, 3,
            names + event_line(utc(2024, 3, 3, 10, 0), alice, root_domain, gateway, 0, 1, "alice") +
                event_line(utc(2024, 3, 3, 11, 30), alice, root_domain, gateway, 0, 5, ""));
  // For the current day the plain file must win over the compressed one, so "decoy" is absent from
  // the expected table.
  write_day(2024, 3, 3, event_line(utc(2024, 3, 3, 9, 0), alice, root_domain, gateway, 0, 1, "decoy"),
            true);
  // Bob is named only in this file, yet his event of February 27 must also show the name. His
  // events carry object 0, which gives the empty object cell.
  write_day(2024, 3, 2,
            name_line(bob, "bob") +
                event_line(utc(2024, 3, 2, 9, 0), bob, root_domain, 0, 0, 3, "bob"),
            true);
  // For a past day the preference is the other way round: the compressed file is used and this
  // plain one must be ignored.
  write_day(2024, 3, 2, event_line(utc(2024, 3, 2, 8, 0), bob, root_domain, 0, 0, 3, "decoy"));
  write_day(2024, 3, 1,
            event_line(utc(2024, 3, 1, 8, 0), alice, root_domain, gateway, 0, 1, "a1"), true);
  // An older file's name never replaces the newer one.
  write_day(2024, 2, 29,
            name_line(alice, "mallory") +
                event_line(utc(2024, 2, 29, 7, 0), alice, root_domain, gateway, 0, 1, "a2"),
            true);
  // February 28 is missing and still counts as a day of the period.
  write_day(2024, 2, 27, event_line(utc(2024, 2, 27, 6, 0), bob, root_domain, 0, 0, 3, "b2"),
            true);
  // The last day inside the period: March 3, 2 and 1, then February 29, 28, 27 and 26 make seven,
  // so February 25 falls outside.
  write_day(2024, 2, 26,
            event_line(utc(2024, 2, 26, 5, 0), alice, root_domain, gateway, 0, 1, "a3"), true);
  write_day(2024, 2, 25,
            event_line(utc(2024, 2, 25, 4, 0), alice, root_domain, gateway, 0, 1, "too old"),
            true);

  // The arguments are the number of days, the offset in minutes, the event codes (empty selects
  // all of them) and the selected objects.
  const RunResult r = run_tool({"7", "0", "", "*"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            table_head +
                row("2024-03-03 11:30:00", alice_cell, "<td><b>Config saved</b></td>",
                    gateway_cell, "Configuration saved") +
                row("2024-03-03 10:00:00", alice_cell, login_cell, gateway_cell,
                    "alice logged in") +
                row("2024-03-02 09:00:00", bob_cell, "<td>Logout</td>", "<td></td>", "bob left") +
                row("2024-03-01 08:00:00", alice_cell, login_cell, gateway_cell,
                    "a1 logged in") +
                row("2024-02-29 07:00:00", alice_cell, login_cell, gateway_cell,
                    "a2 logged in") +
                row("2024-02-27 06:00:00", bob_cell, "<td>Logout</td>", "<td></td>", "b2 left") +
                row("2024-02-26 05:00:00", alice_cell, login_cell, gateway_cell,
                    "a3 logged in") +
                "</tbody>\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(EventList, OffsetShiftsShownTimes) {
  set_current(2024, 3, 3);
  write_day(2024, 3, 3,
            names + event_line(utc(2024, 3, 3, 10, 0), alice, root_domain, gateway, 0, 1, "x"));
  // An offset of -90 minutes moves 10:00 to 08:30.
  const RunResult r = run_tool({"1", "-90", "1", "*"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, table_head +
                       row("2024-03-03 08:30:00", alice_cell, login_cell, gateway_cell,
                           "x logged in") +
                       "</tbody>\n");
}

TEST_F(EventList, EmptyResultEndsWithOneAndNoMarkup) {
  set_current(2024, 3, 3);
  // The day does hold an event, so the empty result comes from the code filter and not from a
  // missing file.
  write_day(2024, 3, 3,
            names + event_line(utc(2024, 3, 3, 10, 0), alice, root_domain, gateway, 0, 1, "x"));
  const RunResult r = run_tool({"1", "0", "5", "*"});  // only code 5 asked for
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

TEST_F(EventList, MobilePageHoldsFortyNineEventsAndLinksToTheNext) {
  set_current(2024, 3, 3);
  write_day(2024, 3, 3, names + logins(2024, 3, 3, 60, "n"));

  // With -M two more arguments precede the selection: the start position as "days back;events to
  // skip", and the text for the link's back parameter.
  const RunResult first = run_tool({"-M", "1", "0", "", "0;0", "events", "*"});
  EXPECT_EQ(first.status, 5);
  // The position counts from the start of the day's file, so the first page holds the 49 earliest
  // events, printed latest first. Events 50 to 60 are left for the next page.
  EXPECT_EQ(first.out, items("2024-03-03", 49, 1, "n") + more_link("*", "0;49", "events"));

  const RunResult next = run_tool({"-M", "1", "0", "", "0;49", "events", "*"});
  EXPECT_EQ(next.status, 1);  // mobile rows are not counted
  EXPECT_EQ(next.out, items("2024-03-03", 60, 50, "n"));
}

TEST_F(EventList, MobileLinkPositionCrossesDays) {
  set_current(2024, 3, 3);
  write_day(2024, 3, 3, names + logins(2024, 3, 3, 30, "c"));
  write_day(2024, 3, 2, names + logins(2024, 3, 2, 30, "p"), true);

  const RunResult first = run_tool({"-M", "2", "0", "", "0;0", "events", "*"});
  EXPECT_EQ(first.status, 5);
  // The 30 events of March 3 leave room for 19 of March 2. The link therefore says 1;19: one day
  // back, with 19 events of that day already shown.
  EXPECT_EQ(first.out, items("2024-03-03", 30, 1, "c") + items("2024-03-02", 19, 1, "p") +
                           more_link("*", "1;19", "events"));

  const RunResult next = run_tool({"-M", "2", "0", "", "1;19", "events", "*"});
  EXPECT_EQ(next.status, 1);
  EXPECT_EQ(next.out, items("2024-03-02", 30, 20, "p"));
}

TEST_F(EventList, LoadMoreLinkEncodesHostileRequestText) {
  set_current(2024, 3, 3);
  // Fifty events are one more than a page holds, which is what makes the link appear.
  write_day(2024, 3, 3, names + logins(2024, 3, 3, 50, "n"));
  const RunResult r = run_tool(
      {"-M", "1", "0", "", "0;0", "view=all&evil=\"<x>\" 'y'#z", "@1\"><b>&y=1"});
  EXPECT_EQ(r.status, 5);
  // Quotes, angle brackets, ampersands, equals signs, spaces and the hash are encoded, while @ and
  // the apostrophe stay. Otherwise request text could close the href or add parameters.
  const std::string link =
      more_link("@1%22%3E%3Cb%3E%26y%3D1", "0;49",
                "view%3Dall%26evil%3D%22%3Cx%3E%22%20%27y%27%23z");
  // Without this check a shorter output would make the subtraction below wrap around and substr
  // throw.
  ASSERT_GE(r.out.size(), link.size());
  EXPECT_EQ(r.out.substr(r.out.size() - link.size()), link);
  // The selected domain is the first one, so its name is not repeated.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "<li>2024-03-03 10:49:00 -  - alice - Login - gw-1 - n49 logged in</li>\n");
}

TEST_F(EventList, ExtraFileContinuesTheCurrentDayAndIsDeleted) {
  set_current(2024, 3, 3);
  write_day(2024, 3, 3,
            names + event_line(utc(2024, 3, 3, 10, 0), alice, root_domain, gateway, 0, 1, "day"));
  // The extra file has no name lines, so the names in its row must come from the day file.
  write_file("db/audit/live",
             event_line(utc(2024, 3, 3, 12, 0), alice, root_domain, gateway, 0, 1, "live"));

  const RunResult r = run_tool({"-Sdb/audit/live", "1", "0", "1", "*"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, table_head +
                       row("2024-03-03 12:00:00", alice_cell, login_cell, gateway_cell,
                           "live logged in") +
                       row("2024-03-03 10:00:00", alice_cell, login_cell, gateway_cell,
                           "day logged in") +
                       "</tbody>\n");
  EXPECT_FALSE(exists("db/audit/live"));

  // Without the file the request is answered from the day file alone.
  const RunResult again = run_tool({"-Sdb/audit/live", "1", "0", "1", "*"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, table_head +
                           row("2024-03-03 10:00:00", alice_cell, login_cell, gateway_cell,
                               "day logged in") +
                           "</tbody>\n");
}

TEST_F(EventList, PeriodFooterShowsTheCurrentTimeOnBothSides) {
  set_current(2024, 3, 3);
  write_day(2024, 3, 3,
            names + event_line(utc(2024, 3, 3, 10, 0), alice, root_domain, gateway, 0, 1, "x"));
  // regex_match has to cover the whole remaining output, so nothing may follow the footer's
  // newline.
  const std::regex footer(
      R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) - (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) UTC\n)");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    // The exact output expected ahead of the footer. It is empty in the second case, where the
    // footer must still appear although the status is 1.
    std::string before;
  };
  const Case cases[] = {
      {"after rows", {"-p", "1", "0", "", "*"}, 0,
       table_head +
           row("2024-03-03 10:00:00", alice_cell, login_cell, gateway_cell, "x logged in") +
           "</tbody>\n"},
      {"without rows", {"-p", "1", "0", "5", "*"}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The footer shows the real clock, not the day given to set_current, so the run is bracketed
    // by two readings and the shown second must lie between them.
    const std::time_t before = std::time(nullptr);
    const RunResult r = run_tool(c.args);
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(r.status, c.status);
    // A mismatch ends the whole test here, which also keeps the next substr from starting past the
    // end of a short output.
    ASSERT_EQ(r.out.substr(0, c.before.size()), c.before);
    const std::string tail = r.out.substr(c.before.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(tail, m, footer)) << tail;
    EXPECT_EQ(m[1].str(), m[2].str());
    std::tm tm{};
    ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
    // timegm reads the fields as UTC, as the footer is labelled; mktime would shift them by the
    // local zone.
    const std::time_t shown = timegm(&tm);
    EXPECT_GE(shown, before);
    EXPECT_LE(shown, after);
  }
}

}  // namespace audit::test
