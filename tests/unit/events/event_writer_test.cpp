/*
 * Checks the bytes emit_event and emit_events write for event records as table rows, mobile list
 * items and tab-separated SMS report lines. The fixture fills the global name table and catalogue;
 * its emit turns an Event into a log::EventRecord and returns the captured output. The row count
 * rows_printed lives on from call to call and decides whether a table header is still due.
 * Table-driven tests call SetUp again for each case, because names, marks and settings are global.
 * The last two tests hold long runs on several threads to the output of emitting one by one.
 */
#include "events/event_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/run_settings.h"
#include "events/catalogue.h"
#include "events/parallel_render.h"
#include "log/field_scan.h"
#include "log/helper_thread.h"
#include "sms/prefix_table.h"
#include "support/appliance_tree.h"
#include "support/capture_out.h"
#include "tables/key_table.h"
#include "tables/name_table.h"

namespace audit::events {

namespace {

using test::CaptureOut;

constexpr std::uint32_t absent = 0xffffffff;  // no KeyTable entry
constexpr std::uint32_t alice = 0x2a;
constexpr std::uint32_t gateway = 0x105;
constexpr std::uint32_t sales = 0x4000005;
constexpr std::uint32_t support = 0x4000006;
constexpr std::uint32_t unnamed_domain = 0x4000007;
constexpr std::uint32_t peer_pc = 0x77;
// Neither this id nor unnamed_domain is ever given a name, so they stand for entries that exist
// but have nothing to show.
constexpr std::uint32_t unnamed = 0x99;
// Noon in UTC, and the expected rows show 12:00:00 too, so they hold only while the time is
// written without a zone offset.
constexpr std::uint32_t march_first_noon = 1709294400;  // 2024-03-01 12:00:00

// The three codes must stay consecutive: define indexes its entries by the distance from
// login_code, and the long runs choose a code as login_code + i % 3.
constexpr int login_code = 12;     // "Login from %1"
constexpr int alarm_code = 13;     // emphasis 1, text taken whole
constexpr int changed_code = 14;   // "Changed{ in %d}"

const char* const table_header =
    "<thead><tr class=\"ui-widget-header\"><th sortas=\"date\">Time</th>"
    "<th sortas=\"text\">User</th><th sortas=\"text\">Event</th>"
    "<th sortas=\"text\">Object</th><th sortas=\"text\">Information</th>"
    "</tr></thead><tbody>\n";
// A domain filter puts this extra column between the time and the user, in the header as in the
// rows.
const char* const table_header_with_domain =
    "<thead><tr class=\"ui-widget-header\"><th sortas=\"date\">Time</th>"
    "<th sortas=\"domain\">Domain</th>"
    "<th sortas=\"text\">User</th><th sortas=\"text\">Event</th>"
    "<th sortas=\"text\">Object</th><th sortas=\"text\">Information</th>"
    "</tr></thead><tbody>\n";

// An event described by ids instead of table pointers. The defaults alone give the row of the
// first test, so a test sets only the fields it is about.
struct Event {
  int code = login_code;
  std::uint32_t user = alice;
  std::uint32_t domain = sales;
  std::uint32_t object = gateway;
  std::uint32_t peer = absent;
  std::string text = "10.0.0.1";
};

class EventWriter : public ::testing::Test {
 protected:
  // Called by the framework and again by hand inside the table-driven tests, so it has to start
  // from any state: the reset comes first, then the names and catalogue entries are filled in
  // anew.
  void SetUp() override {
    test::reset_global_state();
    rows_printed = 0;
    log::FieldSeparator = '\t';
    add("alice", alice);
    add("gw-1", gateway);
    add("Sales", sales);
    add("Support", support);
    add("peer-pc", peer_pc);
    define(login_code, "Login", "Login from %1", 0);
    define(alarm_code, "Alarm", "", 1);
    define(changed_code, "Changed", "Changed{ in %d}", 0);
  }
  // The home prefix is put back explicitly because TabSeparatedLines changes it for its cases.
  void TearDown() override {
    sms::set_home_prefix("+45");
    test::reset_global_state();
  }

