#include "app/count_tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "base/run_settings.h"
#include "events/catalogue.h"
#include "events/html.h"
#include "events/parallel_render.h"
#include "log/helper_thread.h"
#include "support/appliance_tree.h"
#include "support/capture_out.h"
#include "tables/key_table.h"
#include "tables/name_table.h"

namespace audit::app {

using base::run_settings;
namespace {

using tables::NameEntry;

// The fixture enters no name for this id, yet its rows must show ROOT.
constexpr std::uint32_t root_id = 0x4000001;
constexpr std::uint32_t sales = 0x4000005;
constexpr std::uint32_t support = 0x4000003;
constexpr std::uint32_t alice = 0x20;
constexpr std::uint32_t bob = 0x21;

// The body is opened here but no expected text closes it; the printers stop after their last row.
const char* const sms_head =
    "<thead><tr class=\"ui-widget-header\"><th sortas=\"domain\">Domain</th>"
    "<th sortas=\"numeric\">SMS'es</th></tr></thead><tbody>\n";
const char* const number_head =
    "<thead><tr class=\"ui-widget-header\"><th sortas=\"domain\">Domain</th>"
    "<th sortas=\"text\">User</th><th sortas=\"numeric\">Mobile</th>"
    "<th sortas=\"numeric\">SMS'es</th></tr></thead><tbody>\n";
const char* const summary_head =
    "<thead><tr class=\"ui-widget-header\"><th sortas=\"domain\">Domain</th>"
    "<th sortas=\"text\">User</th><th sortas=\"text\">Event</th>"
    "<th sortas=\"text\">Object</th><th sortas=\"numeric\">Count</th></tr></thead><tbody>\n";

void name(std::uint32_t id, const char* text) {
  // The length includes the closing zero byte, so an empty name is entered with length 1.
  tables::add_name(tables::name_table, id, text, static_cast<int>(std::strlen(text)) + 1);
}

// Enters a key of two words followed by the digits, without a closing zero. Repeating the same
// words and number raises the count of one entry, while another number makes a new entry. The
// assertion leaves only this helper when it fails, which is also why the helper returns void.
void count_number(std::uint32_t domain, std::uint32_t user, const char* number, int times = 1) {
  const std::uint32_t words[] = {domain, user};
  for (int i = 0; i < times; ++i) {
    ASSERT_NE(tables::count_key(words, 2, number, static_cast<int>(std::strlen(number)), 100),
              nullptr);
  }
}

// The order of the key words differs from that of the columns: the user is the fourth word but the
// second column. Five words and no text make a key of 20 bytes.
void count_event(std::uint32_t domain, std::uint32_t object, std::uint32_t peer,
                 std::uint32_t user, std::uint32_t code, int times = 1) {
  const std::uint32_t words[] = {domain, object, peer, user, code};
  for (int i = 0; i < times; ++i) ASSERT_NE(tables::count_key(words, 5, nullptr, 0, 100), nullptr);
}

void mark_object(std::uint32_t id) {
  NameEntry* e = tables::key_entry(id);
  ASSERT_NE(e, nullptr);
  // The mark is one bit in the first data byte, set with an or so that a domain mark already there
  // survives. The selection counter must rise with it, because the summary ignores marks while
  // that counter is 0.
  e->data()[0] = static_cast<char>(e->data()[0] | tables::object_mark);
  ++run_settings.selected_objects;
}

// A catalogue entry owned by the catalogue, as the loader would leave it.
events::EventText& add_event(int code, const char* event_name, bool enabled = true) {
  auto* entry = new events::EventText;
  std::strncpy(entry->name, event_name, sizeof entry->name - 1);
  entry->enabled = enabled ? 1 : 0;
  events::event_catalogue.slots[static_cast<std::size_t>(code)] = entry;
  // Only ever raised, so events may be added in any order of codes.
  if (run_settings.highest_code < code) run_settings.highest_code = code;
  return *entry;
}

std::uint32_t* add_counters(events::EventText& entry) {
  // The empty parentheses set every counter to zero. The array hangs on the entry from here on,
  // and no test deletes it.
  entry.sms_counts = new std::uint32_t[events::country_count]();
  return entry.sms_counts;
}

class CountTables : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset_global_state();
    // Any text, even an empty one, gives the number table its domain column; a null pointer takes
    // the column away.
    run_settings.domain_filter = "*";
    name(sales, "Sales");
    name(support, "Support");
    name(alice, "alice");
    name(bob, "bob");
  }
  void TearDown() override { test::reset_global_state(); }

