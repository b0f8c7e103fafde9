/*
 * Checks the text of the activity report character by character, in its tab-separated and HTML
 * forms, and the sorting behind it. Most tests send sessions through add() into the global session
 * table, choose sections and columns in run_settings, and compare what report() captures with a
 * literal. In report_flags, 0x01 asks for session rows, 0x02 for rows per user, 0x04 for rows per
 * agent; 0x10 and 0x20 add HTML name columns. The user and agent rows are made as sessions close,
 * so flags must be set before add(). The later tests call collect_sessions directly, and the last
 * compares threaded with single-threaded printing.
 */
#include "sessions/session_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/run_settings.h"
#include "events/parallel_render.h"
#include "log/helper_thread.h"
#include "support/appliance_tree.h"
#include "support/capture_out.h"
#include "tables/name_table.h"

namespace audit::sessions {

namespace {

using log::FieldState;
using log::RecordKind;
using log::SessionFields;

constexpr std::uint32_t t0 = 1417773600;  // 2014-12-05 10:00:00
// The HTML form writes ids as eight hex digits into the x attribute, so alice appears in the
// expected text as 0c000011 and gw1 as 08000031. A constant changed here has to be changed in
// those literals too.
constexpr std::uint32_t alice = 0x0c000011;
constexpr std::uint32_t bob = 0x0c000012;
// SetUp registers no name for this id, yet rows print it as (Relay). Its rows are left out when
// they carry no bytes, while a row of Alice with 0 bytes is still printed.
constexpr std::uint32_t relay = 22;
constexpr std::uint32_t sales = 0x04000005;
constexpr std::uint32_t hq = 0x04000002;
constexpr std::uint32_t pc7 = 0x08000021;
constexpr std::uint32_t pc8 = 0x08000022;
constexpr std::uint32_t gw1 = 0x08000031;
constexpr std::uint32_t gw2 = 0x08000032;
constexpr std::uint32_t gw3 = 0x08000033;

// The length handed to add_name counts the terminating zero byte, so "HQ" goes in with 3.
void name(std::uint32_t id, const char* text) {
  tables::add_name(tables::name_table, id, text, static_cast<int>(std::strlen(text)) + 1);
}

// The tests fill this by position in braces, so the order of the fields is part of every call: {1,
// alice, pc7, hq, gw1, hq, 2, t0, 60, 100} is session 1 of type 2, 60 seconds long with 100 bytes.
// The two flags come last so that calls can leave them out.
struct Session {
  std::uint32_t id;
  std::uint32_t user;
  std::uint32_t agent;
  std::uint32_t agent_domain;
  std::uint32_t appliance;
  std::uint32_t appliance_domain;
  std::uint32_t type;
  std::uint32_t start;
  std::uint32_t seconds;
  std::uint64_t bytes;
  bool outside = false;
  bool live = false;  // left open, last seen in the extra file
};

// Runs the session through START and END (or a live UPDATE) like the reader.
void add(const Session& s) {
  SessionFields f;
  f.kind = RecordKind::START;
  f.time = s.start;
  f.user_id = s.user;
  f.user_domain_id = sales;
  // SetUp sets activity_filter to 0x4000005, so a session with 0x4000006 counts as outside the
  // filter. The tab-separated form then stars the user, and the HTML form gives the row the class
  // "down".
  f.filter_domain = s.outside ? 0x4000006 : 0x4000005;
  f.agent_id = s.agent;
  f.agent_domain_id = s.agent_domain;
  f.appliance_id = s.appliance;
  f.appliance_domain_id = s.appliance_domain;
  f.session_id = s.id;
  f.session_type = s.type;
  f.session_type_state = FieldState::present;
  apply_session_record(f);
  SessionFields e;
  // An UPDATE moves the end time and the byte count just as an END does, but leaves the session
  // open. A live session therefore still has a duration of s.seconds in the report.
  e.kind = s.live ? RecordKind::UPDATE : RecordKind::END;
  e.time = s.start + s.seconds;
  e.session_id = s.id;
  e.bytes = s.bytes;
  // Zero bytes are sent as an empty field, which is stored as 0. A missing field would instead
  // keep the count the session already had.
  e.bytes_state = s.bytes != 0 ? FieldState::present : FieldState::empty;
  e.reading_extra = s.live;
  apply_session_record(e);
}

// Gives each test an empty table, known settings and the names that the expected texts are written
// with. Users, appliances and domains in those texts come from SetUp, apart from (Relay).
class SessionReportTest : public ::testing::Test {
 protected:
  // Tests that loop over cases call this again by hand, so it has to put back everything they
  // change, including rows_printed. With a count above 0 the next HTML report would start without
  // its header.
  void SetUp() override {
    test::reset_global_state();
    rows_printed = 0;
    base::run_settings.activity_mode = 0x80;
    base::run_settings.activity_filter = 0x4000005;
    name(hq, "HQ");
    name(sales, "R&D");
    name(alice, "Alice");
    name(bob, "Bob");
    name(pc7, "PC7");
    name(pc8, "PC8");
    name(gw1, "GW1");
    name(gw2, "GW2");
    name(gw3, "GW3");
  }
  void TearDown() override { test::reset_global_state(); }

  // The capture must exist before printing starts and be read before it goes out of scope. The
  // printed row count comes back through rows_printed, which the tests check next to the text.
  std::string report() {
    test::CaptureOut out;
    print_activity_report(rows_printed);
    return out.text();
  }