  // The length passed includes the terminating zero, so "gw-1" is added with 5. A failing ASSERT
  // leaves only this function; the caller goes on, with the test marked as failed.
  static void add(const char* name, std::uint32_t id) {
    ASSERT_NE(tables::add_name(tables::name_table, id, name,
                               static_cast<int>(std::string(name).size()) + 1),
              nullptr);
  }
  // Codes 12 to 14 map to elements 0 to 2 of entries_; any other code would index outside the
  // array. The catalogue slot points at the fixture's own element, so it is valid only as long as
  // the fixture object lives.
  void define(int code, const char* name, const char* template_text, int emphasis) {
    EventText& entry = entries_[code - login_code];
    std::snprintf(entry.name, sizeof entry.name, "%s", name);
    set_template(entry, template_text);
    entry.emphasis = emphasis;
    event_catalogue.slots[static_cast<std::size_t>(code)] = &entry;
  }
  // Marks an entry as selected by setting a bit in the first byte of its data and leaving the
  // other bits alone. The result of key_entry is dereferenced at once, so the id must have an
  // entry.
  static void mark_object(std::uint32_t id) {
    tables::key_entry(id)->data()[0] |= static_cast<char>(tables::object_mark);
  }
  // Only absent becomes a null pointer in the record. Every other id, 0 and the unnamed ones
  // included, is looked up in the key table.
  static tables::NameEntry* entry(std::uint32_t id) {
    return id == absent ? nullptr : tables::key_entry(id);
  }

  // Emits one event the way the reader hands it over; returns what was written.
  std::string emit(const Event& e) {
    // The record points into this copy, which must be writable, since composition cuts texts in
    // place, and must live until emit_event has returned.
    std::string text = e.text;
    log::EventRecord record;
    record.code = e.code;
    record.time = march_first_noon;
    record.user = entry(e.user);
    record.domain = entry(e.domain);
    record.object = entry(e.object);
    record.peer = entry(e.peer);
    record.text = text.data();
    CaptureOut out;
    // The writer raises rows_printed itself, so the next emit of the same test continues from this
    // count.
    emit_event(record, rows_printed);
    return out.text();
  }