  std::int32_t rows_printed = 0;  // the walk's count, handed to the printers
};

TEST_F(CountTables, DomainSmsRowsFollowTheChainsAndSkipUncountedEntries) {
  tables::key_entry(sales)->count = 2;
  tables::key_entry(root_id)->count = 3;
  ASSERT_NE(tables::key_entry(support), nullptr);  // count 0
  tables::key_entry(0x4000009)->count = 1;  // no name
  tables::add_key(support, "\1", 1);  // a domain mark, count 0
  test::CaptureOut out;
  print_domain_sms_table(rows_printed);
  EXPECT_EQ(out.text(), std::string(sms_head) +
                            "<tr><td x=\"04000001\">ROOT</td><td align=right>3</td></tr>\n"
                            "<tr><td x=\"04000005\">Sales</td><td align=right>2</td></tr>\n"
                            "<tr><td x=\"04000009\"></td><td align=right>1</td></tr>\n");
  EXPECT_EQ(rows_printed, 3);
  ASSERT_NE(run_settings.domain_filter, nullptr);
  EXPECT_STREQ(run_settings.domain_filter, "");
}

TEST_F(CountTables, DomainSmsTableKeepsItsDomainColumnWithoutADomainArgument) {
  run_settings.domain_filter = nullptr;
  tables::key_entry(sales)->count = 4;
  test::CaptureOut out;
  print_domain_sms_table(rows_printed);
  EXPECT_EQ(out.text(), std::string(sms_head) +
                            "<tr><td x=\"04000005\">Sales</td><td align=right>4</td></tr>\n");
  ASSERT_NE(run_settings.domain_filter, nullptr);
  EXPECT_STREQ(run_settings.domain_filter, "");
}

TEST_F(CountTables, FirstDomainRowsShowAnEmptyDomainCell) {
  struct Case {
    std::uint32_t mobile;
    std::uint32_t first_domain;
    const char* rows;
  };
  const Case cases[] = {
      {0, 0,
       "<tr><td>&nbsp;</td><td align=right>1</td></tr>\n"
       "<tr><td x=\"04000005\">Sales</td><td align=right>2</td></tr>\n"},
      {0, sales,
       "<tr><td></td><td align=right>1</td></tr>\n"
       "<tr><td>&nbsp;</td><td align=right>2</td></tr>\n"},
      {1, 0,
       "<tr> - <td align=right>1</td></tr>\n"
       "<tr> - Sales<td align=right>2</td></tr>\n"},
      {1, sales,
       "<tr> - <td align=right>1</td></tr>\n"
       "<tr> - <td align=right>2</td></tr>\n"},
  };
  tables::key_entry(0)->count = 1;
  tables::key_entry(sales)->count = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mobile " << c.mobile << " first " << c.first_domain);
    run_settings.mobile = c.mobile;
    run_settings.first_domain = c.first_domain;
    rows_printed = 0;
    test::CaptureOut out;
    print_domain_sms_table(rows_printed);
    EXPECT_EQ(out.text(), std::string(sms_head) + c.rows);
    EXPECT_EQ(rows_printed, 2);
  }
}

