// Hostile input end to end: markup and control bytes in names, event texts
// and the catalogue; lines longer than the reader's buffer; session records
// and gzip files cut short; broken .current links; day files that cannot be
// read; a very long catalogue. Each must get its one described answer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "gzip_writer.h"
#include "support/appliance_tree.h"
#include "support/test_util.h"
#include "support/log_builders.h"

namespace audit::test {

namespace {

using namespace std::string_literals;

constexpr std::uint32_t sales = 0x4000002;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t nl = text.find('\n', from);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(from));
      break;
    }
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return lines;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const std::string plain_head =
    "<thead><tr class=\"ui-widget-header\"><th sortas=\"date\">Time</th>"
    "<th sortas=\"domain\">Domain</th><th sortas=\"text\">User</th>"
    "<th sortas=\"text\">Event</th><th sortas=\"text\">Object</th>"
    "<th sortas=\"text\">Information</th></tr></thead><tbody>\n";

}  // namespace

// ---------------------------------------------------------------------------
// Markup, quotes, character references, carriage returns, NUL bytes and
// bytes 0x80 to 0xFF in names, event texts and catalogue texts.

namespace {

constexpr std::uint32_t scripter = 0x2a;   // named with a script element
constexpr std::uint32_t breaker = 0x2b;    // named to break out of an attribute
constexpr std::uint32_t raw_bytes = 0x2c;  // carriage return and high bytes
constexpr std::uint32_t nul_named = 0x2d;  // its name line holds a NUL: never taken
constexpr std::uint32_t ref_object = 0x105;
constexpr std::uint32_t amp_object = 0x106;

const std::string hostile_catalogue =
    "5;Login;%1 logged in\n"
    "6;<img src=x onerror=alert(1)>;%*;1\n"
    "7;Raw\n"
    "user;<script>U</script>\n";

const std::string hostile_names =
    name_line(scripter, "<script>alert(1)</script>") + name_line(breaker, "\"><b>x</b>") +
    name_line(raw_bytes, "cr\rhigh\x80\xfe\xff\xc3\xa9 ") + name_line(nul_named, "ev\0il"s) +
    name_line(ref_object, "&#60;img src=x onerror=alert(1)&#62;") +
    name_line(amp_object, "a&b &#x3c; &#") + name_line(sales, "ROOT.<i>Sales</i>");

std::uint32_t hostile_time(int i) { return utc(2024, 3, 5, 10, 0, i); }

const std::string hostile_events =
    event_line(hostile_time(0), scripter, sales, ref_object, 0, 5, "\"><script>alert(2)</script>") +
    event_line(hostile_time(1), breaker, sales, amp_object, 0, 6,
               "l1\t<b>l2</b>\t&#60;script&#62;") +
    event_line(hostile_time(2), raw_bytes, sales, 0, 0, 7, "nul\0<script>hidden"s) +
    event_line(hostile_time(3), nul_named, sales, ref_object, 0, 7, "\x80\xfe\r\"'") +
    event_line(hostile_time(4), scripter, sales, 0, 0, 0, "<u>Name</u>\t<s>info</s>");

const std::string esc_scripter = "&lt;script&gt;alert(1)&lt;/script&gt;";
const std::string esc_breaker = "&quot;&gt;&lt;b&gt;x&lt;/b&gt;";
const std::string esc_raw = "cr\rhigh\x80\xfe\xff\xc3\xa9";
const std::string esc_ref = "&#60;img src=x onerror=alert(1)&#62;";
const std::string esc_amp = "a&amp;b &amp;#x3c; &amp;#";
const std::string esc_sales = "&lt;i&gt;Sales&lt;/i&gt;";
const std::string esc_img_event = "&lt;img src=x onerror=alert(1)&gt;";

class HostileTexts : public ApplianceTree {
 protected:
  void SetUp() override {
    ApplianceTree::SetUp();
    write_catalogue("en", hostile_catalogue);
    set_current(2024, 3, 5);
    write_day(2024, 3, 5, hostile_names + hostile_events);
  }
};

}  // namespace