  // One element for each of the three codes; a repeated SetUp overwrites them.
  EventText entries_[3];
  std::int32_t rows_printed = 0;  // the walk's count, handed to the writers
};

}  // namespace

// With a count of 0 the header precedes the row, and the count becomes 1. Ids appear in the x
// attribute as eight hex digits, 0x2a as 0000002a, and the event's text takes the place of %1 in
// the template.
TEST_F(EventWriter, TableRowOfTheExample) {
  EXPECT_EQ(emit(Event{}),
            std::string(table_header) +
                "<tr><td>2024-03-01 12:00:00</td><td x=\"0000002a\">alice</td><td>Login</td>"
                "<td x=\"00000105\">gw-1</td><td>Login from 10.0.0.1</td></tr>\n");
  EXPECT_EQ(rows_printed, 1);
}

// The list form has no header and does not count its items, so the row count stays 0.
TEST_F(EventWriter, MobileItemOfTheExample) {
  base::run_settings.mobile = 1;
  EXPECT_EQ(emit(Event{}),
            "<li>2024-03-01 12:00:00 - alice - Login - gw-1 - Login from 10.0.0.1</li>\n");
  EXPECT_EQ(rows_printed, 0);
}

// An event that is dropped writes nothing and counts nothing, so the header waits for the first
// event that really gives a row. After that row the count is 1 and the second row comes without a
// header.
TEST_F(EventWriter, HeaderOnlyBeforeTheFirstRowOfTheRun) {
  Event dropped;
  dropped.code = 0;  // no entry for code 0
  EXPECT_EQ(emit(dropped), "");
  EXPECT_EQ(rows_printed, 0);
  const std::string first = emit(Event{});
  EXPECT_EQ(first.rfind(table_header, 0), 0u);
  Event second;
  second.text = "10.0.0.2";
  EXPECT_EQ(emit(second),
            "<tr><td>2024-03-01 12:00:00</td><td x=\"0000002a\">alice</td><td>Login</td>"
            "<td x=\"00000105\">gw-1</td><td>Login from 10.0.0.2</td></tr>\n");
  EXPECT_EQ(rows_printed, 2);
}

TEST_F(EventWriter, HeaderUsesTheCatalogueLabels) {
  // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/audit-labels-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::FILE* f = std::fopen((dir + "/en.txt").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("time;Zeit\ninfo;<Info>\n", f);
  // Closing flushes the buffered labels to the file; before that the loader might find it empty.
  std::fclose(f);
  ASSERT_EQ(load_catalogue((dir + "/%s.txt").c_str(), "en"), 1);
  // The labels are in memory by now. The file goes before the directory because rmdir removes only
  // an empty one.
  std::remove((dir + "/en.txt").c_str());
  rmdir(dir.c_str());
  const std::string written = emit(Event{});
  EXPECT_NE(written.find("<th sortas=\"date\">Zeit</th>"), std::string::npos);
  // Labels are escaped like any other text: <Info> in the file must not become a tag in the
  // header.
  EXPECT_NE(written.find("<th sortas=\"text\">&lt;Info&gt;</th></tr></thead>"),
            std::string::npos);
}

TEST_F(EventWriter, DomainColumn) {
  struct Case {
    const char* name;
    std::uint32_t first_domain;
    Event event;
    bool mark_domain;
    const char* cell;
    const char* mobile;
  };
  Event own;
  Event other;
  other.domain = support;
  Event zero;
  zero.domain = 0;
  Event no_name;
  no_name.domain = unnamed_domain;
  Event no_entry;
  no_entry.domain = absent;
  Event cleared;  // composition clears domain_id of a selected domain
  cleared.code = changed_code;
  Event escaped;
  escaped.domain = 0x4000008;
  // The cell is blank when the event's domain id equals first_domain, or when the domain has no
  // name or no entry. With first_domain 0x4000005, Sales is blank and Support is shown. A cleared
  // id counts as 0: against Support it differs, so the name appears, but without an x attribute;
  // against first_domain 0 it is equal and the cell is blank.
  const Case cases[] = {
      {"first selected domain", sales, own, false, "<td>&nbsp;</td>", " - "},
      {"another domain", sales, other, false, "<td x=\"04000006\">Support</td>", " - Support"},
      {"no domain named, domain 0", 0, zero, false, "<td>&nbsp;</td>", " - "},
      {"no domain named, a domain", 0, own, false, "<td x=\"04000005\">Sales</td>", " - Sales"},
      {"domain without a name", sales, no_name, false, "<td>&nbsp;</td>", " - "},
      {"no domain entry", sales, no_entry, false, "<td>&nbsp;</td>", " - "},
      {"cleared domain id", support, cleared, true, "<td>Sales</td>", " - Sales"},
      {"cleared domain id, none named", 0, cleared, true, "<td>&nbsp;</td>", " - "},
      {"name escaped", sales, escaped, false, "<td x=\"04000008\">R&amp;D</td>", " - R&amp;D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool mobile : {false, true}) {
      SCOPED_TRACE(mobile ? "mobile" : "table");
      // A table round leaves a count of 1 and perhaps a marked domain. Without a new start the
      // next table round would print no header and the comparison would fail.
      SetUp();
      // This name and the mark below have to follow SetUp, whose reset would undo them.
      add("R&D", 0x4000008);
      if (c.mark_domain) mark_object(c.event.domain);
      base::run_settings.domain_filter = "*";
      base::run_settings.first_domain = c.first_domain;
      base::run_settings.mobile = mobile ? 1 : 0;
      const std::string written = emit(c.event);
      const std::string time = "2024-03-01 12:00:00";
      if (mobile) {
        // rfind from position 0 matches only at the very start, so this checks the line up to the
        // user and leaves the rest to other tests. A blank domain still has its separator: the
        // time is followed by " -  - alice".
        EXPECT_EQ(written.rfind("<li>" + time + c.mobile + " - alice", 0), 0u) << written;
      } else {
        EXPECT_EQ(written.rfind(std::string(table_header_with_domain) + "<tr><td>" + time +
                                    "</td>" + c.cell + "<td x=\"0000002a\">alice</td>",
                                0),
                  0u)
            << written;
      }
    }
  }
}

TEST_F(EventWriter, ObjectColumnOfASelectedObject) {
  struct Case {
    const char* name;
    std::uint32_t peer;
    bool mark_object;
    bool mark_peer;
    const char* cell;
    const char* mobile;
    const char* info_open;  // the information cell carries the peer's id
  };
  // A selected object gives its cell to the peer, provided the peer has an entry, an id other than
  // 0 and a name, and is not selected itself; otherwise a bullet stands there. The information
  // cell is decided separately: it carries the peer's id even beside a bullet, as 00000077 for the
  // selected peer and 00000099 for the unnamed one.
  const Case cases[] = {
      {"named peer", peer_pc, true, false, "<td x=\"00000077\">peer-pc</td>", " - peer-pc",
       "<td x=\"00000077\">"},
      {"no peer entry", absent, true, false, "<td align=center>&bull;</td>", " - &bull; ",
       "<td>"},
      {"peer id 0", 0, true, false, "<td align=center>&bull;</td>", " - &bull; ", "<td>"},
      {"selected peer", peer_pc, true, true, "<td align=center>&bull;</td>", " - &bull; ",
       "<td x=\"00000077\">"},
      {"peer without a name", unnamed, true, false, "<td align=center>&bull;</td>",
       " - &bull; ", "<td x=\"00000099\">"},
      {"object not selected", peer_pc, false, false, "<td x=\"00000105\">gw-1</td>", " - gw-1",
       "<td x=\"00000077\">"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool mobile : {false, true}) {
      SCOPED_TRACE(mobile ? "mobile" : "table");
      SetUp();
      if (c.mark_object) mark_object(gateway);
      if (c.mark_peer) mark_object(peer_pc);
      base::run_settings.mobile = mobile ? 1 : 0;
      rows_printed = 1;  // past the header
      Event e;
      e.peer = c.peer;
      const std::string written = emit(e);
      if (mobile) {
        // The bullet brings a trailing space in the list form, so two spaces precede the next
        // dash; a name brings none.
        EXPECT_EQ(written, std::string("<li>2024-03-01 12:00:00 - alice - Login") + c.mobile +
                               " - Login from 10.0.0.1</li>\n");
      } else {
        EXPECT_EQ(written, std::string("<tr><td>2024-03-01 12:00:00</td>"
                                       "<td x=\"0000002a\">alice</td><td>Login</td>") +
                               c.cell + c.info_open + "Login from 10.0.0.1</td></tr>\n");
      }
    }
  }
}

TEST_F(EventWriter, RowCells) {
  struct Case {
    const char* name;
    Event event;
    bool mark_user;
    const char* row;
    const char* item;
  };
  Event emphasised;
  emphasised.code = alarm_code;
  emphasised.text = "Disk <full>";
  Event local;
  local.user = 1;
  local.text = "bob\t10.0.0.3";
  Event no_object;
  no_object.object = 0;
  Event unnamed_object;
  unnamed_object.object = unnamed;
  Event with_peer;
  with_peer.peer = peer_pc;
  Event multi_line;
  multi_line.text = "a\nb";
  // The strings are compared byte for byte, spacing included: an emphasised list item has no space
  // between the user and the dash. Object 0 gives a plain empty cell, while an object that only
  // lacks a name gives an empty cell that still carries its id.
  const Case cases[] = {
      {"emphasis", emphasised, false,
       "<td x=\"0000002a\">alice</td><td><b>Alarm</b></td><td x=\"00000105\">gw-1</td>"
       "<td>Disk &lt;full&gt;</td>",
       " - alice- <b>Alarm</b> - gw-1 - Disk &lt;full&gt;"},
      {"local user", local, false,
       "<td x=\"00000001\">bob (local)</td><td>Login</td><td x=\"00000105\">gw-1</td>"
       "<td>Login from 10.0.0.3</td>",
       " - bob (local) - Login - gw-1 - Login from 10.0.0.3"},
      {"selected user", Event{}, true,
       "<td x=\"0000002a\">&bull;</td><td>Login</td><td x=\"00000105\">gw-1</td>"
       "<td>Login from 10.0.0.1</td>",
       " - &bull; - Login - gw-1 - Login from 10.0.0.1"},
      {"object 0", no_object, false,
       "<td x=\"0000002a\">alice</td><td>Login</td><td></td><td>Login from 10.0.0.1</td>",
       " - alice - Login -  - Login from 10.0.0.1"},
      {"object without a name", unnamed_object, false,
       "<td x=\"0000002a\">alice</td><td>Login</td><td x=\"00000099\"></td>"
       "<td>Login from 10.0.0.1</td>",
       " - alice - Login -  - Login from 10.0.0.1"},
      {"peer id on the information", with_peer, false,
       "<td x=\"0000002a\">alice</td><td>Login</td><td x=\"00000105\">gw-1</td>"
       "<td x=\"00000077\">Login from 10.0.0.1</td>",
       " - alice - Login - gw-1 - Login from 10.0.0.1"},
      {"line feed in the information", multi_line, false,
       "<td x=\"0000002a\">alice</td><td>Login</td><td x=\"00000105\">gw-1</td>"
       "<td>Login from a<br>b</td>",
       " - alice - Login - gw-1 - Login from a<br>b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool mobile : {false, true}) {
      SCOPED_TRACE(mobile ? "mobile" : "table");
      SetUp();
      if (c.mark_user) mark_object(c.event.user);
      base::run_settings.mobile = mobile ? 1 : 0;
      // Any count above 0 keeps the header out, so the whole output can be compared with one row.
      rows_printed = 1;
      const std::string written = emit(c.event);
      if (mobile) {
        EXPECT_EQ(written, std::string("<li>2024-03-01 12:00:00") + c.item + "</li>\n");
      } else {
        EXPECT_EQ(written,
                  std::string("<tr><td>2024-03-01 12:00:00</td>") + c.row + "</tr>\n");
      }
    }
  }
}

// The fields are time, user, event, object, country index and information. The object is left
// empty when it is the user itself, has id 0 or has no name. These lines are not counted as rows.
TEST_F(EventWriter, TabSeparatedLines) {
  struct Case {
    const char* name;
    Event event;
    bool mark_user;
    std::string line;
    const char* home = "+0";  // the country of numbers without "+": none
  };
  Event sms;
  sms.text = "+0123";
  Event local;
  local.user = 1;
  local.text = "bob\t+0555";
  Event same;
  same.object = alice;
  Event both_zero;
  both_zero.user = 0;
  both_zero.object = 0;
  Event unnamed_object;
  unnamed_object.object = unnamed;
  Event multi_line;
  // The line feed is written as it is, so this one event spans two lines of the output.
  multi_line.text = "+0<a>\nb";
  Event danish;
  danish.code = alarm_code;  // text taken whole; its emphasis is not shown
  danish.text = "+4512345678";
  const std::string t = "2024-03-01 12:00:00\t";
  const Case cases[] = {
      {"plain", sms, false, t + "alice\tLogin\tgw-1\t0\tLogin from +0123\n"},
      {"local suffix", local, false, t + "bob (local)\tLogin\tgw-1\t0\tLogin from +0555\n"},
      {"bullet suffix", sms, true, t + "&bull;\tLogin\tgw-1\t0\tLogin from +0123\n"},
      {"object is the user", same, false, t + "alice\tLogin\t\t0\tLogin from 10.0.0.1\n"},
      {"user and object 0", both_zero, false, t + "\tLogin\t\t0\tLogin from 10.0.0.1\n"},
      {"object without a name", unnamed_object, false,
       t + "alice\tLogin\t\t0\tLogin from 10.0.0.1\n"},
      {"nothing escaped", multi_line, false, t + "alice\tLogin\tgw-1\t0\tLogin from +0<a>\nb\n"},
      // Needs the dialling prefix classifier; index 62 is Denmark's.
      {"country of the text", danish, false, t + "alice\tAlarm\tgw-1\t62\t+4512345678\n"},
      {"home country", Event{}, false, t + "alice\tLogin\tgw-1\t62\tLogin from 10.0.0.1\n",
       "+45"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.mark_user) mark_object(c.event.user);
    sms::set_home_prefix(c.home);
    base::run_settings.sms_report_mode = true;
    base::run_settings.mobile = 1;           // the tab-separated form wins
    base::run_settings.domain_filter = "*";  // and shows no domain
    EXPECT_EQ(emit(c.event), c.line);
    EXPECT_EQ(rows_printed, 0);
  }
}

TEST_F(EventWriter, CodeZeroEventUsesTheSlotsEmphasis) {
  // Without this call an event of code 0 is dropped, as HeaderOnlyBeforeTheFirstRowOfTheRun shows.
  enable_all_codes();
  Event own;
  own.code = 0;
  // An event of code 0 brings its own name: the part before the tab fills the event cell, the part
  // after it the information.
  own.text = "Backup\tDone";
  rows_printed = 1;
  EXPECT_EQ(emit(own),
            "<tr><td>2024-03-01 12:00:00</td><td x=\"0000002a\">alice</td><td>Backup</td>"
            "<td x=\"00000105\">gw-1</td><td>Done</td></tr>\n");
  Event alone;
  alone.code = 0;
  alone.text = "Backup";
  // Without a tab there is no information part and the event is dropped, so the count stays at the
  // 2 reached by the row before.
  EXPECT_EQ(emit(alone), "");
  EXPECT_EQ(rows_printed, 2);
}

}  // namespace audit::events