TEST_F(CountTables, TablesWithoutQualifyingEntriesWriteNothing) {
  struct Case {
    const char* what;
    void (*fill)();
    void (*print)(std::int32_t&);
  };
  const Case cases[] = {
      {"domain sms, empty table", [] {}, print_domain_sms_table},
      {"number sms, empty table", [] {}, print_number_sms_table},
      {"summary, empty table", [] {}, print_summary_table},
      {"domain sms, nothing counted",
       [] {
         (void)tables::key_entry(sales);
         tables::add_key(support, "\1", 1);  // a domain mark
       },
       print_domain_sms_table},
      {"number sms, plain entries only",
       [] {
         tables::key_entry(sales)->count = 3;
         (void)tables::key_entry(alice);
       },
       print_number_sms_table},
      {"summary, a two-word key of fewer than 20 bytes",
       [] {
         tables::key_entry(sales)->count = 3;
         count_number(sales, alice, "+4512");
       },
       print_summary_table},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tables::clear_key_table();
    rows_printed = 0;
    c.fill();
    test::CaptureOut out;
    c.print(rows_printed);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(rows_printed, 0);
  }
}

TEST_F(CountTables, NumberSmsRowsInChainOrderNewestFirst) {
  // {sales, alice} is chain 0x25; {root, bob} and {support, 0x23} share 0x20.
  count_number(sales, alice, "+4512345678", 2);
  count_number(root_id, bob, "+46222");
  count_number(support, 0x23, "+1 242 <x>");
  count_number(sales, alice, "+4699");  // same words, another number
  tables::key_entry(sales)->count = 7;  // plain entries are not rows here
  test::CaptureOut out;
  print_number_sms_table(rows_printed);
  EXPECT_EQ(out.text(),
            std::string(number_head) +
                "<tr><td x=\"04000003\">Support</td><td x=\"00000023\"></td>"
                "<td>+1 242 &lt;x&gt;</td><td align=right>1</td></tr>\n"
                "<tr><td x=\"04000001\">ROOT</td><td x=\"00000021\">bob</td>"
                "<td>+46222</td><td align=right>1</td></tr>\n"
                "<tr><td x=\"04000005\">Sales</td><td x=\"00000020\">alice</td>"
                "<td>+4699</td><td align=right>1</td></tr>\n"
                "<tr><td x=\"04000005\">Sales</td><td x=\"00000020\">alice</td>"
                "<td>+4512345678</td><td align=right>2</td></tr>\n");
  EXPECT_EQ(rows_printed, 4);
}

TEST_F(CountTables, NumberSmsRowForms) {
  struct Case {
    std::uint32_t mobile;
    const char* domain_filter;
    std::uint32_t first_domain;
    int rows_before;
    const char* expected;
  };
  const std::string head_without_domain =
      "<thead><tr class=\"ui-widget-header\"><th sortas=\"text\">User</th>"
      "<th sortas=\"numeric\">Mobile</th><th sortas=\"numeric\">SMS'es</th>"
      "</tr></thead><tbody>\n";
  const std::string row = "<td x=\"00000020\">alice</td><td>+4512</td><td align=right>3</td></tr>\n";
  const std::string html = std::string(number_head) + "<tr><td x=\"04000005\">Sales</td>" + row;
  const std::string first = std::string(number_head) + "<tr><td>&nbsp;</td>" + row;
  const std::string mobile =
      std::string(number_head) + "<tr> - Sales - alice - +4512<td align=right>3</td></tr>\n";
  const std::string no_domain = head_without_domain + "<tr>" + row;
  const std::string later = "<tr><td x=\"04000005\">Sales</td>" + row;
  const Case cases[] = {
      {0, "*", 0, 0, html.c_str()},
      {0, "Sales", sales, 0, first.c_str()},
      {1, "*", 0, 0, mobile.c_str()},
      {0, nullptr, 0, 0, no_domain.c_str()},
      {0, "*", 0, 5, later.c_str()},  // the head came with an earlier row
  };
  count_number(sales, alice, "+4512", 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mobile " << c.mobile << " filter "
                                    << (c.domain_filter ? c.domain_filter : "(none)")
                                    << " rows before " << c.rows_before);
    run_settings.mobile = c.mobile;
    run_settings.domain_filter = c.domain_filter;
    run_settings.first_domain = c.first_domain;
    rows_printed = c.rows_before;
    test::CaptureOut out;
    print_number_sms_table(rows_printed);
    EXPECT_EQ(out.text(), c.expected);
    EXPECT_EQ(rows_printed, c.rows_before + 1);
  }
}