TEST_F(HostileTexts, TableRowsEscapeEveryTextOnce) {
  const RunResult r = run_tool({"1", "0", "", "*"});
  EXPECT_EQ(r.status, 0);
  const std::string dom = "<td x=\"04000002\">" + esc_sales + "</td>";
  const std::string head =
      "<thead><tr class=\"ui-widget-header\"><th sortas=\"date\">Time</th>"
      "<th sortas=\"domain\">Domain</th><th sortas=\"text\">&lt;script&gt;U&lt;/script&gt;</th>"
      "<th sortas=\"text\">Event</th><th sortas=\"text\">Object</th>"
      "<th sortas=\"text\">Information</th></tr></thead><tbody>\n";
  EXPECT_EQ(r.out,
            head +
                // code 0 brings its own name and information
                "<tr><td>" + shown_time(hostile_time(4)) + "</td>" + dom + "<td x=\"0000002a\">" +
                esc_scripter +
                "</td><td>&lt;u&gt;Name&lt;/u&gt;</td><td></td><td>&lt;s&gt;info&lt;/s&gt;</td>"
                "</tr>\n"
                // the user whose name line held a NUL has no name
                "<tr><td>" +
                shown_time(hostile_time(3)) + "</td>" + dom +
                "<td x=\"0000002d\"></td><td>Raw</td><td x=\"00000105\">" + esc_ref +
                "</td><td>\x80\xfe\r&quot;'</td></tr>\n"
                // the text ends at its NUL
                "<tr><td>" +
                shown_time(hostile_time(2)) + "</td>" + dom + "<td x=\"0000002c\">" + esc_raw +
                "</td><td>Raw</td><td></td><td>nul</td></tr>\n"
                "<tr><td>" +
                shown_time(hostile_time(1)) + "</td>" + dom + "<td x=\"0000002b\">" + esc_breaker +
                "</td><td><b>" + esc_img_event + "</b></td><td x=\"00000106\">" + esc_amp +
                "</td><td>l1<br>&lt;b&gt;l2&lt;/b&gt;<br>&#60;script&#62;</td></tr>\n"
                "<tr><td>" +
                shown_time(hostile_time(0)) + "</td>" + dom + "<td x=\"0000002a\">" + esc_scripter +
                "</td><td>Login</td><td x=\"00000105\">" + esc_ref +
                "</td><td>&quot;&gt;&lt;script&gt;alert(2)&lt;/script&gt; logged in</td>"
                "</tr>\n"
                "</tbody>\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(HostileTexts, MobileItemsEscapeEveryTextOnce) {
  const RunResult r = run_tool({"-M", "1", "0", "", "0;0", "back", "*"});
  EXPECT_EQ(r.status, 1);  // mobile rows are not counted and no link was needed
  const std::string dom = " - " + esc_sales;
  EXPECT_EQ(r.out, "<li>" + shown_time(hostile_time(4)) + dom + " - " + esc_scripter +
                       " - &lt;u&gt;Name&lt;/u&gt; -  - &lt;s&gt;info&lt;/s&gt;</li>\n"
                       "<li>" +
                       shown_time(hostile_time(3)) + dom + " -  - Raw - " + esc_ref +
                       " - \x80\xfe\r&quot;'</li>\n"
                       "<li>" +
                       shown_time(hostile_time(2)) + dom + " - " + esc_raw +
                       " - Raw -  - nul</li>\n"
                       "<li>" +
                       shown_time(hostile_time(1)) + dom + " - " + esc_breaker + "- <b>" +
                       esc_img_event + "</b> - " + esc_amp +
                       " - l1<br>&lt;b&gt;l2&lt;/b&gt;<br>&#60;script&#62;</li>\n"
                       "<li>" +
                       shown_time(hostile_time(0)) + dom + " - " + esc_scripter + " - Login - " +
                       esc_ref +
                       " - &quot;&gt;&lt;script&gt;alert(2)&lt;/script&gt; logged in</li>\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(HostileTexts, TabSeparatedLinesCarryTextsUnchanged) {
  // The SMS report's event lines are for scripts: nothing is escaped, and
  // every listed code's template becomes its first parameter.
  const RunResult r = run_tool({"1", "0", "smsrep/1/;5;6;7", "*"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines.back(), "");
  lines.pop_back();
  // The fifth column is the country index of the information text.
  const std::regex row("([^\t]*\t[^\t]*\t[^\t]*\t[^\t]*\t)([0-9]+)(\t[^\t]*)");
  for (std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, row)) << line;
    line = m[1].str() + "#" + m[3].str();
  }
  const std::vector<std::string> expected = {
      shown_time(hostile_time(3)) +
          "\t\tRaw\t&#60;img src=x onerror=alert(1)&#62;\t#\t\x80\xfe\r\"'",
      shown_time(hostile_time(2)) + "\tcr\rhigh\x80\xfe\xff\xc3\xa9\tRaw\t\t#\tnul",
      shown_time(hostile_time(1)) +
          "\t\"><b>x</b>\t<img src=x onerror=alert(1)>\ta&b &#x3c; &#\t#\tl1",
      shown_time(hostile_time(0)) +
          "\t<script>alert(1)</script>\tLogin\t&#60;img src=x onerror=alert(1)&#62;\t#\t"
          "\"><script>alert(2)</script>",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(r.err, "");
}

TEST_F(ApplianceTree, CatalogueLinesWithControlBytesKeepTheirDescribedTexts) {
  struct Case {
    const char* name;
    std::string catalogue;
    std::string list;  // what LIST prints
  };
  const Case cases[] = {
      {"carriage returns end a line but stay inside it", "5;Na\rme;t\r\n6;Six\r\r\n",
       "5=Na\rme\n6=Six\n"},
      {"a NUL ends the line's text", "5;Fi\0ve;tpl\n6;Six\n"s, "5=Fi\n6=Six\n"},
      {"bytes 0x80 and above are kept", "5;\x80\xff\xc3\xa9;x\n", "5=\x80\xff\xc3\xa9\n"},
      {"markup is no concern of the listing, a ';' ends the name", "5;<script>\"&#60;</script>\n",
       "5=<script>\"&#60\n"},
      {"a name is cut to 79 bytes", "5;" + std::string(100, 'n') + "\n",
       "5=" + std::string(79, 'n') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_catalogue("en", c.catalogue);
    const RunResult r = run_tool({"LIST"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.list);
    EXPECT_EQ(r.err, "");
  }
}

// ---------------------------------------------------------------------------
// Lines of 3998, 3999 and 9000 bytes. The reader takes at most 3998 bytes of
// a line; only that first piece is parsed, and the rest of the line up to its
// newline is passed over, so nothing inside a long line can pose as a line.

namespace {

constexpr std::uint32_t alice = 0x2a;
constexpr std::uint32_t bob = 0x2b;
constexpr std::uint32_t carol = 0x2c;
constexpr std::uint32_t gateway = 0x105;
constexpr std::size_t piece = 3998;

const std::string long_catalogue = "5;Login;%1 logged in\n7;Raw\n";

// An event line of exactly `total` bytes with its newline, its text filled
// with `fill`; `overlays` put other bytes at offsets counted from the start
// of the line (where the reader's later pieces begin).
std::string long_event(std::uint32_t time, std::size_t total, char fill,
                       const std::vector<std::pair<std::size_t, std::string>>& overlays = {}) {
  std::string line = event_line(time, alice, sales, gateway, 0, 7, "");
  line.pop_back();
  line.resize(total - 1, fill);
  for (const auto& [at, bytes] : overlays) line.replace(at, bytes.size(), bytes);
  return line + "\n";
}

std::string without_newline(std::string line) {
  line.pop_back();
  return line;
}

std::uint32_t long_time(int i) { return utc(2024, 3, 5, 9, 0, i); }

std::string long_row(std::uint32_t time, const std::string& user_cell, const std::string& event,
                     const std::string& info) {
  return "<tr><td>" + shown_time(time) + "</td><td x=\"04000002\">Sales</td>" + user_cell + "<td>" +
         event + "</td><td x=\"00000105\">gw-1</td><td>" + info + "</td></tr>\n";
}

// The text the reader keeps of a long event line: its first piece behind
// the six fields, without a newline.
std::string first_piece_text(const std::string& line) {
  std::string first = line.substr(0, piece);
  if (first.back() == '\n') first.pop_back();
  std::size_t at = 0;
  for (int tabs = 0; tabs < 6; ++tabs) at = first.find('\t', at) + 1;
  return first.substr(at);
}

}  // namespace

TEST_F(ApplianceTree, LongLinesAreTheirFirstPieceAndNeverForgeLines) {
  write_catalogue("en", long_catalogue);
  set_current(2024, 3, 5);
  const std::string fits = long_event(long_time(0), 3998, 'a');
  const std::string one_over = long_event(long_time(1), 3999, 'b');
  // The later pieces of this line read as an event line and a name line.
  const std::string forging = long_event(
      long_time(2), 9000, 'c',
      {{piece, without_newline(event_line(long_time(9), alice, sales, gateway, 0, 5, "FORGED"))},
       {2 * piece, "#2a\tmallory\t"}});
  // A name line of 3998 bytes is whole; one of 3999 lacks its newline in the
  // first piece, like a name line still being written, and is not taken.
  const std::string long_name = std::string(3998 - 5, 'N');
  const std::string names = name_line(alice, "alice") + name_line(gateway, "gw-1") +
                            name_line(sales, "Sales") + name_line(carol, long_name) +
                            name_line(bob, std::string(3999 - 5, 'B'));
  ASSERT_EQ(name_line(carol, long_name).size(), 3998u);
  write_day(2024, 3, 5,
            names + fits + one_over + forging +
                event_line(long_time(3), alice, sales, gateway, 0, 5, "after") +
                event_line(long_time(4), bob, sales, gateway, 0, 5, "bob") +
                event_line(long_time(5), carol, sales, gateway, 0, 5, "carol"));
  ASSERT_EQ(fits.size(), 3998u);
  ASSERT_EQ(one_over.size(), 3999u);
  ASSERT_EQ(forging.size(), 9000u);

  const RunResult r = run_tool({"1", "0", "", "*"});
  EXPECT_EQ(r.status, 0);
  const std::string alice_cell = "<td x=\"0000002a\">alice</td>";
  EXPECT_EQ(r.out,
            plain_head +
                long_row(long_time(5), "<td x=\"0000002c\">" + long_name + "</td>", "Login",
                         "carol logged in") +
                long_row(long_time(4), "<td x=\"0000002b\"></td>", "Login", "bob logged in") +
                long_row(long_time(3), alice_cell, "Login", "after logged in") +
                long_row(long_time(2), alice_cell, "Raw", first_piece_text(forging)) +
                long_row(long_time(1), alice_cell, "Raw", first_piece_text(one_over)) +
                long_row(long_time(0), alice_cell, "Raw", first_piece_text(fits)) + "</tbody>\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ApplianceTree, LongLinesAndNulBytesCountOnceForTheLoadMoreLink) {
  write_catalogue("en", long_catalogue);
  set_current(2024, 3, 5);
  std::string day = name_line(alice, "alice") + name_line(gateway, "gw-1") +
                    name_line(sales, "Sales") + long_event(long_time(0), 3998, 'a') +
                    long_event(long_time(1), 3999, 'b') + long_event(long_time(2), 9000, 'c') +
                    event_line(long_time(3), alice, sales, gateway, 0, 5, "nul\0rest\tx"s);
  for (int i = 0; i < 60; ++i)
    day += event_line(utc(2024, 3, 5, 11, 0, i), alice, sales, gateway, 0, 5, "s");
  write_day(2024, 3, 5, day);

  // Four odd lines and 45 short ones fill the page; the 46th short event
  // opens the next page, so 49 lines have been used.
  const RunResult r = run_tool({"-M", "1", "0", "", "0;0", "back", "*"});
  EXPECT_EQ(r.status, 5);
  const std::string link =
      "<li><a href=\"auditview.cgi?obj=*&skip=0;49&back=back\" data-role=button "
      "data-transition=\"none\">Load more....</a></li>";
  ASSERT_GE(r.out.size(), link.size());
  EXPECT_EQ(r.out.substr(r.out.size() - link.size()), link);
  EXPECT_EQ(count_of(r.out, "<li>"), 50u);
  EXPECT_EQ(count_of(r.out, " - nul logged in</li>\n"), 1u);

  // The next page starts exactly at that event.
  const RunResult next = run_tool({"-M", "1", "0", "", "0;49", "back", "*"});
  EXPECT_EQ(next.status, 1);
  EXPECT_EQ(count_of(next.out, "<li>"), 15u);
  EXPECT_EQ(next.out.substr(next.out.rfind("<li>")),
            "<li>" + shown_time(utc(2024, 3, 5, 11, 0, 45)) +
                " - Sales - alice - Login - gw-1 - s logged in</li>\n");
}

TEST_F(ApplianceTree, LongLinesNeverForgeSessionRecords) {
  write_catalogue("en", "1;Login;%1\n");
  set_current(2024, 3, 5);
  constexpr std::uint32_t hq = 0x4000002, user = 0x0c000011, pc7 = 0x08000021, gw1 = 0x08000031,
                          domain = 0x4000005;
  const std::uint32_t t = utc(2024, 3, 5, 8, 0);
  auto start = [&](std::uint32_t at, std::uint32_t session_id) {
    return session_record(0x83, {at, user, domain, domain, pc7, domain, gw1, hq, session_id, 2});
  };
  // An event line whose continuation pieces are START records; the reader of
  // an activity request passes the line over, and its pieces with it.
  const std::string forging = long_event(t, 9000, 'x',
                                         {{piece, without_newline(start(t + 10, 7)) + "\t"},
                                          {2 * piece, without_newline(start(t + 20, 8)) + "\t"}});
  ASSERT_EQ(forging.size(), 9000u);
  write_day(2024, 3, 5,
            name_line(hq, "HQ") + name_line(domain, "Sales") + name_line(user, "Alice") +
                name_line(pc7, "PC7") + name_line(gw1, "GW1") + forging + start(t, 1) +
                session_record(0x85, {t + 3725, 1, 1000000}));

  const RunResult r = run_tool({"1", "0", "act0/31", "*"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "<thead><tr class=\"ui-widget-header\"><th sortas=\"date\">Connected</th>"
            "<th sortas=\"text\">User</th><th sortas=\"text\">Domain</th>"
            "<th sortas=\"text\">Appliance</th><th sortas=\"text\">Agent</th>"
            "<th sortas=\"numkey\">Duration</th><th sortas=\"numkey\">Data</th>"
            "<th sortas=\"numkey\">Avg.</th></tr></thead><tbody>\n"
            "<tr><td>" +
                shown_time(t) +
                "</td><td x=\"0c000011\">Alice</td><td x=\"04000005\">Sales</td>"
                "<td x=\"08000031\">GW1</td><td x=\"08000021\">PC7 [From Device]</td>"
                "<td align=right key=\"3725\">1:02:05</td>"
                "<td align=right key=\"1000000\">976 KB</td>"
                "<td align=right key=\"269\">2152 bps</td></tr>\n"
                "<tr class=\"ui-widget-header\"><td colspan=5 align=left>Total</td>"
                "<td align=right key=\"3725\">1:02:05</td>"
                "<td align=right key=\"1000000\">976 KB</td>"
                "<td align=right key=\"269\">2152 bps</td></tr>\n"
                "\n</tbody>\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ApplianceTree, LongCatalogueLinesContinueAsLinesOfTheirOwn) {
  // Unlike the log reader, the catalogue loader reads the rest of a long
  // line as a line of its own (3999 bytes at a time).
  std::string first = "12;Long;" + std::string(5000, 't');
  first.replace(3999, 10, "13;Piece;p");
  write_catalogue("en", first + "\n14;After\n");
  const RunResult r = run_tool({"LIST"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "12=Long\n13=Piece\n14=After\n");
}

// ---------------------------------------------------------------------------
// Session records cut at every byte: with the newline right behind the cut,
// running on into the next record, and at the end of the file. Whatever the
// cut, the output keeps the forms of the activity report.

namespace {

constexpr std::uint32_t act_hq = 0x4000002, act_sales = 0x4000005, act_alice = 0x0c000011,
                        act_bob = 0x0c000012, act_pc7 = 0x08000021, act_gw1 = 0x08000031;

std::vector<std::string> session_day(std::uint32_t t) {
  return {
      session_record(0x81, {t + 5, act_bob, act_sales, act_sales, act_pc7, act_sales, act_gw1,
                            act_hq, 9, t - 3600, 5000, 1}),
      session_record(0x83, {t + 100, act_alice, act_sales, act_sales, act_pc7, act_sales, act_gw1,
                            act_hq, 1, 2}),
      session_record(0x82, {t + 200, 1, 700}),
      session_record(
          0x83, {t + 300, act_bob, act_sales, act_sales, act_gw1, act_hq, act_gw1, act_hq, 2, 3}),
      session_record(0x84, {t + 4000, 2, 3000000, 50}),
      session_record(0x85, {t + 5000, 1, 123456789}),
      session_record(0x83, {t + 6000, act_alice, act_sales, act_sales, act_pc7, act_sales, act_gw1,
                            act_hq, 3, 4}),
      session_record(0x80, {t + 7000}),
  };
}

const std::string act_names = name_line(act_hq, "HQ") + name_line(act_sales, "Sales") +
                              name_line(act_alice, "Alice") + name_line(act_bob, "Bob") +
                              name_line(act_pc7, "PC7") + name_line(act_gw1, "GW1");

// What a name can be here: those of the day, and the predefined ones such
// as "(local)" that a cut id may name instead.
const std::string name_re = "[A-Za-z0-9() ]*";
const std::string values_re =
    "<td align=right key=\"[0-9]+\">[0-9]+:[0-9]{2}:[0-9]{2}</td>"
    "<td align=right key=\"[0-9]+\">[0-9]+ (KB|MB|GB)?</td>"
    "<td align=right key=\"[0-9]+\">(0|[0-9]+ (bps|kbps|Mbps|Gbps))</td></tr>";
const std::string cell_re = "<td( x=\"[0-9a-f]{8}\")?>" + name_re + "</td>";

const std::regex html_session_row(
    "<tr( class=\"up\"| class=\"down\")?><td>[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"
    "</td>" +
    cell_re + cell_re + cell_re +
    "(<td><i>Connect All</i></td>|<td>[^<]*</td>|<td x=\"[0-9a-f]{8}\">" + name_re +
    "( \\[[A-Za-z ?]+\\])?</td>)" + values_re);
const std::regex html_total_row(
    "<tr class=\"ui-widget-header\"><td colspan=5 align=left>Total</td>" + values_re);
const std::string html_head_line =
    "<thead><tr class=\"ui-widget-header\"><th sortas=\"date\">Connected</th>"
    "<th sortas=\"text\">User</th><th sortas=\"text\">Domain</th>"
    "<th sortas=\"text\">Appliance</th><th sortas=\"text\">Agent</th>"
    "<th sortas=\"numkey\">Duration</th><th sortas=\"numkey\">Data</th>"
    "<th sortas=\"numkey\">Avg.</th></tr></thead><tbody>";

// Empty when `r` is the answer of "act0/31" in its described form, else why not.
std::string html_activity_fault(const RunResult& r) {
  if (!r.err.empty()) return "standard error: " + r.err;
  if (r.out == "\n") return r.status == 1 ? "" : "no rows but status " + std::to_string(r.status);
  if (r.status != 0) return "rows but status " + std::to_string(r.status);
  if (r.out.empty() || r.out.back() != '\n') return "output does not end in a newline";
  const std::vector<std::string> lines = split_lines(r.out);
  if (lines.size() < 4 || lines[0] != html_head_line) return "no table head";
  std::size_t i = 1;
  while (i < lines.size() && std::regex_match(lines[i], html_session_row)) ++i;
  if (i == 1) return "no session row";
  if (i < lines.size() && std::regex_match(lines[i], html_total_row)) ++i;
  if (i + 2 != lines.size() || lines[i] != "" || lines[i + 1] != "</tbody>")
    return "unexpected line: " + (i < lines.size() ? lines[i] : "(end)");
  return "";
}

const std::string tsv_values =
    "\t[0-9]+:[0-9]{2}:[0-9]{2}\t[0-9]+ (KB|MB|GB)?\t(0|[0-9]+ (bps|kbps|Mbps|Gbps))";
const std::string tsv_agent = "(" + name_re + "\\\\)?" + name_re + "( \\[[A-Za-z ?]+\\])?";
const std::regex tsv_line(
    // user aggregate
    "(\\*?" + name_re + "\t[0-9]+" + tsv_values + ")|" +
    // agent aggregate
    "(" + name_re + "\\\\" + name_re + "\t" + tsv_agent + "\t[0-9]+" + tsv_values + ")|" +
    // single session
    "([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\t\\*?" + name_re + "\t" + tsv_agent +
    tsv_values + ")|" +
    // totals of the three sections
    "(\xff\x01Total\t[0-9]+ Sessions?\t" + tsv_values + ")|" + "(\xff\x01Total\t[0-9]+" +
    tsv_values + ")|" + "(\xff\x01Total\t\t[0-9]+" + tsv_values + ")|" +
    // the two lines of an appliance heading
    "(\xff\x86)|(\xff\x86" + name_re + "\\\\" + name_re + ":)");

// Empty when `r` is the answer of "actrep0/7" in its described form.
std::string tsv_activity_fault(const RunResult& r) {
  if (!r.err.empty()) return "standard error: " + r.err;
  if (r.status != 0) return "status " + std::to_string(r.status);
  if (r.out.empty() || r.out.back() != '\n') return "output does not end in a newline";
  std::size_t section_ends = 0;
  for (const std::string& line : split_lines(r.out)) {
    if (line.empty()) {
      ++section_ends;
    } else if (!std::regex_match(line, tsv_line)) {
      return "unexpected line: " + line;
    }
  }
  return section_ends == 3 ? "" : std::to_string(section_ends) + " section ends";
}

}  // namespace

TEST_F(ApplianceTree, SessionRecordsCutAtEveryByteKeepTheReportForms) {
  write_catalogue("en", "1;Login;%1\n");
  set_current(2014, 12, 5);
  const std::vector<std::string> records = session_day(utc(2014, 12, 5, 8, 0));
  std::string whole;
  for (const std::string& record : records) whole += record;
  write_day(2014, 12, 5, act_names + whole);
  // The uncut day answers with rows, so the checks below have rows to see.
  {
    const RunResult html = run_tool({"1", "0", "act0/31", "*"});
    ASSERT_EQ(html_activity_fault(html), "") << html.out;
    ASSERT_NE(html.out, "\n");
    const RunResult tsv = run_tool({"1", "0", "actrep0/7", "*"});
    ASSERT_EQ(tsv_activity_fault(tsv), "") << tsv.out;
  }

  for (std::size_t which = 0; which < records.size(); ++which) {
    std::string before, after;
    for (std::size_t i = 0; i < which; ++i) before += records[i];
    for (std::size_t i = which + 1; i < records.size(); ++i) after += records[i];
    const std::string& cut_record = records[which];
    for (std::size_t cut = 1; cut < cut_record.size(); ++cut) {
      const std::string head = cut_record.substr(0, cut);
      const std::pair<const char*, std::string> variants[] = {
          {"newline behind the cut", before + head + "\n" + after},
          {"runs on into the next record", before + head + after},
          {"file ends at the cut", before + head},
      };
      for (const auto& [how, body] : variants) {
        SCOPED_TRACE("record " + std::to_string(which) + " cut after " + std::to_string(cut) +
                     " bytes, " + how);
        write_day(2014, 12, 5, act_names + body);
        const RunResult html = run_tool({"1", "0", "act0/31", "*"});
        EXPECT_EQ(html_activity_fault(html), "") << html.out;
        const RunResult tsv = run_tool({"1", "0", "actrep0/7", "*"});
        EXPECT_EQ(tsv_activity_fault(tsv), "") << tsv.out;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// A compressed day cut short gives the complete lines decoded before the cut
// (the oracle is what gunzip writes for the same bytes) and nothing else.

namespace {

// Complete lines of what gunzip writes for `path`.
std::vector<std::string> gunzip_lines(const std::string& path) {
  std::string text;
  FILE* pipe = ::popen(("gunzip -c '" + path + "' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return {};
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  ::pclose(pipe);
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  return split_lines(text);
}

}  // namespace

TEST_F(ApplianceTree, TruncatedGzipDaysGiveTheirCompleteLinesOnly) {
  write_catalogue("en", "7;Raw\n");
  set_current(2024, 3, 6);
  write_day(2024, 3, 6, "");
  // Texts that do not compress well, so that cuts fall inside many blocks.
  std::uint32_t seed = 12345;
  std::string day =
      name_line(alice, "alice") + name_line(gateway, "gw-1") + name_line(sales, "Sales");
  std::vector<std::string> texts;
  const std::uint32_t t0 = utc(2024, 3, 5, 0, 0);
  for (int i = 0; i < 3000; ++i) {
    std::string text = "e" + std::to_string(i) + "-";
    for (int k = 0; k < 40; ++k) {
      seed = seed * 1103515245u + 12345u;
      text += "0123456789abcdef"[(seed >> 16) & 15];
    }
    texts.push_back(text);
    day += event_line(t0 + static_cast<std::uint32_t>(i), alice, sales, gateway, 0, 7, text);
  }
  const std::string gz = tools::gzip_bytes(day);
  ASSERT_GT(gz.size(), 1000u);

  const std::size_t cuts[] = {0,
                              5,
                              10,
                              200,
                              gz.size() / 4,
                              gz.size() / 2,
                              gz.size() * 3 / 4,
                              gz.size() - 9,
                              gz.size() - 8,
                              gz.size() - 4,
                              gz.size() - 1};
  for (const std::size_t cut : cuts) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut) + " of " + std::to_string(gz.size()));
    write_file("db/audit/2024/03/05.gz", gz.substr(0, cut));
    const std::vector<std::string> oracle = gunzip_lines(root() + "/db/audit/2024/03/05.gz");
    // The oracle's lines after the three name lines are the events kept.
    const std::size_t events = oracle.size() > 3 ? oracle.size() - 3 : 0;
    // Cut in the trailer only: every line was decoded.
    if (cut >= gz.size() - 8) {
      EXPECT_EQ(events, texts.size());
    }
    std::string rows;
    for (std::size_t i = events; i-- > 0;) {
      rows += "<tr><td>" + shown_time(t0 + static_cast<std::uint32_t>(i)) +
              "</td><td x=\"04000002\">Sales</td><td x=\"0000002a\">alice</td><td>Raw</td>"
              "<td x=\"00000105\">gw-1</td><td>" +
              texts[i] + "</td></tr>\n";
    }
    const RunResult r = run_tool({"2", "0", "", "*"});
    EXPECT_EQ(r.status, events > 0 ? 0 : 1);
    EXPECT_EQ(r.out, events > 0 ? plain_head + rows + "</tbody>\n" : "");
    EXPECT_EQ(r.err, "");
  }
}

// ---------------------------------------------------------------------------
// A code field of blanks before the newline is code 0, as in a line read on
// its own: it never borrows the digits that start the next line.

TEST_F(ApplianceTree, BlankCodeFieldNeverTakesTheNextLinesDigits) {
  write_catalogue("en", "5;Five\n65;SixtyFive\n");
  set_current(2024, 3, 2);
  const std::string next = "65e1a000\t2a\t4000001\t0\t0\t5\thello\n";
  const char* const blanks[] = {" ", "\r", "\f", " \r\f"};
  for (const char* blank : blanks) {
    for (const bool compressed : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(std::string(blank)) +
                   (compressed ? " compressed" : " plain"));
      const std::string blank_line = std::string("6592aa58\t2a\t4000001\t0\t0\t") + blank + "\n";
      // The same line with its code written as the 0 it stands for.
      const std::string zero_line = "6592aa58\t2a\t4000001\t0\t0\t0\n";
      const std::string head = "#2a\talice\n";
      const auto run = [&](const std::string& line, const char* codes) {
        if (compressed) {
          write_day(2024, 3, 2, "");
          write_day(2024, 3, 1, head + line + next, true);
        } else {
          write_day(2024, 3, 2, head + line + next);
          write_day(2024, 3, 1, "", true);
        }
        return run_tool({"2", "0", codes, "*"});
      };
      for (const char* codes : {"", "sum;"}) {
        SCOPED_TRACE(codes);
        const RunResult blank_run = run(blank_line, codes);
        const RunResult zero_run = run(zero_line, codes);
        EXPECT_EQ(blank_run.status, 0);
        EXPECT_EQ(blank_run.out, zero_run.out);
        EXPECT_EQ(blank_run.status, zero_run.status);
        EXPECT_EQ(blank_run.out.find("SixtyFive"), std::string::npos);
        EXPECT_EQ(count_of(blank_run.out, "Five"), 1u);
      }
      const RunResult list = run(blank_line, "");
      EXPECT_EQ(count_of(list.out, "<tr>"), 1u);
      EXPECT_EQ(count_of(list.out, "hello"), 1u);
    }
  }
}

// ---------------------------------------------------------------------------
// A .current link that cannot give a date refuses the request.

TEST_F(ApplianceTree, UnusableCurrentLinkEndsWithOneAndPrintsNothing) {
  write_catalogue("en", "7;Raw\n");
  // Days a tool that ignored the link's faults could still find.
  for (const auto& [m, d] : {std::pair{2, 29}, std::pair{3, 5}, std::pair{12, 31}}) {
    const std::string line = event_line(utc(2024, m, d, 1, 0), alice, sales, gateway, 0, 7, "x");
    write_day(2024, m, d, line);
    write_day(2024, m, d, line, true);
  }
  ::mkdir((root() + "/db/audit/2024/13").c_str(), 0755);

  struct Case {
    const char* name;
    std::string target;  // empty: no link but a file or folder in its place
    bool folder = false;
  };
  const Case cases[] = {
      {"points at itself", ".current"},
      {"points at a folder", "2024/03"},
      {"points at a missing file", "nowhere"},
      {"two numbers", "2024/03/"},
      {"an empty field", "2024//05"},
      {"no numbers", "x/y/z"},
      {"month 13", "2024/13/01"},
      {"month 0", "2024/00/10"},
      {"negative month", "2024/-1/05"},
      {"February 30", "2024/02/30"},
      {"April 31", "2024/04/31"},
      {"day 0", "2024/01/00"},
      {"negative day", "2024/03/-5"},
      {"day beyond 32 bits", "2024/03/99999999999"},
      {"a plain empty file", ""},
      {"a folder", "", true},
  };
  const std::string link = root() + "/db/audit/.current";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(link.c_str());
    ::rmdir(link.c_str());
    if (!c.target.empty()) {
      set_current_target(c.target);
    } else if (c.folder) {
      ASSERT_EQ(::mkdir(link.c_str(), 0755), 0);
    } else {
      write_file("db/audit/.current", "");
    }
    for (const char* period : {"1", "400", "ytd"}) {
      SCOPED_TRACE(period);
      const RunResult r = run_tool({period, "0", "", "*"}, "", 20);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
    }
  }
}

// ---------------------------------------------------------------------------
// Day files that cannot be read are passed over and still count as days.

TEST_F(ApplianceTree, DayFilesThatAreFoldersAreEmptyDays) {
  write_catalogue("en", "7;Raw\n");
  set_current(2024, 3, 5);
  write_file("db/audit/2024/03/05/inside", "");
  write_file("db/audit/2024/03/04.gz/inside", "");
  write_day(2024, 3, 3,
            name_line(alice, "alice") +
                event_line(utc(2024, 3, 3, 1, 0), alice, sales, gateway, 0, 7, "old"),
            true);
  write_day(2024, 3, 2, event_line(utc(2024, 3, 2, 1, 0), alice, sales, gateway, 0, 7, "too old"),
            true);

  const RunResult r = run_tool({"3", "0", "", "*"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, plain_head +
                       "<tr><td>2024-03-03 01:00:00</td><td>&nbsp;</td>"
                       "<td x=\"0000002a\">alice</td><td>Raw</td><td x=\"00000105\">"
                       "</td><td>old</td></tr>\n</tbody>\n");
  EXPECT_EQ(r.err, "");

  // The current day's folder on its own: an empty answer.
  const RunResult alone = run_tool({"1", "0", "", "*"});
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.out, "");
  EXPECT_EQ(alone.err, "");
}

TEST_F(ApplianceTree, UnreadableDayFilesAreEmptyDays) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root, which reads files whatever their mode; "
                    "DayFilesThatAreFoldersAreEmptyDays covers files that cannot be read";
  }
  write_catalogue("en", "7;Raw\n");
  set_current(2024, 3, 5);
  const std::string line = event_line(utc(2024, 3, 5, 1, 0), alice, sales, gateway, 0, 7, "hidden");
  write_day(2024, 3, 5, line);
  write_day(2024, 3, 4, line, true);
  write_day(2024, 3, 3, event_line(utc(2024, 3, 3, 1, 0), alice, sales, gateway, 0, 7, "old"),
            true);
  ASSERT_EQ(::chmod((root() + "/db/audit/2024/03/05").c_str(), 0), 0);
  ASSERT_EQ(::chmod((root() + "/db/audit/2024/03/04.gz").c_str(), 0), 0);

  const RunResult r = run_tool({"3", "0", "", "*"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, plain_head +
                       "<tr><td>2024-03-03 01:00:00</td><td>&nbsp;</td>"
                       "<td x=\"0000002a\"></td><td>Raw</td><td x=\"00000105\">"
                       "</td><td>old</td></tr>\n</tbody>\n");
  EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// A catalogue of 100000 lines: every code defined many times over, with
// comments, blank lines, CRLF endings and label lines between; the last
// definition of a code wins.

TEST_F(ApplianceTree, CatalogueOfAHundredThousandLines) {
  std::string catalogue;
  int lines = 0;
  for (int round = 0; lines < 100000; ++round) {
    for (int code = 0; code < 2000 && lines < 100000; code += 1) {
      switch (lines % 50) {
        case 0:
          catalogue += "# round " + std::to_string(round) + "\n";
          break;
        case 1:
          catalogue += "\r\n";
          break;
        case 2:
          catalogue += "user;<b>U" + std::to_string(round) + "</b>\r\n";
          break;
        default:
          catalogue += std::to_string(code) + ";<i>c" + std::to_string(code) + " r" +
                       std::to_string(round) + "</i>;%1 &r" + std::to_string(round) + "\r\n";
          break;
      }
      ++lines;
    }
  }
  write_catalogue("en", catalogue);
  ASSERT_EQ(count_of(catalogue, "\n"), 100000u);

  // The round that last defined each code, from the same walk as above.
  std::vector<int> last_round(2000, -1);
  int last_label = -1;
  lines = 0;
  for (int round = 0; lines < 100000; ++round) {
    for (int code = 0; code < 2000 && lines < 100000; ++code, ++lines) {
      if (lines % 50 == 2) last_label = round;
      if (lines % 50 > 2) last_round[code] = round;
    }
  }
  std::string list, files;
  for (int code = 0; code < 2000; ++code) {
    if ((code >= 70 && code < 90) || last_round[code] < 0) continue;
    std::string& into = code >= 800 && code < 1000 ? files : list;
    into += std::to_string(code) + "=<i>c" + std::to_string(code) + " r" +
            std::to_string(last_round[code]) + "</i>\n";
  }
  const RunResult r = run_tool({"LIST"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, list);
  const RunResult f = run_tool({"LIST", "FILES"});
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.out, files);

  // An event list uses the last definition and the last label, escaped.
  set_current(2024, 3, 5);
  write_day(2024, 3, 5, event_line(utc(2024, 3, 5, 1, 0), alice, sales, gateway, 0, 5, "<p>"));
  const RunResult e = run_tool({"1", "0", "5", ""}, "", 60);
  EXPECT_EQ(e.status, 0);
  const std::string round = std::to_string(last_round[5]);
  EXPECT_EQ(e.out,
            "<thead><tr class=\"ui-widget-header\"><th sortas=\"date\">Time</th>"
            "<th sortas=\"domain\">Domain</th><th sortas=\"text\">&lt;b&gt;U" +
                std::to_string(last_label) +
                "&lt;/b&gt;</th><th sortas=\"text\">Event</th>"
                "<th sortas=\"text\">Object</th><th sortas=\"text\">Information</th>"
                "</tr></thead><tbody>\n"
                "<tr><td>2024-03-05 01:00:00</td><td>&nbsp;</td>"
                "<td x=\"0000002a\"></td><td>&lt;i&gt;c5 r" +
                round + "&lt;/i&gt;</td><td x=\"00000105\"></td><td>&lt;p&gt; &amp;r" + round +
                "</td></tr>\n</tbody>\n");
  EXPECT_EQ(e.err, "");
}

}  // namespace audit::test