namespace audit::events {

// A long run is rendered on several threads; the bytes and the row count
// must be those of emitting the records one by one, wherever the dropped
// records and the first row fall and whether the header is still due.
TEST_F(EventWriter, LongRunsInPartsMatchOneByOne) {
  struct Case {
    const char* name;
    int leading_dropped;  // records without a catalogue entry at the start
    int rows_before;      // rows_printed when the run starts
    bool domain_column;
  };
  // In the second case no record before number 9000 gives a row, so the header has to come from
  // deep inside the run and still appear exactly once, ahead of the first row.
  const Case cases[] = {
      {"header due", 0, 0, false},
      {"first parts all dropped", 9000, 0, true},
      {"header already written", 0, 3, true},
  };
  // Support serves below both as a domain and as an object, so the runs also contain selected
  // ones, with and without a peer to take the object's place.
  mark_object(support);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts;
    std::vector<log::EventRecord> records;
    for (int i = 0; i < 20000; ++i) {
      Event e;
      // The condition covers both tests before the "?": leading records and every 97th get code 0
      // and are dropped, the others go round the three codes, so record 4 gets 13.
      e.code = i < c.leading_dropped || i % 97 == 0 ? 0 : login_code + i % 3;
      e.user = i % 5 == 0 ? unnamed : alice;
      e.domain = i % 7 == 0 ? support : sales;
      e.object = i % 11 == 0 ? support : gateway;
      e.peer = i % 3 == 0 ? peer_pc : absent;
      e.text = "10.0." + std::to_string(i) + " <&\"\n>";
      // Record 15000 is no multiple of 97 and lies past the leading ones, so the long text does
      // reach the output.
      if (i == 15000) e.text = std::string(100000, 'x');  // longer than the output buffer
      texts.push_back(e.text);
      log::EventRecord r;
      r.code = e.code;
      r.time = march_first_noon + static_cast<std::uint32_t>(i * 37);
      r.user = entry(e.user);
      r.domain = entry(e.domain);
      r.object = entry(e.object);
      r.peer = entry(e.peer);
      // The text pointer is left for run to set: texts is still growing here, and a string that
      // moves may take its characters to another address.
      records.push_back(r);
    }
    // Renders the same records from the same starting state, either one by one or as a whole run,
    // and returns the bytes with the final row count. The expected and the tested output thus
    // differ only in the path taken.
    const auto run = [&](int threads, bool one_by_one) {
      std::vector<std::string> copies = texts;  // composition cuts texts in place
      std::vector<log::EventRecord> run_records = records;
      for (std::size_t i = 0; i < copies.size(); ++i) run_records[i].text = copies[i].data();
      rows_printed = c.rows_before;
      // A null filter leaves the domain column out; one that is not null brings it in.
      base::run_settings.domain_filter = c.domain_column ? "" : nullptr;
      set_render_threads(threads);
      CaptureOut out;
      if (one_by_one) {
        for (log::EventRecord& r : run_records) emit_event(r, rows_printed);
      } else {
        emit_events(run_records.data(), run_records.size(), rows_printed);
      }
      set_render_threads(0);
      return std::make_pair(out.text(), rows_printed);
    };
    const auto expected = run(1, true);
    // Guards against a reference without rows, which would make the comparisons below say nothing.
    EXPECT_GT(expected.second, c.rows_before);
    // One thread is tried as well, since emit_events is a different entry from emit_event even
    // without helpers.
    for (int threads : {1, 3, 4}) {
      SCOPED_TRACE(threads);
      const auto got = run(threads, false);
      EXPECT_EQ(got.second, expected.second);
      // Compared as a bool, so that a mismatch does not print both large texts; the sizes below
      // then give a first hint.
      EXPECT_TRUE(got.first == expected.first);
      EXPECT_EQ(got.first.size(), expected.first.size());
    }
  }
}