TEST_F(CountTables, SummaryRowsInChainOrderWithCodesTheCatalogueLacks) {
  add_event(5, "Login");
  add_event(1, "Logged in");
  add_event(52, "Logged out");
  name(0x105, "gw-1");
  // Chains: {sales,0,0,bob,52} 0x10, {sales,0,0,alice,51} 0x16,
  // {root,0,0,bob,5} 0x25, {sales,0x105,0,alice,5} 0x125. Code 51 (code 1
  // without an object) has no catalogue entry.
  count_event(sales, 0x105, 0, alice, 5, 2);
  count_event(root_id, 0, 0, bob, 5);
  count_event(sales, 0, 0, alice, 51);
  count_event(sales, 0, 0, bob, 52);
  count_number(sales, alice, "+45");  // a two-word key: not a summary row
  tables::key_entry(sales)->count = 9;
  test::CaptureOut out;
  print_summary_table(rows_printed);
  EXPECT_EQ(out.text(),
            std::string(summary_head) +
                "<tr><td x=\"04000005\">Sales</td><td x=\"00000021\">bob</td>"
                "<td>Logged out</td><td></td><td>1</td></tr>\n"
                "<tr><td x=\"04000005\">Sales</td><td x=\"00000020\">alice</td><td></td>"
                "<td></td><td>1</td></tr>\n"
                "<tr><td x=\"04000001\">ROOT</td><td x=\"00000021\">bob</td><td>Login</td>"
                "<td></td><td>1</td></tr>\n"
                "<tr><td x=\"04000005\">Sales</td><td x=\"00000020\">alice</td><td>Login</td>"
                "<td x=\"00000105\">gw-1</td><td>2</td></tr>\n");
  EXPECT_EQ(rows_printed, 4);
}

TEST_F(CountTables, SummaryObjectCellWithSelectedObjects) {
  struct Case {
    const char* what;
    std::uint32_t object;
    std::uint32_t peer;
    const char* cell;
  };
  const Case cases[] = {
      {"named unselected peer", 0x1a, 0x30, "<td x=\"00000030\">gw-peer</td>"},
      {"selected peer", 0x1a, 0x2b, "<td align=center>&bull;</td>"},
      {"no peer", 0x1a, 0, "<td align=center>&bull;</td>"},
      {"peer without a name", 0x1a, 0x31, "<td align=center>&bull;</td>"},
      {"peer named empty", 0x1a, 0x32, "<td align=center>&bull;</td>"},
      {"peer is the other selected object", 0x2b, 0x1a, "<td align=center>&bull;</td>"},
      {"object with an unmarked entry", 0x40, 0x30, "<td x=\"00000040\">printer</td>"},
      {"object without an entry", 0x41, 0x30, "<td x=\"00000041\">scanner</td>"},
      {"object 0", 0, 0x30, "<td></td>"},
  };
  add_event(5, "Login");
  name(0x1a, "o1");
  name(0x2b, "o2");
  name(0x30, "gw-peer");
  name(0x32, "");
  name(0x40, "printer");
  name(0x41, "scanner");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tables::clear_key_table();
    run_settings.selected_objects = 0;
    mark_object(0x1a);
    mark_object(0x2b);
    ASSERT_NE(tables::key_entry(0x40), nullptr);
    count_event(sales, c.object, c.peer, alice, 5);
    rows_printed = 1;  // rows only
    test::CaptureOut out;
    print_summary_table(rows_printed);
    EXPECT_EQ(out.text(), std::string("<tr><td x=\"04000005\">Sales</td>"
                                      "<td x=\"00000020\">alice</td><td>Login</td>") +
                              c.cell + "<td>1</td></tr>\n");
    EXPECT_EQ(tables::key_table.chains[0x41], nullptr);  // looked up, not made
  }
}

