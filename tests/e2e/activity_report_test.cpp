// Activity requests end to end: session records in day files, the forward
// walk over the period, the extra status file and both output forms.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/appliance_tree.h"
#include "support/log_builders.h"

namespace audit::test {

namespace {

// The top six bits give the kind (id_kind): hq and sales are 1, domains; pc7 and gw1 are 2,
// devices; alice and bob are 3, annotated names.
constexpr std::uint32_t hq = 0x4000002;
constexpr std::uint32_t sales = 0x4000005;
constexpr std::uint32_t alice = 0x0c000011;
constexpr std::uint32_t bob = 0x0c000012;
constexpr std::uint32_t pc7 = 0x08000021;
constexpr std::uint32_t gw1 = 0x08000031;

// Each is midnight UTC of its day, so an offset added to one reads as a time of day: nov30 + 3600
// is 01:00 on that day.
constexpr std::uint32_t nov29 = 1417219200;
constexpr std::uint32_t nov30 = 1417305600;
constexpr std::uint32_t dec1 = 1417392000;
constexpr std::uint32_t dec2 = 1417478400;
constexpr std::uint32_t dec5 = 1417737600;
constexpr std::uint32_t feb1 = 1391212800;
constexpr std::uint32_t feb10 = 1391990400;
constexpr std::uint32_t feb28 = 1393545600;
constexpr std::uint32_t mar1 = 1393632000;

// The byte a session record begins with; it decides how the fields behind it are read.
constexpr std::uint8_t END_ALL = 0x80, RUNNING = 0x81, UPDATE = 0x82, START = 0x83,
                       END_IDLE = 0x84, END = 0x85;

// Names resolve only from files the walk reads, so each test puts these lines into the first day
// of its period.
std::string names() {
  return name_line(hq, "HQ") + name_line(sales, "Sales") + name_line(alice, "Alice") +
         name_line(bob, "Bob") + name_line(pc7, "PC7") + name_line(gw1, "GW1");
}

// START: time, user, user's domain, filter domain, agent, agent's domain,
// appliance, appliance's domain, session id, type.
std::string start(std::uint32_t time, std::uint32_t user, std::uint32_t filter,
                  std::uint32_t agent, std::uint32_t agent_domain, std::uint32_t session_id,
                  std::uint32_t type) {
  // The user's domain is fixed to sales and the appliance to gw1 in hq; tests vary the filter
  // domain and the agent, which decide the star and the agent cell.
  return session_record(START, {time, user, sales, filter, agent, agent_domain, gw1, hq,
                                session_id, type});
}

// An empty last field would read as missing (type 1): write 0 as a byte.
std::string start_type_zero(std::uint32_t time, std::uint32_t user, std::uint32_t agent,
                            std::uint32_t agent_domain, std::uint32_t session_id) {
  std::string record =
      session_record(START, {time, user, sales, sales, agent, agent_domain, gw1, hq, session_id});
  // Takes off the line end so that one more field can follow the session id.
  record.pop_back();
  return record + "\t" + base128(0, false) + "\n";
}

// A session already open when its day file begins: `began` may lie before that day, and `bytes` is
// the count so far.
std::string running(std::uint32_t time, std::uint32_t user, std::uint32_t agent,
                    std::uint32_t session_id, std::uint32_t began, std::uint64_t bytes,
                    std::uint32_t type) {
  return session_record(RUNNING, {time, user, sales, sales, agent, sales, gw1, hq, session_id,
                                  began, bytes, type});
}

const char* const catalogue = "1;Login;%1\n";

// The columns of act0/31: User, Domain, Appliance and Agent join the four that act0/1 prints
// alone.
const char* const html_head_0x31 =
    "<thead><tr class=\"ui-widget-header\"><th sortas=\"date\">Connected</th>"
    "<th sortas=\"text\">User</th><th sortas=\"text\">Domain</th>"
    "<th sortas=\"text\">Appliance</th><th sortas=\"text\">Agent</th>"
    "<th sortas=\"numkey\">Duration</th><th sortas=\"numkey\">Data</th>"
    "<th sortas=\"numkey\">Avg.</th></tr></thead><tbody>\n";

}  // namespace

// Three sessions cross the walk: 1 spans all three files, 2 begins on the last day, and 3 was
// already open before the first. Rows are expected in the order of these ids, not of their
// connection times.
TEST_F(ApplianceTree, ActivityHtmlWalksForwardAcrossAMonthBoundary) {
  write_catalogue("en", catalogue);
  set_current(2014, 12, 2);
  // Session 3 takes its start from the RUNNING record and its end from the next file: dec1 + 10 -
  // (nov29 + 3600) = 169210 seconds, or 47:00:10.
  write_day(2014, 11, 30,
            names() + running(nov30 + 100, bob, pc7, 3, nov29 + 3600, 5000, 1) +
                start(nov30 + 3600, alice, sales, pc7, sales, 1, 2) +
                session_record(UPDATE, {nov30 + 3660, 1, 100}),
            true);
  write_day(2014, 12, 1,
            // RUNNING records count only in the first file of the walk.
            running(dec1 + 5, alice, pc7, 4, nov29, 9999, 1) +
                session_record(UPDATE, {dec1, 1, 2000}) + session_record(END, {dec1 + 10, 3, 6000}),
            true);
  // END_IDLE's last field is idle time to take off the end: session 1 ends at dec2 + 100 - 100,
  // which makes 169200 seconds from nov30 + 3600. Session 2 has neither an update nor an end, so
  // its duration and data are 0.
  write_day(2014, 12, 2,
            session_record(END_IDLE, {dec2 + 100, 1, 3000, 100}) +
                start_type_zero(dec2 + 200, bob, gw1, hq, 2));
  // Older than the period: never read.
  write_day(2014, 11, 29, names() + start(nov29, alice, sales, pc7, sales, 5, 2), true);

  // Three days back from the current one, with times shown 60 minutes ahead of UTC: the start at
  // nov30 + 3600 prints as 02:00:00. The Avg. key is bytes per second rounded up, and the text is
  // eight times that: 3000 / 169200 gives 1 and 8 bps.
  const RunResult r = run_tool({"-p", "3", "60", "act0/31", "*"});
  EXPECT_EQ(r.status, 0);
  const std::string rows =
      std::string(html_head_0x31) +
      "<tr><td>2014-11-30 02:00:00</td><td x=\"0c000011\">Alice</td>"
      "<td x=\"04000005\">Sales</td><td x=\"08000031\">GW1</td>"
      "<td x=\"08000021\">PC7 [From Device]</td><td align=right key=\"169200\">47:00:00</td>"
      "<td align=right key=\"3000\">3000 </td><td align=right key=\"1\">8 bps</td></tr>\n"
      "<tr><td>2014-12-02 01:03:20</td><td x=\"0c000012\">Bob</td>"
      "<td x=\"04000002\">HQ</td><td x=\"08000031\">GW1</td><td><i>Connect All</i></td>"
      "<td align=right key=\"0\">0:00:00</td><td align=right key=\"0\">0 </td>"
      "<td align=right key=\"0\">0</td></tr>\n"
      "<tr><td>2014-11-29 02:00:00</td><td x=\"0c000012\">Bob</td>"
      "<td x=\"04000005\">Sales</td><td x=\"08000031\">GW1</td>"
      "<td x=\"08000021\">PC7 [KXP]</td><td align=right key=\"169210\">47:00:10</td>"
      "<td align=right key=\"6000\">6000 </td><td align=right key=\"1\">8 bps</td></tr>\n"
      "<tr class=\"ui-widget-header\"><td colspan=5 align=left>Total</td>"
      "<td align=right key=\"338410\">94:00:10</td><td align=right key=\"9000\">9000 </td>"
      "<td align=right key=\"1\">8 bps</td></tr>\n"
      "\n"
      "</tbody>\n";
  // Must stop the test on short output, since the substr from rows.size() below would throw.
  ASSERT_GE(r.out.size(), rows.size());
  EXPECT_EQ(r.out.substr(0, rows.size()), rows);
  // The walk ended on the current day, so the footer runs to the clock.
  const std::string footer = r.out.substr(rows.size());
  // The end time changes with every run, so only its shape is checked.
  EXPECT_TRUE(std::regex_match(
      footer, std::regex("2014-11-30 00:00:00 - [0-9]{4}-[0-9]{2}-[0-9]{2} "
                         "[0-9]{2}:[0-9]{2}:[0-9]{2} UTC\n")))
      << footer;
}

// With the current day a first of the month, the report runs over all of February and leaves out
// March 1. All three text sections are asked for: users, agents per appliance, and the sessions
// themselves.
TEST_F(ApplianceTree, ActivityReportOnTheFirstCoversThePreviousMonth) {
  write_catalogue("en", catalogue);
  set_current(2014, 3, 1);
  // Session 9 began an hour before the month and still counts in full: 7200 seconds, connected
  // 2014-01-31 23:00:00.
  write_day(2014, 2, 1,
            names() + running(feb1, alice, pc7, 9, feb1 - 3600, 7200, 1) +
                session_record(END, {feb1 + 3600, 9, 7200}),
            true);
  // This is the one session whose filter domain, 0x4000006, is not the requested 4000005. It is
  // still counted, but its user is printed as *Bob.
  write_day(2014, 2, 10,
            start(feb10, bob, 0x4000006, pc7, sales, 10, 2) +
                session_record(END, {feb10 + 60, 10, 60000}),
            true);
  // The agent is the appliance itself, which prints as Connect All. The idle 100 seconds come off,
  // leaving 300.
  write_day(2014, 2, 28,
            start(feb28, alice, sales, gw1, hq, 11, 1) +
                session_record(END_IDLE, {feb28 + 400, 11, 100, 100}),
            true);
  // The current day is not part of the previous month.
  write_day(2014, 3, 1,
            names() + start(mar1, alice, sales, pc7, sales, 12, 2) +
                session_record(END, {mar1 + 10, 12, 10}));

  const RunResult r = run_tool({"-p", "7", "0", "actrep4000005/7", "*"});
  EXPECT_EQ(r.status, 0);
  // Alice's two sessions add up to 7200 + 300 seconds and 7200 + 100 bytes. Larger byte counts
  // print in whole KB, rounded down: 60000 / 1024 gives 58. The total rate is 67300 / 7560,
  // rounded up to 9 bytes per second, hence 72 bps.
  EXPECT_EQ(r.out,
            "Alice\t2\t2:05:00\t7300 \t8 bps\n"
            "*Bob\t1\t0:01:00\t58 KB\t8000 bps\n"
            "\xff\x01Total\t3\t2:06:00\t65 KB\t72 bps\n"
            "\n"
            "HQ\\GW1\tConnect All [KXP]\t1\t0:05:00\t100 \t8 bps\n"
            "HQ\\GW1\tSales\\PC7 [KXP]\t2\t2:01:00\t65 KB\t80 bps\n"
            "\xff\x01Total\t\t3\t2:06:00\t65 KB\t72 bps\n"
            "\n"
            "\xff\x86\n\xff\x86HQ\\GW1:\n"
            "2014-01-31 23:00:00\tAlice\tSales\\PC7 [KXP]\t2:00:00\t7200 \t8 bps\n"
            "2014-02-10 00:00:00\t*Bob\tSales\\PC7 [From Device]\t0:01:00\t58 KB\t8000 bps\n"
            "2014-02-28 00:00:00\tAlice\tConnect All [KXP]\t0:05:00\t100 \t8 bps\n"
            "\xff\x01Total\t3 Sessions\t\t2:06:00\t65 KB\t72 bps\n"
            "\n"
            "2014-02-01 00:00:00 - 2014-02-29 23:59:59 UTC\n");
}

// Five like sessions differ only in what the status file says of them; only the one with an update
// and no end marker may come out as a live row, class "up".
TEST_F(ApplianceTree, ExtraStatusFileMarksLiveSessions) {
  write_catalogue("en", catalogue);
  set_current(2014, 12, 5);
  std::string day = names();
  for (std::uint32_t id = 1; id <= 5; ++id) day += start(dec5 + id * 100, alice, sales, pc7, sales, id, 2);
  // Session 5 is absent from the status file: its update in the day file gives it 1000 - 500 = 500
  // seconds but does not make it live.
  day += session_record(UPDATE, {dec5 + 1000, 5, 50});
  write_day(2014, 12, 5, day);
  // All status lines share one time, so the durations differ by the start alone: session 1 gets
  // 2000 - 100 = 1900 seconds, session 4 gets 1600.
  const std::string update_head = std::string(1, static_cast<char>(UPDATE)) +
                                  base128(dec5 + 2000) + "\t";
  write_file("status.live",
             // live
             update_head + base128(1) + "\t" + base128(1000) + "\n" +
                 // the marker ends the byte count, follows it, or stands in its place
                 update_head + base128(2) + "\t" + base128(2000) + "0\n" +
                 update_head + base128(3) + "\t" + base128(3000) + "\t0\n" +
                 update_head + base128(4) + "\t0\n");

  const RunResult r = run_tool({"-Sstatus.live", "1", "0", "act0/1", "*"});
  EXPECT_EQ(r.status, 0);
  // Sessions 2 to 4 still take their end time from the marked lines. Session 4 has the marker
  // where the bytes would be, so its data stays 0.
  EXPECT_EQ(r.out,
            "<thead><tr class=\"ui-widget-header\"><th sortas=\"date\">Connected</th>"
            "<th sortas=\"numkey\">Duration</th><th sortas=\"numkey\">Data</th>"
            "<th sortas=\"numkey\">Avg.</th></tr></thead><tbody>\n"
            "<tr class=\"up\"><td>2014-12-05 00:01:40</td><td align=right key=\"1900\">0:31:40</td>"
            "<td align=right key=\"1000\">1000 </td><td align=right key=\"1\">8 bps</td></tr>\n"
            "<tr><td>2014-12-05 00:03:20</td><td align=right key=\"1800\">0:30:00</td>"
            "<td align=right key=\"2000\">2000 </td><td align=right key=\"2\">16 bps</td></tr>\n"
            "<tr><td>2014-12-05 00:05:00</td><td align=right key=\"1700\">0:28:20</td>"
            "<td align=right key=\"3000\">3000 </td><td align=right key=\"2\">16 bps</td></tr>\n"
            "<tr><td>2014-12-05 00:06:40</td><td align=right key=\"1600\">0:26:40</td>"
            "<td align=right key=\"0\">0 </td><td align=right key=\"0\">0</td></tr>\n"
            "<tr><td>2014-12-05 00:08:20</td><td align=right key=\"500\">0:08:20</td>"
            "<td align=right key=\"50\">50 </td><td align=right key=\"1\">8 bps</td></tr>\n"
            "<tr class=\"ui-widget-header\"><td colspan=1 align=left>Total</td>"
            "<td align=right key=\"7500\">2:05:00</td><td align=right key=\"6050\">6050 </td>"
            "<td align=right key=\"1\">8 bps</td></tr>\n"
            "\n"
            "</tbody>\n");
  // The run removes the status file once it has read it.
  EXPECT_FALSE(exists("status.live"));
}

TEST_F(ApplianceTree, EndAllClosesEverySessionAndLaterEndsAreIgnored) {
  write_catalogue("en", catalogue);
  set_current(2014, 12, 5);
  // END_ALL closes a session at its last update, not at its own time: session 1 lasts 60 seconds,
  // not 100, and session 2, never updated, lasts 0. The two END records come after that and must
  // not bring in their 900 bytes.
  write_day(2014, 12, 5,
            names() + start(dec5, alice, sales, pc7, sales, 1, 2) +
                session_record(UPDATE, {dec5 + 60, 1, 400}) +
                start(dec5 + 10, bob, sales, pc7, sales, 2, 2) +
                session_record(END_ALL, {dec5 + 100}) +
                session_record(END, {dec5 + 200, 1, 900}) +
                session_record(END, {dec5 + 200, 2, 900}));
  const RunResult r = run_tool({"1", "0", "actrep0/2", "*"});
  EXPECT_EQ(r.status, 0);
  // 400 bytes in 60 seconds round up to 7 per second, hence 56 bps.
  EXPECT_EQ(r.out,
            "Alice\t1\t0:01:00\t400 \t56 bps\n"
            "Bob\t1\t0:00:00\t0 \t0\n"
            "\xff\x01Total\t2\t0:01:00\t400 \t56 bps\n"
            "\n");
}

TEST_F(ApplianceTree, RunningRecordCutShortClosesTheOpenSession) {
  write_catalogue("en", catalogue);
  set_current(2014, 12, 5);
  // The cut record names open session 1, which ends at its last update: 30 seconds and 300 bytes.
  // The update at dec5 + 60 then finds nothing open, and no second session appears in the count.
  write_day(2014, 12, 5,
            names() + start(dec5, alice, sales, pc7, sales, 1, 2) +
                session_record(UPDATE, {dec5 + 30, 1, 300}) +
                // Fields up to the session id only: no start time, no bytes.
                session_record(RUNNING, {dec5 + 40, alice, sales, sales, pc7, sales, gw1, hq, 1}) +
                session_record(UPDATE, {dec5 + 60, 1, 600}));
  const RunResult r = run_tool({"1", "0", "actrep0/3", "*"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Alice\t1\t0:00:30\t300 \t80 bps\n"
            "\xff\x01Total\t1\t0:00:30\t300 \t80 bps\n"
            "\n"
            "\xff\x86\n\xff\x86HQ\\GW1:\n"
            "2014-12-05 00:00:00\tAlice\tSales\\PC7 [From Device]\t0:00:30\t300 \t80 bps\n"
            "\xff\x01Total\t1 Session\t\t0:00:30\t300 \t80 bps\n"
            "\n");
}

TEST_F(ApplianceTree, ActivityWithoutSessions) {
  struct Case {
    const char* selector;
    int status;
    const char* out;
  };
  // Each section asked for leaves one empty line: /1 asks for one section, /7 for three. Without
  // "rep" an empty result also shows in the exit status, 1.
  const Case cases[] = {
      {"act0/1", 1, "\n"},           // no row: no closing markup
      {"act0/7", 1, "\n\n\n"},
      {"actrep0/7", 0, "\n\n\n"},    // a report with "rep" always succeeds
  };
  write_catalogue("en", catalogue);
  set_current(2014, 12, 5);
  // The day holds an ordinary event but no session record, so the file is there to be read and
  // still yields no row.
  write_day(2014, 12, 5, names() + event_line(dec5, alice, sales, 0, 0, 1, "x"));
  for (const Case& c : cases) {
    // Names the selector in a failure, since all cases share the same checks.
    SCOPED_TRACE(c.selector);
    const RunResult r = run_tool({"1", "0", c.selector, "*"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace audit::test