// A run whose helpers cannot get their threads or their memory, or run out
// of it part way through their rows, still writes the bytes and the row
// count of emitting the records one by one.
TEST_F(EventWriter, LongRunsShortOfThreadsOrMemoryMatchOneByOne) {
  mark_object(support);
  std::vector<std::string> texts;
  std::vector<log::EventRecord> records;
  for (int i = 0; i < 12000; ++i) {
    Event e;
    e.code = i % 89 == 0 ? 0 : login_code + i % 3;
    e.object = i % 11 == 0 ? support : gateway;
    e.peer = i % 3 == 0 ? peer_pc : absent;
    // Rows longer than the parts first make room for, so that they grow.
    e.text = "10.0." + std::to_string(i) + " <&\"\n>" + std::string(900 + i % 600, 'y');
    if (i == 6001) {
      // Early in the helper's part and more than its first room, in pieces,
      // so that a refused growth cuts the row itself.
      e.code = alarm_code;
      e.text = std::string(2'000'000, 'x');
    }
    texts.push_back(e.text);
    log::EventRecord r;
    r.code = e.code;
    r.time = march_first_noon + static_cast<std::uint32_t>(i * 37);
    r.user = entry(e.user);
    r.domain = entry(e.domain);
    r.object = entry(e.object);
    r.peer = entry(e.peer);
    records.push_back(r);
  }
  // Besides the bytes and rows, what remained of the two budgets when the run ended.
  struct Outcome {
    std::string out;
    std::int32_t rows;
    long allocations_left;
    long helpers_left;
  };
  // As in the test above, but with a budget of allocations and one of helper threads, where -1
  // means no limit.
  const auto run = [&](int threads, bool one_by_one, long allocations, long helpers) {
    std::vector<std::string> copies = texts;  // composition cuts texts in place
    std::vector<log::EventRecord> run_records = records;
    for (std::size_t i = 0; i < copies.size(); ++i) run_records[i].text = copies[i].data();
    rows_printed = 0;
    set_render_threads(threads);
    render_allocations_left = allocations;
    log::helper_threads_left = helpers;
    CaptureOut out;
    if (one_by_one) {
      for (log::EventRecord& r : run_records) emit_event(r, rows_printed);
    } else {
      emit_events(run_records.data(), run_records.size(), rows_printed);
    }
    // The budgets have to be read before the lines below set them back to -1. They are global, and
    // a budget left in place would starve later runs.
    Outcome outcome{out.text(), rows_printed, render_allocations_left.load(),
                    log::helper_threads_left};
    render_allocations_left = -1;
    log::helper_threads_left = -1;
    set_render_threads(0);
    return outcome;
  };
  const Outcome expected = run(1, true, -1, -1);
  ASSERT_GT(expected.rows, 0);
  // What the writer with one helper allocates when nothing fails: the
  // segments, and for each segment the helper renders its stream and the
  // growth of its room.
  constexpr long plenty = 1000;
  // A budget too large to run out measures the use: if 990 of the 1000 are left, the run needed
  // 10.
  const long needed = plenty - run(2, false, plenty, -1).allocations_left;
  // With 0 here the case "last growth refused" would pass 0 - 1 = -1, which means no limit, and
  // would test nothing.
  ASSERT_GE(needed, 1);
  struct Case {
    const char* name;
    // The calling thread is included, so 4 asks for three helpers.
    int threads;
    long allocations;  // allocations of the helpers that succeed; -1: all
    long helpers;      // helper threads that start; -1: all
  };
  const Case cases[] = {
      {"no room for the helper", 2, 0, -1},
      {"no stream for the helper", 2, 1, -1},
      {"first growth refused", 2, 2, -1},
      {"last growth refused", 2, needed - 1, -1},
      {"three helpers short of memory", 4, needed, -1},
      {"three helpers without memory", 4, 0, -1},
      {"no helper thread", 4, -1, 0},
      {"one helper thread of three", 4, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // However little the helpers get, the rows they fail to render must still come out, once and
    // in their place.
    const Outcome got = run(c.threads, false, c.allocations, c.helpers);
    EXPECT_EQ(got.rows, expected.rows);
    EXPECT_TRUE(got.out == expected.out);
    EXPECT_EQ(got.out.size(), expected.out.size());
    // The threads allowed were all asked for. Whether an allocation budget
    // runs out depends on which thread renders which segment (the calling
    // thread takes one that no helper has claimed yet), so only the bytes
    // and rows are held to it.
    if (c.helpers >= 0) {
      // Two of the refused helpers in the last case find the budget at 0 already and must not take
      // it below. With -1 there is no budget to look at.
      EXPECT_EQ(got.helpers_left, 0);
    }
  }
}

}  // namespace audit::events