TEST_F(CountTables, SummaryWithoutSelectedObjectsNamesTheObject) {
  add_event(5, "Login");
  name(0x1a, "o1");
  name(0x30, "gw-peer");
  NameEntry* object = tables::key_entry(0x1a);
  object->data()[0] = tables::object_mark;  // a mark, but no selection counted
  count_event(sales, 0x1a, 0x30, alice, 5);
  test::CaptureOut out;
  print_summary_table(rows_printed);
  EXPECT_EQ(out.text(), std::string(summary_head) +
                            "<tr><td x=\"04000005\">Sales</td><td x=\"00000020\">alice</td>"
                            "<td>Login</td><td x=\"0000001a\">o1</td><td>1</td></tr>\n");
}

TEST_F(CountTables, SummaryMobileFormKeepsCountAndBulletCellsAsHtml) {
  add_event(5, "Login");
  name(0x1a, "o1");
  name(0x30, "gw-peer");
  mark_object(0x1a);
  count_event(sales, 0x1a, 0, alice, 5, 3);  // chain 0x3a
  count_event(support, 0x1a, 0x30, bob, 5);  // chain 0x0d
  count_event(0, 0x2, 0, alice, 5);          // chain 0x27, object not selected
  run_settings.mobile = 1;
  test::CaptureOut out;
  print_summary_table(rows_printed);
  EXPECT_EQ(out.text(), std::string(summary_head) +
                            "<tr> - Support - bob - Login - gw-peer<td>1</td></tr>\n"
                            "<tr> -  - alice - Login - (License)<td>1</td></tr>\n"
                            "<tr> - Sales - alice - Login<td align=center>&bull;</td>"
                            "<td>3</td></tr>\n");
  EXPECT_EQ(rows_printed, 3);
}

