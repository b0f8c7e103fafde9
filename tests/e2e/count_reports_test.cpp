// Summary, SMS count and SMS report requests run end to end on small trees
// whose row order is fixed by the key table's chains.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "support/appliance_tree.h"
#include "support/log_builders.h"

namespace audit::test {
namespace {

// The value shifted right by 26 is 1 for the first four ids, which id_kind calls a domain, and 0
// for alice, bob, gateway and peer. SmsCountPerDomain depends on that difference, and so does the
// "@5" selector, which leaves the 0x4000000 of sales out.
constexpr std::uint32_t root_id = 0x4000001;
constexpr std::uint32_t eu = 0x4000002;
constexpr std::uint32_t support = 0x4000003;
constexpr std::uint32_t sales = 0x4000005;
constexpr std::uint32_t alice = 0x20;
constexpr std::uint32_t bob = 0x21;
constexpr std::uint32_t gateway = 0x105;
constexpr std::uint32_t peer = 0x30;

// Codes 9 and 51 have no line here on purpose of two expectations: an event of code 9 is not
// counted at all, while code 51, made from a listed code 1, is counted and printed with an empty
// event cell.
const char* const catalogue =
    "# codes used below\n"
    "1;Logged in;%1\n"
    "5;Login;%1 logged in\n"
    "7;Sent SMS;SMS to %1\n";

// Heads are compared byte for byte and stand once before the rows. A "sum;" or "sms;" request that
// counts nothing prints no head either, as the two tests with empty output check.
const char* const summary_head =
    "<thead><tr class=\"ui-widget-header\"><th sortas=\"domain\">Domain</th>"
    "<th sortas=\"text\">User</th><th sortas=\"text\">Event</th>"
    "<th sortas=\"text\">Object</th><th sortas=\"numeric\">Count</th></tr></thead><tbody>\n";
const char* const number_head =
    "<thead><tr class=\"ui-widget-header\"><th sortas=\"domain\">Domain</th>"
    "<th sortas=\"text\">User</th><th sortas=\"numeric\">Mobile</th>"
    "<th sortas=\"numeric\">SMS'es</th></tr></thead><tbody>\n";
const char* const domain_head =
    "<thead><tr class=\"ui-widget-header\"><th sortas=\"domain\">Domain</th>"
    "<th sortas=\"numeric\">SMS'es</th></tr></thead><tbody>\n";

// Seconds since 1970 in UTC: timegm ignores the machine's time zone, so the expected times hold
// wherever the test runs. Months are given from 1 and tm_mon counts from 0, so at(2024, 3, 5, 10)
// sets tm_year 124 and tm_mon 2 and returns 1709632800.
std::uint32_t at(int year, int month, int day, int hour) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  return static_cast<std::uint32_t>(timegm(&t));
}

// There is no line for root_id, and its rows still read ROOT, one of the predefined names.
// "ROOT.EU" is printed as "EU" in the count per domain.
std::string names() {
  return name_line(sales, "Sales") + name_line(support, "Support") +
         name_line(eu, "ROOT.EU") + name_line(alice, "alice") + name_line(bob, "bob") +
         name_line(gateway, "gw-1") + name_line(peer, "gw-peer");
}

// The parameter order differs from event_line: object and peer come last here because most
// messages have neither, and the code is 7, the one the SMS requests ask for.
std::string sms(std::uint32_t time, std::uint32_t user, std::uint32_t domain,
                const std::string& text, std::uint32_t object = 0, std::uint32_t to = 0) {
  return event_line(time, user, domain, object, to, 7, text);
}

class CountReports : public ApplianceTree {
 protected:
  void SetUp() override {
    ApplianceTree::SetUp();
    write_catalogue("en", catalogue);
  }
};

// Period 2 from 5 March takes in the 5th and the 4th, so bob's count is 1 + 1 = 2 and his login on
// the 3rd stays out. The chain numbers noted below equal the key's words XORed and masked with
// chain_mask: for alice's code 51, 0x4000005 ^ 0x20 ^ 0x33 gives 0x16. Rows come out in ascending
// chain order, so another id or code can reorder the expected text.
TEST_F(CountReports, SummaryCountsPerDomainUserEventAndObject) {
  set_current(2024, 3, 5);
  const std::uint32_t t = at(2024, 3, 5, 10);
  // Chains: {sales,0,0,alice,51} 0x16, {root,0,0,bob,5} 0x25,
  // {sales,gw-1,0,alice,5} 0x125.
  write_day(2024, 3, 5,
            names() + event_line(t, alice, sales, gateway, 0, 5, "alice") +
                event_line(t + 1, alice, sales, gateway, 0, 5, "alice") +
                event_line(t + 2, bob, root_id, 0, 0, 5, "bob") +
                event_line(t + 3, alice, sales, 0, 0, 1, "alice") +  // counted as 51
                event_line(t + 4, bob, root_id, 0, 0, 0, "Backup\tDone"));  // code 0
  write_day(2024, 3, 4, event_line(at(2024, 3, 4, 9), bob, root_id, 0, 0, 5, "bob"), true);
  write_day(2024, 3, 3, event_line(at(2024, 3, 3, 9), bob, root_id, 0, 0, 5, "bob"), true);
  const RunResult r = run_tool({"2", "0", "sum;", "*"});
  EXPECT_EQ(r.out, std::string(summary_head) +
                       "<tr><td x=\"04000005\">Sales</td><td x=\"00000020\">alice</td>"
                       "<td></td><td></td><td>1</td></tr>\n"
                       "<tr><td x=\"04000001\">ROOT</td><td x=\"00000021\">bob</td>"
                       "<td>Login</td><td></td><td>2</td></tr>\n"
                       "<tr><td x=\"04000005\">Sales</td><td x=\"00000020\">alice</td>"
                       "<td>Login</td><td x=\"00000105\">gw-1</td><td>2</td></tr>\n"
                       "</tbody>\n");
  EXPECT_EQ(r.status, 0);
}

// The only event has code 9, which the catalogue lacks. No counted row means no output, not even
// the head, and status 1.
TEST_F(CountReports, SummaryWithoutEventsPrintsNothing) {
  set_current(2024, 3, 5);
  write_day(2024, 3, 5, names() + event_line(at(2024, 3, 5, 10), bob, root_id, 0, 0, 9, "x"));
  const RunResult r = run_tool({"1", "0", "sum;", "*"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

// With a domain and an object selected, the domain cell is a blank and the object cell shows the
// other side of the event: the peer's name, or a bullet when the peer is 0. Each of the last two
// events breaks one of the two selections, so both filters are exercised.
TEST_F(CountReports, SummaryOfASelectedObjectInASelectedDomain) {
  set_current(2024, 3, 5);
  const std::uint32_t t = at(2024, 3, 5, 10);
  // Chains: {sales,gw-1,gw-peer,alice,5} 0x115, {sales,gw-1,0,bob,5} 0x124.
  write_day(2024, 3, 5,
            names() + event_line(t, alice, sales, gateway, peer, 5, "alice") +
                event_line(t + 1, bob, sales, gateway, 0, 5, "bob") +
                event_line(t + 2, bob, sales, 0x106, 0, 5, "bob") +       // other object
                event_line(t + 3, bob, root_id, gateway, 0, 5, "bob"));  // other domain
  const RunResult r = run_tool({"1", "0", "sum;", "@5", "o_105"});
  EXPECT_EQ(r.out, std::string(summary_head) +
                       "<tr><td>&nbsp;</td><td x=\"00000020\">alice</td><td>Login</td>"
                       "<td x=\"00000030\">gw-peer</td><td>1</td></tr>\n"
                       "<tr><td>&nbsp;</td><td x=\"00000021\">bob</td><td>Login</td>"
                       "<td align=center>&bull;</td><td>1</td></tr>\n"
                       "</tbody>\n");
  EXPECT_EQ(r.status, 0);
}

// The -M form takes two more words, here "0;0" and "back", between the selector and the "*". The
// head is that of the ordinary summary; only the cells before the count change.
TEST_F(CountReports, MobileSummaryUsesTheMobileCells) {
  set_current(2024, 3, 5);
  const std::uint32_t t = at(2024, 3, 5, 10);
  write_day(2024, 3, 5,
            names() + event_line(t, bob, root_id, 0, 0, 5, "bob") +
                event_line(t + 1, alice, sales, gateway, 0, 5, "alice"));
  const RunResult r = run_tool({"-M", "1", "0", "sum;", "0;0", "back", "*"});
  EXPECT_EQ(r.out, std::string(summary_head) +
                       "<tr> - ROOT - bob - Login - <td>1</td></tr>\n"
                       "<tr> - Sales - alice - Login - gw-1<td>1</td></tr>\n"
                       "</tbody>\n");
  EXPECT_EQ(r.status, 0);
}

// "tel:12345678" becomes +4512345678 and joins the first message under one key, hence the count of
// 2. A text with an empty first field and one with no number in it add no row. The key's words
// here are only domain and user: 0x4000001 ^ 0x21 gives chain 0x20, so bob's row comes before
// alice's at 0x25.
TEST_F(CountReports, SmsCountPerDomainUserAndNumber) {
  set_current(2024, 3, 5);
  const std::uint32_t t = at(2024, 3, 5, 10);
  // Chains: {root,bob} 0x20, {sales,alice} 0x25.
  write_day(2024, 3, 5,
            names() + sms(t, alice, sales, "+4512345678\tHello") +
                sms(t + 1, alice, sales, "tel:12345678\tHi") +  // home prefix added
                sms(t + 2, bob, root_id, "+4687654321") +       // the line's last field
                sms(t + 3, alice, sales, "\tno number") + sms(t + 4, alice, sales, "abc") +
                event_line(t + 5, bob, root_id, 0, 0, 5, "+4411111"));  // code not asked
  const RunResult r = run_tool({"1", "0", "sms;7", "*"});
  EXPECT_EQ(r.out, std::string(number_head) +
                       "<tr><td x=\"04000001\">ROOT</td><td x=\"00000021\">bob</td>"
                       "<td>+4687654321</td><td align=right>1</td></tr>\n"
                       "<tr><td x=\"04000005\">Sales</td><td x=\"00000020\">alice</td>"
                       "<td>+4512345678</td><td align=right>2</td></tr>\n"
                       "</tbody>\n");
  EXPECT_EQ(r.status, 0);
}

// The event has a text that starts like a number, but its code is 5 and the request asks for 7, so
// the result is empty and the status 1.
TEST_F(CountReports, SmsCountWithoutMessagesPrintsNothing) {
  set_current(2024, 3, 5);
  write_day(2024, 3, 5, names() + event_line(at(2024, 3, 5, 10), bob, root_id, 0, 0, 5, "+45"));
  const RunResult r = run_tool({"1", "0", "sms;7", "*"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

// Three messages give four counts: the last one counts once for its object and once for its peer,
// both domains, and not for ROOT. The gateway is no domain, so the first two messages count for
// the event's own domain, sales.
TEST_F(CountReports, SmsCountPerDomain) {
  set_current(2024, 3, 5);
  const std::uint32_t t = at(2024, 3, 5, 10);
  write_day(2024, 3, 5,
            names() + sms(t, alice, sales, "+4512", gateway) +
                sms(t + 1, alice, sales, "+4513", gateway) +
                // a domain object and a domain peer are counted instead of ROOT
                sms(t + 2, bob, root_id, "+4514", support, eu));
  const RunResult r = run_tool({"1", "0", "sum;sms;7", "*"});
  EXPECT_EQ(r.out, std::string(domain_head) +
                       "<tr><td x=\"04000002\">EU</td><td align=right>1</td></tr>\n"
                       "<tr><td x=\"04000003\">Support</td><td align=right>1</td></tr>\n"
                       "<tr><td x=\"04000005\">Sales</td><td align=right>2</td></tr>\n"
                       "</tbody>\n");
  EXPECT_EQ(r.status, 0);
}

// The columns are the event's name, the country's number and the count. The four counted messages
// show the mapping: +1 242 gives 19, +45 gives 62 and +46 gives 224. "12345678" has no prefix and
// counts for the home country, which makes 62 twice; the blanks inside "+1 242 5551234" do no
// harm.
TEST_F(CountReports, SmsReportCountsPerEventAndCountry) {
  set_current(2024, 3, 5);
  const std::uint32_t t = at(2024, 3, 5, 10);
  write_day(2024, 3, 5,
            names() + sms(t, alice, sales, "+4512345678\tHi") + sms(t + 1, alice, sales, "12345678") +
                sms(t + 2, bob, root_id, "+4687654321") +
                sms(t + 3, bob, root_id, "+1 242 5551234\tx") +
                sms(t + 4, bob, root_id, "abc"));  // no digit or "+" first: not counted
  const RunResult r = run_tool({"1", "0", "smsrep/2/;7", "*"});
  // "Sent SMS" is written without its "Sent ".
  EXPECT_EQ(r.out, "SMS\t19\t1\nSMS\t62\t2\nSMS\t224\t1\n\n");
  EXPECT_EQ(r.status, 0);
}

// Section value 3 prints the event lines and then the counters, each part closed by an empty line.
// The later event comes first although it was written second, and an event without an object
// leaves its column empty.
TEST_F(CountReports, SmsReportWithEventLinesAndCounts) {
  set_current(2024, 3, 5);
  write_day(2024, 3, 5,
            names() + sms(at(2024, 3, 5, 10), alice, sales, "+4512345678\tHi") +
                sms(at(2024, 3, 5, 11), bob, root_id, "+4687654321", gateway));
  const RunResult r = run_tool({"1", "0", "smsrep/3/;7", "*"});
  EXPECT_EQ(r.out,
            "2024-03-05 11:00:00\tbob\tSent SMS\tgw-1\t224\t+4687654321\n"
            "2024-03-05 10:00:00\talice\tSent SMS\t\t62\t+4512345678\n"
            "\n"
            "SMS\t62\t1\nSMS\t224\t1\n"
            "\n");
  EXPECT_EQ(r.status, 0);
}

// The selector holds the pattern "Sent", the sections 3 and the home prefix +45. The second
// message lacks the pattern, so it is missing from the lines and from the counters alike.
TEST_F(CountReports, SmsReportPatternCountsEachMessageOnce) {
  set_current(2024, 3, 5);
  write_day(2024, 3, 5,
            names() + sms(at(2024, 3, 5, 10), alice, sales, "+4512345678\tSent ok") +
                sms(at(2024, 3, 5, 11), bob, root_id, "+4699\tfailed"));  // no pattern
  const RunResult r = run_tool({"1", "0", "smsrepSent/3/+45;7", "*"});
  // The pattern cuts the text before "\tSent" and the home prefix off its
  // front; the rest is a number of the home country.
  EXPECT_EQ(r.out,
            "2024-03-05 10:00:00\talice\tSent SMS\t\t62\t12345678\n"
            "\n"
            "SMS\t62\t1\n"
            "\n");
  EXPECT_EQ(r.status, 0);
}

// An SMS report that prints nothing still ends with status 0, unlike the "sms;" count, which ends
// with 1 when it has no rows.
TEST_F(CountReports, SmsReportWithoutSectionsOrCounters) {
  set_current(2024, 3, 5);
  write_day(2024, 3, 5, names() + sms(at(2024, 3, 5, 10), alice, sales, "+4512345678"));
  struct Case {
    const char* selector;
    const char* out;
  };
  const Case cases[] = {
      {"smsrep;7", ""},     // neither section
      {"smsrep/2/", "\n"},  // every code enabled, none with counters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    const RunResult r = run_tool({"1", "0", c.selector, "*"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
  }
}

// Three days back from 2 March are the 2nd, the 1st and 29 February, as 2024 is a leap year. Each
// day has a number of another country, so the output tells which days were read: +441481 of the
// 28th would add a line for 95.
TEST_F(CountReports, SmsReportAcrossAMonthBoundary) {
  set_current(2024, 3, 2);
  write_day(2024, 3, 2, names() + sms(at(2024, 3, 2, 12), alice, sales, "+4512"));
  write_day(2024, 3, 1, names() + sms(at(2024, 3, 1, 12), alice, sales, "+4612"), true);
  write_day(2024, 2, 29, names() + sms(at(2024, 2, 29, 12), alice, sales, "+1242"), true);
  write_day(2024, 2, 28, names() + sms(at(2024, 2, 28, 12), alice, sales, "+441481"), true);
  const RunResult r = run_tool({"3", "0", "smsrep/2/;7", "*"});
  EXPECT_EQ(r.out, "SMS\t19\t1\nSMS\t62\t1\nSMS\t224\t1\n\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(CountReports, SmsReportOnTheFirstCoversThePreviousMonth) {
  set_current(2024, 3, 1);
  write_day(2024, 3, 1, names() + sms(at(2024, 3, 1, 12), alice, sales, "+4612"));
  write_day(2024, 2, 29, names() + sms(at(2024, 2, 29, 12), alice, sales, "+4512"), true);
  write_day(2024, 2, 15, names() + sms(at(2024, 2, 15, 12), alice, sales, "+1242"), true);
  write_day(2024, 2, 1, names() + sms(at(2024, 2, 1, 12), alice, sales, "+441481"), true);
  write_day(2024, 1, 31, names() + sms(at(2024, 1, 31, 12), alice, sales, "+4420"), true);
  const RunResult r = run_tool({"1", "0", "smsrep/2/;7", "*"});
  EXPECT_EQ(r.out, "SMS\t19\t1\nSMS\t62\t1\nSMS\t95\t1\n\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace audit::test