  std::int32_t rows_printed = 0;  // the walk's count, handed to the report
};

// Header of the sessions section with every name column on. The first five headings, Connected to
// Agent, are the ones the total line spans with colspan=5.
const char* const html_head_0x31 =
    "<thead><tr class=\"ui-widget-header\"><th sortas=\"date\">Connected</th>"
    "<th sortas=\"text\">User</th><th sortas=\"text\">Domain</th>"
    "<th sortas=\"text\">Appliance</th><th sortas=\"text\">Agent</th>"
    "<th sortas=\"numkey\">Duration</th><th sortas=\"numkey\">Data</th>"
    "<th sortas=\"numkey\">Avg.</th></tr></thead><tbody>\n";

}  // namespace

// An amount is divided by 1024 and cut, not rounded, until it is below 10240: 1000000 / 1024 is
// 976.56 and prints as 976 KB. Plain bytes have no unit but keep the space after the number. Rates
// use 1024 too, so 10240 is 10 kbps. GB is the last unit: the largest 64-bit value gives
// 17179869183, of which the low 32 bits are printed, 4294967295.
TEST(FormatAmount, ScalesToTheUnitThatKeepsTheNumberBelow10240) {
  struct Case {
    std::uint64_t value;
    int unit_set;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "0 "},
      {512, 0, "512 "},
      {10239, 0, "10239 "},
      {10240, 0, "10 KB"},
      {1000000, 0, "976 KB"},
      {10485759, 0, "10239 KB"},
      {10485760, 0, "10 MB"},
      {10737418239ULL, 0, "10239 MB"},
      {10737418240ULL, 0, "10 GB"},
      {0xffffffffffffffffULL, 0, "4294967295 GB"},  // printed as 32 bits
      {512, 1, "512 bps"},
      {2152, 1, "2152 bps"},
      {10240, 1, "10 kbps"},
      {3705032704ULL, 1, "3533 Mbps"},
      {10737418240ULL, 1, "10 Gbps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(format_amount(c.value, c.unit_set), c.text);
  }
}

// The rate is bytes per second rounded up, then multiplied by 8: 1000000 / 3725 is 268.5, so q is
// 269 and the rate 2152 bps. A session of 0 seconds gets the rate 0 without a division, and a zero
// rate is printed without a unit.
TEST_F(SessionReportTest, DurationDataAndRateOfASessionRow) {
  struct Case {
    std::uint32_t seconds;
    std::uint64_t bytes;
    const char* duration;
    const char* data;
    const char* q;
    const char* rate;
  };
  const Case cases[] = {
      {3725, 1000000, "1:02:05", "976 KB", "269", "2152 bps"},
      {360000, 0, "100:00:00", "0 ", "0", "0"},
      {0, 5000, "0:00:00", "5000 ", "0", "0"},
      {0, 0, "0:00:00", "0 ", "0", "0"},
      {7, 10, "0:00:07", "10 ", "2", "16 bps"},
      {59, 1, "0:00:59", "1 ", "1", "8 bps"},
      // q fits 32 bits, 8 x q wraps: 8000000000 - 2^32 = 3705032704.
      {1, 1000000000, "0:00:01", "953 MB", "1000000000", "3533 Mbps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    for (const bool tsv : {true, false}) {
      SCOPED_TRACE(tsv ? "tab-separated" : "html");
      // Drops the session of the previous round, so that find_session(7) picks the row of this
      // case from a table that holds nothing else.
      clear_sessions();
      base::run_settings.report_flags = 0x01;
      base::run_settings.activity_report = tsv;
      rows_printed = 1;  // header already written
      add({7, alice, pc7, hq, gw1, hq, 1, t0, c.seconds, c.bytes});
      test::CaptureOut out;
      print_session_row(*find_session(7), 0, rows_printed);
      // The HTML cells carry the unformatted seconds, bytes and q in their key attribute, the
      // tab-separated form has just the text. With flags 0x01 the HTML row has no name cells,
      // while the tab-separated row names user and agent regardless.
      const std::string expected =
          tsv ? std::string("2014-12-05 10:00:00\tAlice\tPC7 [KXP]\t") + c.duration + "\t" +
                    c.data + "\t" + c.rate + "\n"
              : std::string("<tr><td>2014-12-05 10:00:00</td><td align=right key=\"") +
                    std::to_string(c.seconds) + "\">" + c.duration +
                    "</td><td align=right key=\"" + std::to_string(c.bytes) + "\">" + c.data +
                    "</td><td align=right key=\"" + c.q + "\">" + c.rate + "</td></tr>\n";
      EXPECT_EQ(out.text(), expected);
      EXPECT_EQ(rows_printed, 2);
      // In a record that sums up sessions, end_time is the number of sessions and start_time the
      // sum of their seconds, not points in time. After the one row of 3725 seconds they hold 1
      // and 3725.
      EXPECT_EQ(totals_record.end_time, 1u);
      EXPECT_EQ(totals_record.start_time, c.seconds);
      EXPECT_EQ(totals_record.bytes, c.bytes);
      // Printing a row adds to totals_record and no total is printed here, so the sums are zeroed
      // by hand before the next round expects a count of 1 again.
      totals_record = TotalsRecord{};
    }
  }
}

TEST_F(SessionReportTest, TimeTextIsShiftedByTheOffset) {
  struct Case {
    std::int32_t offset;
    const char* time;
  };
  // An offset of -36000 seconds is ten hours and lands exactly on midnight; one second more has to
  // change the date as well as the time.
  const Case cases[] = {{0, "2014-12-05 10:00:00"},
                        {3600, "2014-12-05 11:00:00"},
                        {-36000, "2014-12-05 00:00:00"},
                        {-36001, "2014-12-04 23:59:59"}};
  base::run_settings.report_flags = 0x01;
  base::run_settings.activity_report = true;
  add({7, alice, pc7, hq, gw1, hq, 1, t0, 1, 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    base::run_settings.time_offset = c.offset;
    test::CaptureOut out;
    // The row is printed on its own, so no appliance heading comes before it, and the
    // tab-separated form has no column header even while rows_printed is 0.
    print_session_row(*find_session(7), 0, rows_printed);
    EXPECT_EQ(out.text(), std::string(c.time) + "\tAlice\tPC7 [KXP]\t0:00:01\t1 \t8 bps\n");
  }
}

// A total's rate is worked out from the sums, not from the rates of the rows. For GW1, 1000600
// bytes over 3825 seconds is 261.6, rounded up to 262, and 8 times that is 2096 bps.
TEST_F(SessionReportTest, TabSeparatedSessionsAreGroupedByAppliance) {
  base::run_settings.report_flags = 0x01;
  base::run_settings.activity_report = true;
  // The agent's domain differs from the appliance's, so the agent is printed with it, as R&D\PC7.
  // PC8 further down shares HQ with its appliance and is printed without a domain.
  add({1, alice, pc7, sales, gw1, hq, 2, t0 + 100, 3725, 1000000});
  add({2, bob, gw1, hq, gw1, hq, 1, t0 + 200, 90, 600, true});
  // When the appliance is its own agent, this form prints an empty agent for type 0 and Connect
  // All [KXP] for type 1, with no domain in either case.
  add({3, alice, gw1, hq, gw1, hq, 0, t0 + 300, 10, 0});
  add({4, relay, pc8, hq, gw2, hq, 3, t0 + 20, 50, 0});  // left out: no data
  add({5, relay, pc8, hq, gw3, hq, 4, t0 + 60, 2, 10});
  // Added last but started ten seconds before session 5, so it is printed first. Type 9 is stored
  // as 7, the highest type kept, and shows as [?].
  add({6, bob, pc8, hq, gw3, hq, 9, t0 + 50, 1, 1});
  // A hex escape in a C++ literal takes in all hex digits that follow it. The markers here stand
  // before H, T and a line break, so they end where they should; a domain name starting with A to
  // F would need the literal split after the marker.
  EXPECT_EQ(report(),
            "\xff\x86\n\xff\x86HQ\\GW1:\n"
            "2014-12-05 10:01:40\tAlice\tR&D\\PC7 [From Device]\t1:02:05\t976 KB\t2152 bps\n"
            "2014-12-05 10:03:20\t*Bob\tConnect All [KXP]\t0:01:30\t600 \t56 bps\n"
            "2014-12-05 10:05:00\tAlice\t\t0:00:10\t0 \t0\n"
            "\xff\x01Total\t3 Sessions\t\t1:03:45\t977 KB\t2096 bps\n"
            "\xff\x86\n\xff\x86HQ\\GW2:\n"
            "\xff\x01Total\t0 Session\t\t0:00:00\t0 \t0\n"
            "\xff\x86\n\xff\x86HQ\\GW3:\n"
            "2014-12-05 10:00:50\tBob\tPC8 [?]\t0:00:01\t1 \t8 bps\n"
            "2014-12-05 10:01:00\t(Relay)\tPC8 [Proxy]\t0:00:02\t10 \t40 bps\n"
            "\xff\x01Total\t2 Sessions\t\t0:00:03\t11 \t32 bps\n"
            "\n");
  // Totals count as printed rows and headings do not: 3 rows and a total for GW1, a total for GW2,
  // and 2 rows and a total for GW3 make 8.
  EXPECT_EQ(rows_printed, 8);
}

// The word is singular for 1 and also for 0, as the test above shows for GW2. There the total of 0
// sessions was written because another heading followed; at the end of the section it is dropped.
TEST_F(SessionReportTest, TabSeparatedSingleSessionTotalAndEmptyLastGroup) {
  base::run_settings.report_flags = 0x01;
  base::run_settings.activity_report = true;
  add({1, alice, pc7, hq, gw1, hq, 2, t0, 60, 100});
  add({2, relay, pc8, hq, gw2, hq, 2, t0, 60, 0});
  // The last group lost its only row: heading, but no total of 0 sessions.
  EXPECT_EQ(report(),
            "\xff\x86\n\xff\x86HQ\\GW1:\n"
            "2014-12-05 10:00:00\tAlice\tPC7 [From Device]\t0:01:00\t100 \t16 bps\n"
            "\xff\x01Total\t1 Session\t\t0:01:00\t100 \t16 bps\n"
            "\xff\x86\n\xff\x86HQ\\GW2:\n"
            "\n");
}

TEST_F(SessionReportTest, SessionsWithoutApplianceComeFirstWithoutHeading) {
  base::run_settings.report_flags = 0x01;
  base::run_settings.activity_report = true;
  // Appliance 0 sorts before gw1 although these sessions are added later, and among its rows the
  // start time decides, which puts session 3 before session 2.
  add({1, alice, pc7, sales, gw1, hq, 2, t0 + 100, 60, 600});
  add({2, bob, pc7, sales, 0, 0, 2, t0 + 900, 30, 30});
  add({3, alice, pc7, sales, 0, 0, 5, t0, 30, 30});
  // Rows without an appliance are not a group of their own: their count
  // runs on into the first appliance's total.
  EXPECT_EQ(report(),
            "2014-12-05 10:00:00\tAlice\tR&D\\PC7 [Logging]\t0:00:30\t30 \t8 bps\n"
            "2014-12-05 10:15:00\tBob\tR&D\\PC7 [From Device]\t0:00:30\t30 \t8 bps\n"
            "\xff\x86\n\xff\x86HQ\\GW1:\n"
            "2014-12-05 10:01:40\tAlice\tR&D\\PC7 [From Device]\t0:01:00\t600 \t80 bps\n"
            "\xff\x01Total\t3 Sessions\t\t0:02:00\t660 \t48 bps\n"
            "\n");
}

TEST_F(SessionReportTest, TabSeparatedUserAndAgentSections) {
  // With all three bits set the sections come in the order users, agents, sessions, each closed by
  // an empty line.
  base::run_settings.report_flags = 0x07;
  base::run_settings.activity_report = true;
  add({1, bob, pc7, sales, gw1, hq, 2, t0, 100, 1000});
  add({2, alice, pc8, hq, gw2, hq, 6, t0, 20, 100, true});
  add({3, alice, gw1, hq, gw1, hq, 1, t0 + 50, 30, 200});
  add({4, relay, pc8, hq, gw2, hq, 6, t0, 20, 0});
  add({5, alice, pc7, sales, gw1, hq, 2, t0 + 200, 50, 300});
  // One outside session, number 2, is enough to star Alice's whole row. The relay user's row has
  // no bytes and is left out, which also keeps its session out of the total of 4.
  const std::string users =
      "*Alice\t3\t0:01:40\t600 \t48 bps\n"
      "Bob\t1\t0:01:40\t1000 \t80 bps\n"
      "\xff\x01Total\t4\t0:03:20\t1600 \t64 bps\n"
      "\n";
  // An agent row sums over users, so the relay session without data does count here: PC8 has 20 +
  // 20 seconds, and the total is 5 sessions against 4 above.
  const std::string agents =
      "HQ\\GW1\tConnect All [KXP]\t1\t0:00:30\t200 \t56 bps\n"
      "HQ\\GW1\tR&D\\PC7 [From Device]\t2\t0:02:30\t1300 \t72 bps\n"
      "HQ\\GW2\tPC8 [Logging]\t2\t0:00:40\t100 \t24 bps\n"
      "\xff\x01Total\t\t5\t0:03:40\t1600 \t64 bps\n"
      "\n";
  // The sums start again for each appliance. GW1 has 1500 bytes in 180 seconds, which is 8.3,
  // rounded up to 9, hence 72 bps.
  const std::string sessions =
      "\xff\x86\n\xff\x86HQ\\GW1:\n"
      "2014-12-05 10:00:00\tBob\tR&D\\PC7 [From Device]\t0:01:40\t1000 \t80 bps\n"
      "2014-12-05 10:00:50\tAlice\tConnect All [KXP]\t0:00:30\t200 \t56 bps\n"
      "2014-12-05 10:03:20\tAlice\tR&D\\PC7 [From Device]\t0:00:50\t300 \t48 bps\n"
      "\xff\x01Total\t3 Sessions\t\t0:03:00\t1500 \t72 bps\n"
      "\xff\x86\n\xff\x86HQ\\GW2:\n"
      "2014-12-05 10:00:00\t*Alice\tPC8 [Logging]\t0:00:20\t100 \t40 bps\n"
      "\xff\x01Total\t1 Session\t\t0:00:20\t100 \t40 bps\n"
      "\n";
  EXPECT_EQ(report(), users + agents + sessions);
}

TEST_F(SessionReportTest, HtmlSessionSectionWithAllColumns) {
  base::run_settings.report_flags = 0x31;
  add({1, alice, pc7, sales, gw1, hq, 2, t0, 90, 600});
  // Both live and outside: the row gets the class "up", so live goes before "down", which session
  // 3 gets for being outside alone. An agent that is the appliance itself shows here as Connect
  // All for type 0 and as [KXP] for type 1, unlike in the tab-separated form. The Domain cell is
  // the agent's domain, HQ, not Bob's.
  add({2, bob, gw1, hq, gw1, hq, 0, t0 + 60, 30, 0, true, true});
  add({3, bob, gw1, hq, gw1, hq, 1, t0 + 120, 10, 10, true});
  add({4, relay, pc8, hq, gw1, hq, 1, t0, 10, 0});
  EXPECT_EQ(report(),
            std::string(html_head_0x31) +
                "<tr><td>2014-12-05 10:00:00</td><td x=\"0c000011\">Alice</td>"
                "<td x=\"04000005\">R&amp;D</td><td x=\"08000031\">GW1</td>"
                "<td x=\"08000021\">PC7 [From Device]</td><td align=right key=\"90\">0:01:30</td>"
                "<td align=right key=\"600\">600 </td><td align=right key=\"7\">56 bps</td></tr>\n"
                "<tr class=\"up\"><td>2014-12-05 10:01:00</td><td x=\"0c000012\">Bob</td>"
                "<td x=\"04000002\">HQ</td><td x=\"08000031\">GW1</td><td><i>Connect All</i></td>"
                "<td align=right key=\"30\">0:00:30</td><td align=right key=\"0\">0 </td>"
                "<td align=right key=\"0\">0</td></tr>\n"
                "<tr class=\"down\"><td>2014-12-05 10:02:00</td><td x=\"0c000012\">Bob</td>"
                "<td x=\"04000002\">HQ</td><td x=\"08000031\">GW1</td><td>[KXP]</td>"
                "<td align=right key=\"10\">0:00:10</td><td align=right key=\"10\">10 </td>"
                "<td align=right key=\"1\">8 bps</td></tr>\n"
                "<tr class=\"ui-widget-header\"><td colspan=5 align=left>Total</td>"
                "<td align=right key=\"130\">0:02:10</td><td align=right key=\"610\">610 </td>"
                "<td align=right key=\"5\">40 bps</td></tr>\n"
                "\n");
  // Three session rows and the total. Neither the header nor the skipped relay session is counted.
  EXPECT_EQ(rows_printed, 4);
}

// Bit 0x10 brings the User and Agent columns, bit 0x20 Domain, Appliance and Agent. The total's
// colspan has to cover these and Connected: 1 + 0, 1 + 2 and 1 + 3 in the cases below.
TEST_F(SessionReportTest, HtmlColumnsAndTotalSpanFollowTheColumnBits) {
  struct Case {
    std::uint32_t flags;
    const char* head_names;
    const char* row_names;
    int colspan;
  };
  const Case cases[] = {
      {0x01, "", "", 1},
      {0x11, "<th sortas=\"text\">User</th><th sortas=\"text\">Agent</th>",
       "<td x=\"0c000011\">Alice</td><td x=\"08000022\">PC8 [To Device]</td>", 3},
      {0x21,
       "<th sortas=\"text\">Domain</th><th sortas=\"text\">Appliance</th>"
       "<th sortas=\"text\">Agent</th>",
       "<td x=\"04000002\">HQ</td><td x=\"08000031\">GW1</td>"
       "<td x=\"08000022\">PC8 [To Device]</td>",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    test::reset_global_state();
    // Starts the case afresh with the fixture's names and settings and with rows_printed at 0,
    // which the header depends on.
    SetUp();
    base::run_settings.report_flags = c.flags;
    add({1, alice, pc8, hq, gw1, hq, 3, t0, 60, 60});
    // With a single session the row and the total end in the same three cells, so one string
    // serves both.
    const std::string values =
        "<td align=right key=\"60\">0:01:00</td><td align=right key=\"60\">60 </td>"
        "<td align=right key=\"1\">8 bps</td></tr>\n";
    EXPECT_EQ(report(), std::string("<thead><tr class=\"ui-widget-header\">"
                                    "<th sortas=\"date\">Connected</th>") +
                            c.head_names +
                            "<th sortas=\"numkey\">Duration</th><th sortas=\"numkey\">Data</th>"
                            "<th sortas=\"numkey\">Avg.</th></tr></thead><tbody>\n"
                            "<tr><td>2014-12-05 10:00:00</td>" +
                            c.row_names + values +
                            "<tr class=\"ui-widget-header\"><td colspan=" +
                            std::to_string(c.colspan) + " align=left>Total</td>" + values +
                            "\n");
  }
}

// A user row has no appliance or agent and an agent row no user, so those cells are written empty
// to keep the numbers below their headings. With both column bits off the cells are dropped
// together with the headings.
TEST_F(SessionReportTest, HtmlAggregateRowsLineUpWithTheirHeader) {
  struct Case {
    const char* name;
    std::uint32_t flags;
    std::string expected;
  };
  // Sessions 1 and 2 together: 100 + 50 seconds and 1000 + 100 bytes. 1100 / 150 is 7.3, rounded
  // up to 8, which gives 64 bps.
  const std::string alice_values =
      "<td align=right>2</td><td align=right key=\"150\">0:02:30</td>"
      "<td align=right key=\"1100\">1100 </td><td align=right key=\"8\">64 bps</td></tr>\n";
  const std::string bob_values =
      "<td align=right>1</td><td align=right key=\"10\">0:00:10</td>"
      "<td align=right key=\"10\">10 </td><td align=right key=\"1\">8 bps</td></tr>\n";
  const Case cases[] = {
      {"users, every column", 0x32,
       "<thead><tr class=\"ui-widget-header\"><th sortas=\"text\">User</th>"
       "<th sortas=\"text\">Domain</th><th sortas=\"text\">Appliance</th>"
       "<th sortas=\"text\">Agent</th><th sortas=\"numeric\">Sessions</th>"
       "<th sortas=\"numkey\">Duration</th><th sortas=\"numkey\">Data</th>"
       "<th sortas=\"numkey\">Avg.</th></tr></thead><tbody>\n"
       "<tr class=\"down\"><td x=\"0c000011\">Alice</td><td x=\"04000005\">R&amp;D</td>"
       "<td></td><td></td>" +
           alice_values +
           "<tr><td x=\"0c000012\">Bob</td><td x=\"04000005\">R&amp;D</td><td></td><td></td>" +
           bob_values + "\n"},
      {"users, no columns", 0x02,
       "<thead><tr class=\"ui-widget-header\"><th sortas=\"numeric\">Sessions</th>"
       "<th sortas=\"numkey\">Duration</th><th sortas=\"numkey\">Data</th>"
       "<th sortas=\"numkey\">Avg.</th></tr></thead><tbody>\n"
       "<tr class=\"down\">" +
           alice_values + "<tr>" + bob_values + "\n"},
      {"agents, every column", 0x34,
       "<thead><tr class=\"ui-widget-header\"><th sortas=\"text\">User</th>"
       "<th sortas=\"text\">Domain</th><th sortas=\"text\">Appliance</th>"
       "<th sortas=\"text\">Agent</th><th sortas=\"numeric\">Sessions</th>"
       "<th sortas=\"numkey\">Duration</th><th sortas=\"numkey\">Data</th>"
       "<th sortas=\"numkey\">Avg.</th></tr></thead><tbody>\n"
       "<tr><td></td><td x=\"04000002\">HQ</td><td x=\"08000031\">GW1</td>"
       "<td>[KXP]</td>" +
           bob_values +
           "<tr class=\"down\"><td></td><td x=\"04000005\">R&amp;D</td>"
           "<td x=\"08000031\">GW1</td><td x=\"08000021\">PC7 [From Device]</td>" +
           alice_values + "\n"},
      {"agents, agent column only", 0x14,
       "<thead><tr class=\"ui-widget-header\"><th sortas=\"text\">User</th>"
       "<th sortas=\"text\">Agent</th><th sortas=\"numeric\">Sessions</th>"
       "<th sortas=\"numkey\">Duration</th><th sortas=\"numkey\">Data</th>"
       "<th sortas=\"numkey\">Avg.</th></tr></thead><tbody>\n"
       "<tr><td></td><td>[KXP]</td>" +
           bob_values +
           "<tr class=\"down\"><td></td><td x=\"08000021\">PC7 [From Device]</td>" +
           alice_values + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_global_state();
    SetUp();
    base::run_settings.report_flags = c.flags;
    // Being outside marks both rows this session is added to, Alice's and PC7's, although session
    // 2 in the same rows is inside.
    add({1, alice, pc7, sales, gw1, hq, 2, t0, 100, 1000, true});
    add({2, alice, pc7, sales, gw1, hq, 2, t0 + 200, 50, 100});
    add({3, bob, gw1, hq, gw1, hq, 1, t0, 10, 10});
    EXPECT_EQ(report(), c.expected);
    // The two aggregate rows alone: in the HTML form these sections end without a total line.
    EXPECT_EQ(rows_printed, 2);
  }
}

// The header goes out with the first row, while rows_printed is still 0, and the three sections
// share that count. A user row comes first here, so the session rows at the end stand below a
// header that begins with Sessions and has no Connected.
TEST_F(SessionReportTest, HtmlHeaderIsWrittenOnceInTheLayoutOfTheFirstRow) {
  base::run_settings.report_flags = 0x07;
  add({1, alice, gw1, hq, gw1, hq, 0, t0, 10, 10});
  EXPECT_EQ(report(),
            "<thead><tr class=\"ui-widget-header\"><th sortas=\"numeric\">Sessions</th>"
            "<th sortas=\"numkey\">Duration</th><th sortas=\"numkey\">Data</th>"
            "<th sortas=\"numkey\">Avg.</th></tr></thead><tbody>\n"
            "<tr><td align=right>1</td><td align=right key=\"10\">0:00:10</td>"
            "<td align=right key=\"10\">10 </td><td align=right key=\"1\">8 bps</td></tr>\n"
            "\n"
            "<tr><td align=right>1</td><td align=right key=\"10\">0:00:10</td>"
            "<td align=right key=\"10\">10 </td><td align=right key=\"1\">8 bps</td></tr>\n"
            "\n"
            "<tr><td>2014-12-05 10:00:00</td><td align=right key=\"10\">0:00:10</td>"
            "<td align=right key=\"10\">10 </td><td align=right key=\"1\">8 bps</td></tr>\n"
            "<tr class=\"ui-widget-header\"><td colspan=1 align=left>Total</td>"
            "<td align=right key=\"10\">0:00:10</td>"
            "<td align=right key=\"10\">10 </td><td align=right key=\"1\">8 bps</td></tr>\n"
            "\n");
}

TEST_F(SessionReportTest, EmptyTableWritesOnlyTheSectionEnds) {
  const std::uint32_t flag_cases[] = {0x00, 0x01, 0x02, 0x07, 0x37};
  for (const bool tsv : {false, true}) {
    for (const std::uint32_t flags : flag_cases) {
      SCOPED_TRACE(flags);
      SCOPED_TRACE(tsv);
      base::run_settings.report_flags = flags;
      base::run_settings.activity_report = tsv;
      // One line end per requested section: 0x37 gives 1 + 1 + 1, since its bits 0x10 and 0x20
      // choose columns and add no section. The HTML header is absent because no row triggers it.
      const std::size_t sections = (flags & 1) + ((flags >> 1) & 1) + ((flags >> 2) & 1);
      EXPECT_EQ(report(), std::string(sections, '\n'));
      EXPECT_EQ(rows_printed, 0);
    }
  }
}

TEST_F(SessionReportTest, RowsOfSectionsNotRequestedAreNotWritten) {
  base::run_settings.report_flags = 0x02;
  base::run_settings.activity_report = true;
  add({1, alice, pc7, hq, gw1, hq, 2, t0, 60, 100});
  test::CaptureOut out;
  // The second argument says which section a row belongs to: 0 for sessions, 1 for users, 2 for
  // agents. With only 0x02 set, kinds 0 and 2 must print nothing, count nothing and leave the
  // totals alone.
  print_session_row(*find_session(1), 0, rows_printed);
  print_session_row(totals_record, 2, rows_printed);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(rows_printed, 0);
  EXPECT_EQ(totals_record.end_time, 0u);
}

TEST_F(SessionReportTest, CollectSessionsByApplianceComparesUnsignedValues) {
  struct Row {
    std::uint32_t appliance_domain;
    std::uint32_t appliance;
    std::uint32_t start;
  };
  // Values more than 2^31 apart: the sign of their wrapped difference would
  // put 0x90000000 before 1.
  const Row rows[] = {{hq, gw1, 0x90000000}, {hq, gw1, 1},          {hq, gw1, 0x7fffffff},
                      {0, 0, 0xffffffff},    {0xfc000000, 1, 0},     {hq, 0xf8000001, 0},
                      {hq, gw1, 0},          {0x80000000, gw1, 5},   {1, 0x80000001, 9}};
  std::uint32_t id = 100;
  for (const Row& r : rows) {
    // The records are made without START so that each field can take extreme values. The session
    // ids run from 100 upwards and play no part in the order.
    SessionRecord* s = new_session(alice, sales, pc7, sales, r.appliance, r.appliance_domain,
                                   id++, 1);
    ASSERT_NE(s, nullptr);
    s->start_time = r.start;
  }
  // Closing adds a row for Alice to the table, which then holds ten records. The list below has to
  // come out with the nine sessions.
  base::run_settings.report_flags = 0x02;
  close_session(*find_session(100));  // an aggregate row, not a session
  SessionList list;
  ASSERT_TRUE(collect_sessions(SessionOrder::by_appliance, 0, list));
  ASSERT_EQ(list.count, 9u);
  // The list ends in a null pointer behind the last row, so it has room for count + 1 entries.
  EXPECT_EQ(list.rows[list.count], nullptr);
  // The domain decides first, then the appliance, then the start time. The values with the top bit
  // set come last at each level, where a signed comparison would put them first.
  const Row expected[] = {{0, 0, 0xffffffff},  {1, 0x80000001, 9},     {hq, gw1, 0},
                          {hq, gw1, 1},        {hq, gw1, 0x7fffffff},  {hq, gw1, 0x90000000},
                          {hq, 0xf8000001, 0}, {0x80000000, gw1, 5},   {0xfc000000, 1, 0}};
  for (std::size_t i = 0; i < list.count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list.rows[i]->appliance_domain_id, expected[i].appliance_domain);
    EXPECT_EQ(list.rows[i]->appliance_id, expected[i].appliance);
    EXPECT_EQ(list.rows[i]->start_time, expected[i].start);
  }
}

TEST_F(SessionReportTest, CollectSessionsSortsManyWideValuesIntoOneOrder) {
  // Enough rows for the sort to leave its insertion phase; under the
  // sanitizers an inconsistent order would read out of bounds here.
  std::uint32_t x = 12345;
  for (std::uint32_t i = 1; i <= 3000; ++i) {
    // Unsigned arithmetic wraps at 2^32 by definition, so the sequence is the same on every run
    // and platform.
    x = x * 1103515245u + 12345u;
    SessionRecord* s = new_session(alice, sales, pc7, sales, gw1, hq, i, 1);
    ASSERT_NE(s, nullptr);
    // Flipping the top bit moves the odd rows by 2^31, so that many pairs lie further apart than a
    // signed difference can express.
    s->start_time = (i % 2 == 0) ? x : x ^ 0x80000000u;
  }
  SessionList list;
  ASSERT_TRUE(collect_sessions(SessionOrder::by_appliance, 0, list));
  ASSERT_EQ(list.count, 3000u);
  // Checking neighbours is enough to prove the whole order. ASSERT stops at the first bad pair
  // instead of reporting thousands.
  for (std::size_t i = 1; i < list.count; ++i)
    ASSERT_LE(list.rows[i - 1]->start_time, list.rows[i]->start_time) << i;
}

TEST_F(SessionReportTest, CollectAggregatesByName) {
  constexpr std::uint32_t unnamed_a = 0x08000041;
  constexpr std::uint32_t unnamed_b = 0x08000042;
  base::run_settings.report_flags = 0x06;
  // Two appliances without a name: each keeps its rows together, agents in
  // name order within it.
  add({1, bob, pc8, hq, unnamed_a, hq, 1, t0, 1, 1});
  add({2, alice, pc7, hq, unnamed_b, hq, 1, t0, 1, 1});
  add({3, relay, gw2, hq, unnamed_a, hq, 1, t0, 1, 1});
  add({4, alice, gw1, hq, gw3, hq, 1, t0, 1, 1});
  // Agent rows are kept per agent and hold the appliance of the session that made them. This
  // session ran on unnamed_a but is added to pc7's row, which stays with unnamed_b, so the eight
  // sessions give 7 agent rows.
  add({5, bob, pc7, hq, unnamed_a, hq, 1, t0, 1, 1});  // same agent row as 2
  // Agent rows met in table order a, b, a.
  constexpr std::uint32_t a1 = 0x08000100, b1 = 0x08000200, a2 = 0x08000300;
  name(a1, "A1");
  name(b1, "B1");
  name(a2, "A2");
  // An agent row's chain is the low 14 bits of the agent id xor 255: 0x1ff for a1, 0x2ff for b1
  // and 0x3ff for a2. If two missing appliance names simply counted as equal, the order a, b, a
  // would survive the sort.
  add({6, bob, a1, hq, unnamed_a, hq, 1, t0, 1, 1});
  add({7, bob, b1, hq, unnamed_b, hq, 1, t0, 1, 1});
  add({8, bob, a2, hq, unnamed_a, hq, 1, t0, 1, 1});
  SessionList agents;
  ASSERT_TRUE(collect_sessions(SessionOrder::by_appliance_and_agent_name, 2, agents));
  ASSERT_EQ(agents.count, 7u);
  // Rows of one appliance never come apart, and within an appliance the
  // agents follow their names.
  std::vector<std::uint32_t> appliances_seen;
  for (std::size_t i = 0; i < agents.count; ++i) {
    SCOPED_TRACE(i);
    const SessionRecord& row = *agents.rows[i];
    if (i > 0 && agents.rows[i - 1]->appliance_id == row.appliance_id) {
      EXPECT_LT(std::strcmp(tables::name_of(agents.rows[i - 1]->agent_id),
                            tables::name_of(row.agent_id)),
                0);
      continue;
    }
    // The appliance has changed, so it must be one not met before; a repeat would mean that its
    // rows were split.
    for (const std::uint32_t seen : appliances_seen) EXPECT_NE(seen, row.appliance_id);
    appliances_seen.push_back(row.appliance_id);
  }
  EXPECT_EQ(appliances_seen.size(), 3u);
  EXPECT_EQ(agents.rows[6]->appliance_id, gw3);  // "GW3" after the unnamed ones
  EXPECT_EQ(agents.rows[7], nullptr);

  SessionList users;
  ASSERT_TRUE(collect_sessions(SessionOrder::by_user_name, 1, users));
  ASSERT_EQ(users.count, 3u);
  EXPECT_EQ(users.rows[0]->user_id, relay);  // "(Relay)" sorts before letters
  EXPECT_EQ(users.rows[1]->user_id, alice);
  EXPECT_EQ(users.rows[2]->user_id, bob);
  EXPECT_EQ(users.rows[3], nullptr);
}


TEST_F(SessionReportTest, CollectTakesCrowdedChainsInTableOrder) {
  // Chains 0 to 15 hold 300 sessions each (more than one walk in step keeps),
  // others a few; aggregate rows between them are left out. With every sort
  // key equal, the order that comes out is std::sort's of the table order.
  std::uint32_t id = 1;
  for (std::uint32_t k = 0; k < 300; ++k) {
    for (std::uint32_t chain = 0; chain < 40; ++chain) {
      // Chains 0 to 15 get 300 sessions each, chains 16 to 39 one for each k divisible by 50,
      // which is six. That makes 4800 + 144 = 4944 sessions to collect.
      if (chain >= 16 && k % 50 != 0) continue;
      // A session's chain is the low 14 bits of its id, so adding multiples of 16384 gives new ids
      // in the same chain.
      ASSERT_NE(new_session(alice, sales, pc7, sales, gw1, hq, chain + 16384 * (k + 1), 1), nullptr);
      if (k % 7 == 0) {
        // With session id 0 the chain comes from user xor agent instead. Counting the agent up
        // spreads these rows over the chains that also hold sessions.
        ASSERT_NE(new_session(aggregate_id, 0, pc7 + id++, sales, gw1, hq, 0, 1), nullptr);
      }
    }
  }
  std::vector<SessionRecord*> expected;
  for (SessionRecord* head : session_table.chains) {
    for (SessionRecord* row = head; row != nullptr; row = row->link) {
      if (row->user_id != aggregate_id && row->agent_id != aggregate_id) expected.push_back(row);
    }
  }
  // std::sort is not stable, so rows with equal keys end up in places that depend on the order
  // they went in. Comparing pointers below therefore also proves that collect_sessions gathered
  // the rows in table order.
  std::sort(expected.begin(), expected.end(), [](const SessionRecord* a, const SessionRecord* b) {
    if (a->appliance_domain_id != b->appliance_domain_id)
      return a->appliance_domain_id < b->appliance_domain_id;
    if (a->appliance_id != b->appliance_id) return a->appliance_id < b->appliance_id;
    return a->start_time < b->start_time;
  });
  SessionList list;
  ASSERT_TRUE(collect_sessions(SessionOrder::by_appliance, 0, list));
  ASSERT_EQ(list.count, expected.size());
  for (std::size_t i = 0; i < list.count; ++i) ASSERT_EQ(list.rows[i], expected[i]) << i;
}

// Long sessions sections on several threads, their rows in segments, against
// the same report on the calling thread alone: appliances crossing segments
// and one ending with one, rows without an appliance first, relay rows
// without data left out, live and outside rows, in both forms and while the
// helpers' memory or threads run short.
TEST_F(SessionReportTest, LongSessionSectionsOnThreadsMatchOneThread) {
  // Sorted, the rows without an appliance are the first two segments and
  // GW1's the third, so that GW1's total opens the fourth.
  for (std::uint32_t id = 1; id <= 12000; ++id) {
    // A segment is 1024 rows. The limits 2048 and 3072 fall on segment borders, while gw2 ends at
    // 7000, inside a segment.
    const std::uint32_t appliance = id <= 2048 ? 0 : id <= 3072 ? gw1 : id <= 7000 ? gw2 : gw3;
    const std::uint32_t user = id % 13 == 0 ? relay : (id % 2 == 0 ? alice : bob);
    // Relay users are the multiples of 13 and sessions without data the multiples of 11, so the
    // rows left out are the multiples of 143. Multiples of 500 last 0 seconds and have no rate.
    add({id, user, id % 3 == 0 ? pc7 : pc8, hq, appliance, hq, id % 7, t0 + id * 3, id % 500,
         id % 11 == 0 ? 0 : id * 1000, id % 17 == 0, id % 19 == 0});
  }
  // The sessions whose id is a multiple of 19 stopped at an UPDATE and are still open; the sweep
  // closes them before the first report.
  sweep_sessions();
  struct Form {
    const char* what;
    bool activity_report;
    std::uint32_t flags;
  };
  const Form forms[] = {{"grouped lines", true, 0x07}, {"grouped, sessions only", true, 0x01},
                        {"HTML table", false, 0x31}, {"HTML, every column", false, 0x71}};
  struct Case {
    const char* what;
    int threads;
    long allocations;  // events::render_allocations_left
    long helpers;      // log::helper_threads_left
  };
  const Case cases[] = {{"eight threads", 8, -1, -1},
                        {"two threads", 2, -1, -1},
                        {"memory for a few segments", 8, 3, -1},
                        {"no helper thread", 8, -1, 0}};
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    base::run_settings.activity_report = form.activity_report;
    base::run_settings.report_flags = form.flags;
    // A value of -1 means no limit. The limits are put back before returning, so that a shortage
    // set for one case cannot reach the next, and rows_printed starts at 0 so that each HTML run
    // writes its header.
    const auto print = [this](int threads, long allocations, long helpers) {
      events::set_render_threads(threads);
      events::render_allocations_left = allocations;
      log::helper_threads_left = helpers;
      rows_printed = 0;
      const std::string text = report();
      events::render_allocations_left = -1;
      log::helper_threads_left = -1;
      events::set_render_threads(0);
      return std::pair<std::string, int>{text, rows_printed};
    };
    const auto alone = print(1, -1, -1);
    // Makes sure that the comparison is about a long text; two empty reports would match as well.
    ASSERT_GT(alone.first.size(), 100000u);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const auto threaded = print(c.threads, c.allocations, c.helpers);
      EXPECT_EQ(threaded.second, alone.second);
      // Compared through EXPECT_TRUE because EXPECT_EQ would print both texts, each over 100000
      // characters, on a mismatch.
      EXPECT_TRUE(threaded.first == alone.first) << "the text differs";
    }
  }
}

}  // namespace audit::sessions