TEST_F(CountTables, CountryTsvBySectionFlags) {
  events::EventText& sent = add_event(5, "Sent SMS");
  std::uint32_t* counts = add_counters(sent);
  counts[62] = 3;
  counts[0] = 1;
  counts[261] = 4000000000u;
  add_counters(add_event(6, "Sent"))[224] = 2;
  add_counters(add_event(7, "Sent  twice"))[19] = 1;
  add_counters(add_event(8, "Off", false))[62] = 5;  // not enabled
  add_event(9, "Plain");                             // no counters
  add_counters(add_event(12, "Above"))[62] = 6;
  run_settings.highest_code = 11;  // code 12 lies above it
  const std::string counted =
      "SMS\t0\t1\nSMS\t62\t3\nSMS\t261\t4000000000\nSent\t224\t2\n twice\t19\t1\n\n";
  struct Case {
    std::uint32_t flags;
    std::string expected;
  };
  const Case cases[] = {
      {0, ""},
      {1, "\n"},
      {2, counted},
      {3, "\n" + counted},
      {4, ""},
      {6, counted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    run_settings.report_flags = c.flags;
    test::CaptureOut out;
    print_sms_country_tsv();
    EXPECT_EQ(out.text(), c.expected);
  }
}

// The closing newline belongs to the section and not to its lines, so it is written even when no
// entry has counters.
TEST_F(CountTables, CountryTsvWithoutCountersIsTheFinalNewline) {
  add_event(5, "Sent SMS");  // enabled by an empty code list: no counters
  run_settings.report_flags = 2;
  test::CaptureOut out;
  print_sms_country_tsv();
  EXPECT_EQ(out.text(), "\n");
}


// A key table whose indexes gave up part way prints, through its chains,
// what the indexed table prints: rows, their order and the object cells of a
// selection (looked up without making entries).
TEST_F(CountTables, TablesFromTheChainFallbackPrintAsIndexed) {
  add_event(5, "Login");
  name(0x105, "gw-1");
  name(0x30, "gw-peer");
  const auto fill_and_print = [this](long puts, void (*print)(std::int32_t&)) {
    tables::clear_key_table();
    tables::key_table.index_puts_left = puts;
    run_settings.selected_objects = 0;
    mark_object(0x105);
    for (std::uint32_t i = 0; i < 3000; ++i) {
      count_number(sales, alice + i % 5, ("+45" + std::to_string(i % 800)).c_str());
      count_event(i % 2 == 0 ? sales : support, i % 3 == 0 ? 0x105 : 0x200 + i % 50,
                  i % 4 == 0 ? 0x30 : 0x105, alice, 5);
    }
    rows_printed = 0;
    test::CaptureOut out;
    print(rows_printed);
    events::flush_out();
    return std::make_pair(out.text(), tables::key_table.index_puts_left);
  };
  for (void (*print)(std::int32_t&) : {print_summary_table, print_number_sms_table}) {
    const std::string indexed = fill_and_print(-1, print).first;
    ASSERT_GT(indexed.size(), 1000u);
    for (const long puts : {0L, 25L, 600L}) {
      SCOPED_TRACE(puts);
      const auto chained = fill_and_print(puts, print);
      EXPECT_TRUE(chained.first == indexed);
      EXPECT_EQ(chained.second, 0);
    }
  }
}

// Tables long enough for the threads: one chain of 10000 numbers (entered at
// its marks), many short chains, summary keys and plain entries between
// them; each printed by one thread, then by several, also while the helpers'
// memory or threads run short. Every form must give the one walk's bytes.
TEST_F(CountTables, LongTablesOnThreadsWriteTheBytesOfOneWalk) {
  add_event(5, "Login");
  name(0x105, "gw-1");
  for (int i = 0; i < 10000; ++i) {
    count_number(sales, alice, ("+45" + std::to_string(i)).c_str(), 1 + i % 3);
    if (i % 4 == 0) count_event(sales, 0x105, 0, static_cast<std::uint32_t>(i), 5);
    if (i % 5 == 0) {
      count_number(root_id + static_cast<std::uint32_t>(i % 7), 0x1000 + static_cast<std::uint32_t>(i),
                   ("+46" + std::to_string(i) + "<&>").c_str());
    }
    if (i % 9 == 0) {
      ASSERT_NE(tables::key_entry(0x7000 + static_cast<std::uint32_t>(i)), nullptr);
    }
  }
  struct Printer {
    const char* name;
    void (*print)(std::int32_t&);
  };
  const Printer printers[] = {{"numbers", print_number_sms_table},
                              {"domains", print_domain_sms_table},
                              {"summary", print_summary_table}};
  struct Case {
    const char* what;
    int threads;
    long allocations;  // events::render_allocations_left
    long helpers;      // log::helper_threads_left
  };
  const Case cases[] = {
      {"two threads", 2, -1, -1},
      {"eight threads", 8, -1, -1},
      {"no memory for the walk", 8, 0, -1},
      {"memory for a few pieces", 8, 4, -1},
      {"memory runs out midway", 8, 30, -1},
      {"no helper thread", 8, -1, 0},
      {"one helper thread", 8, -1, 1},
  };
  for (const Printer& p : printers) {
    SCOPED_TRACE(p.name);
    const auto print = [&](int threads, long allocations, long helpers) {
      events::set_render_threads(threads);
      events::render_allocations_left = allocations;
      log::helper_threads_left = helpers;
      rows_printed = 0;
      test::CaptureOut out;
      p.print(rows_printed);
      events::flush_out();
      events::render_allocations_left = -1;
      log::helper_threads_left = -1;
      events::set_render_threads(0);
      return std::pair<std::string, int>{out.text(), rows_printed};
    };
    const auto serial = print(1, -1, -1);
    ASSERT_GT(serial.second, 1000);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const auto threaded = print(c.threads, c.allocations, c.helpers);
      EXPECT_EQ(threaded.second, serial.second);
      EXPECT_TRUE(threaded.first == serial.first) << "the bytes differ";
    }
  }
}

}  // namespace
}  // namespace audit::app
