/*
 * Checks how one day's log file is read: name lines fill the name table, event lines are
 * collected, counted or forwarded, and session records are decoded and handed to the session
 * table. A typical case sets run_settings and the shared walk progress, writes a day file and
 * calls read_day_file, whose output hooks are replaced by recorders filling the vectors below.
 * Collected events come out newest first once the file has been read, so expected lists run
 * backwards. The walk outlives a single read, as it does over several days, so cases that loop
 * reset the parts they depend on. A few cases skip the file and drive the line handler or the list
 * collector directly.
 */
#include "log/day_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "base/run_settings.h"
#include "app/command_line.h"
#include "app/run_setup.h"
#include "events/catalogue.h"
#include "log/day_reader_detail.h"
#include "log/field_scan.h"
#include "sms/prefix_table.h"
#include "support/appliance_tree.h"
#include "support/log_builders.h"
#include "tables/key_table.h"
#include "tables/name_table.h"

namespace audit::log {
namespace {

using base::run_settings;
using test::event_line;
using test::name_line;
using test::session_record;

// The high bits of an id select its kind, and with it the rule by which its name is tidied:
// device_id and annotated_id share their low bits and still follow different rules.
constexpr std::uint32_t device_id = 0x08000011;
constexpr std::uint32_t annotated_id = 0x0C000011;
constexpr std::uint32_t domain_a = 0x04000005;
constexpr std::uint32_t domain_b = 0x04000006;

struct Emitted {
  std::int32_t code;
  std::uint32_t time;
  std::uint32_t domain, user, object, peer;
  std::string text;
};

// The hooks are plain functions without a state argument, so what they record has to live at
// namespace scope. SetUp clears these vectors between tests; a test that reads several times
// clears them itself.
std::vector<Emitted> emitted;
std::vector<SessionFields> applied;
std::vector<std::uint32_t> closed;
std::vector<std::string> calls;  // order of emits, pauses and recycles

std::uint32_t id_of(const tables::NameEntry* entry) {
  // A record can come without an entry for one of its roles. The all-ones value keeps that apart
  // from an entry whose id is 0.
  return entry != nullptr ? entry->id : 0xFFFFFFFFu;
}

void capture_event(EventRecord& r) {
  // Ids and text are copied out of the record, so that a case can look at them after the read has
  // ended.
  emitted.push_back({r.code, r.time, id_of(r.domain), id_of(r.user), id_of(r.object),
                     id_of(r.peer), r.text});
  calls.push_back("emit");
}
void capture_session(const SessionFields& fields) { applied.push_back(fields); }
void capture_close(std::uint32_t session_id) { closed.push_back(session_id); }
void capture_recycle() { calls.push_back("recycle"); }

std::vector<std::uint32_t> emitted_times() {
  std::vector<std::uint32_t> times;
  for (const Emitted& e : emitted) times.push_back(e.time);
  return times;
}

// A counter entry of the key table without counting it again; 0 when absent.
int counter_of(std::initializer_list<std::uint32_t> words, const std::string& text) {
  // The key's words are folded with XOR and the top six bits are set. For {domain_a, 0x21} that is
  // 0x04000005 ^ 0x21 = 0x04000024, then 0xFC000024. This must follow the key table's own rule, or
  // existing counters would be reported as absent.
  std::uint32_t k = 0;
  for (std::uint32_t w : words) k ^= w;
  k |= 0xFC000000u;
  const int key_bytes = static_cast<int>(4 * words.size());
  for (const tables::NameEntry* e = tables::key_table.chains[k & tables::chain_mask];
       e != nullptr; e = e->next) {
    // Different keys can share an id, since XOR ignores the order of the words. The two lengths,
    // the key bytes and then the text decide whether this is the wanted counter.
    if (e->id != k || e->key_length != key_bytes ||
        e->total_length != key_bytes + static_cast<int>(text.size()))
      continue;
    if (std::memcmp(e->data(), std::data(words), static_cast<std::size_t>(key_bytes)) != 0)
      continue;
    if (std::string(e->data() + key_bytes, text.size()) != text) continue;
    return e->count;
  }
  return 0;
}

// A line of `length` bytes (newline included) whose event text is padding.
std::string event_of_length(std::size_t length, std::uint32_t time) {
  std::string line = event_line(time, 1, domain_a, 0, 0, 5, "");
  line.pop_back();
  // Padding stops one byte short of `length` to leave room for the newline. The unpadded line must
  // not be longer than that, or the unsigned difference would wrap.
  line.append(length - 1 - line.size(), 'x');
  return line + "\n";
}

void capture_run(EventRecord* records, std::size_t count, std::int32_t&) {
  for (std::size_t i = 0; i < count; ++i) capture_event(records[i]);
}

// The run's consumer for the settings as the test has left them, with the
// writers and the session table replaced by recorders.
// The progress of the walk the reads of a case make.
WalkProgress walk;

// Runs before each read, so that settings changed by a test take effect. The recorders go in after
// the two app calls, which set up the consumers for the settings; in the other order
// install_report could put its own hooks back.
void install_recorders() {
  app::decode_report(run_settings);
  app::install_report(run_settings);
  event_collector.emit = capture_run;
  reader_setup.apply_session_record = capture_session;
  reader_setup.close_open_session = capture_close;
  reader_setup.recycle_sessions = capture_recycle;
}

class DayReader : public test::ApplianceTree {
 protected:
  void SetUp() override {
    ApplianceTree::SetUp();
    // The line builders and the reader have to agree on the separator, and the expected texts in
    // this file are written with tabs.
    FieldSeparator = '\t';
    emitted.clear();
    applied.clear();
    closed.clear();
    calls.clear();
    walk = WalkProgress{};
    // Only these codes have an enabled catalogue entry by default. Tests rely on the gaps, for
    // instance on 7 having no entry, and on 61 lying above highest_code.
    for (int code : {0, 1, 2, 5, 9, 20}) enable(code);
    run_settings.highest_code = 60;
  }

  // The catalogue receives a pointer into this fixture, so the entry is valid only while the test
  // runs. The reference lets a caller switch the entry off again or attach counters.
  events::EventText& enable(int code) {
    texts_[code].enabled = 1;
    events::event_catalogue.slots[code] = &texts_[code];
    return texts_[code];
  }
  // The entry points at an array owned by the fixture. The returned pointer stays valid when a
  // case zeroes the array between reads.
  std::uint32_t* attach_sms_counts(int code) {
    counts_[code].fill(0);
    texts_[code].sms_counts = counts_[code].data();
    return counts_[code].data();
  }
  static unsigned sum(const std::uint32_t* counts) {
    return std::accumulate(counts, counts + events::country_count, 0u);
  }

  // Each call replaces the same day's file, so a case can use it repeatedly. `generation` ranks
  // the names: those from a higher one win.
  int read_today(const std::string& content, std::uint32_t generation = 1) {
    write_day(2024, 5, 10, content);
    return read(2024, 5, 10, 0, generation);
  }
  static int read(int year, int month, int day, int compressed, std::uint32_t generation) {
    install_recorders();
    return read_day_file(year, month, day, compressed, generation, walk);
  }

  std::array<events::EventText, 64> texts_{};
  std::array<std::array<std::uint32_t, events::country_count>, 64> counts_{};
};

// One line through the line handler, as read from a file.
void feed(detail::ReaderContext& context, std::string line) {
  install_recorders();
  detail::handle_piece(context, line.data(), line.size());
}

TEST_F(DayReader, NamesAreTidiedByIdKind) {
  struct Case {
    std::uint32_t id;
    const char* name;
    bool device_cleanup;
    bool cleanup;
    const char* stored;
  };
  // For a device, a ")" at the very end is matched back to its "(": "a (b (c))" gives "b (c)",
  // while "PC7 (a) b)" finds no partner and stays whole. A blank after the bracket prevents the
  // match and is trimmed later. Annotated ids lose their bracketed parts, even an unclosed one,
  // and domains lose everything up to the first dot. With the setting off, only trailing blanks
  // go.
  const Case cases[] = {
      {annotated_id, "Jane Doe (sales)", true, true, "Jane Doe"},
      {annotated_id, "a (b) c (d", true, true, "a  c"},
      {annotated_id, "(x)", true, true, ""},
      {device_id, "CORP\\PC7 (Front desk)", true, true, "Front desk"},
      {device_id, "CORP\\PC7", true, true, "PC7"},
      {device_id, "A\\B\\C (x)", true, true, "x"},
      {device_id, "PC7 (local)", true, true, "PC7 (local)"},
      {device_id, "x(local)", true, true, "local"},
      {device_id, "PC7 ()", true, true, "PC7"},
      {device_id, "()", true, true, ""},
      {device_id, "a (b (c))", true, true, "b (c)"},
      {device_id, "(Front)", true, true, "(Front)"},
      {device_id, "PC7 (a) b)", true, true, "PC7 (a) b)"},
      {device_id, "x)", true, true, "x)"},
      {device_id, "PC7 (x) ", true, true, "PC7 (x)"},
      {device_id, "CORP\\PC7 (Front desk)  ", false, true, "CORP\\PC7 (Front desk)"},
      {domain_a, "ROOT.Sales.EU", true, true, "Sales.EU"},
      {domain_a, "Sales", true, true, "Sales"},
      {domain_a, "ROOT.", true, true, ""},
      {0x1f, "Bob (x)\tjr  ", true, true, "Bob (x)\tjr"},
      {annotated_id, "Jane Doe (sales) ", true, false, "Jane Doe (sales)"},
      {domain_a, "ROOT.Sales", true, false, "ROOT.Sales"},
      {0x1f, "   ", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, names stored for an earlier case would still be in the table.
    tables::reset_names();
    run_settings.device_name_cleanup = c.device_cleanup;
    run_settings.name_cleanup = c.cleanup;
    detail::ReaderContext context;
    context.generation = 1;
    feed(context, name_line(c.id, c.name));
    ASSERT_NE(tables::find_name(c.id), nullptr);
    EXPECT_STREQ(tables::name_of(c.id), c.stored);
    EXPECT_EQ(tables::find_name(c.id)->stamp, 1u);
  }
}

TEST_F(DayReader, NameLinesNeedTheirNewlineAndAHexId) {
  struct Case {
    std::string line;
    std::uint32_t id;
    bool taken;
    const char* stored;
  };
  // A final line without its newline may still be growing, so it is not taken. An empty id reads
  // as 0 and an empty name is stored as such, but "1x" is refused as a whole: id 1 keeps its
  // predefined name.
  const Case cases[] = {
      {"#1f\tBob\n", 0x1f, true, "Bob"},
      {"#1F\tBob\n", 0x1f, true, "Bob"},
      {"#1f\tBob", 0x1f, false, ""},
      {"#\n", 0, true, ""},
      {"#\tNobody\n", 0, true, "Nobody"},
      {"#1x\tBob\n", 0x1, false, "(local)"},
      {"#1f\n", 0x1f, true, ""},
      {std::string("#1f\tBo\0b\n", 9), 0x1f, false, ""},  // the text ends at the NUL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    tables::reset_names();
    detail::ReaderContext context;
    context.generation = 3;
    const int link_line = context.progress->link_line;
    feed(context, c.line);
    const tables::NameEntry* entry = tables::find_name(c.id);
    // The stamp, and not just the entry, shows that the line was taken, since predefined ids have
    // an entry before anything is read.
    EXPECT_EQ(entry != nullptr && entry->stamp == 3, c.taken);
    EXPECT_STREQ(tables::name_of(c.id), c.stored);
    EXPECT_EQ(context.progress->link_line, link_line);  // name lines are never counted
  }
}

TEST_F(DayReader, PredefinedNamesMayBeRenamed) {
  EXPECT_EQ(read_today(name_line(1, "Local user") + name_line(tables::root_domain_id, "Top")), 0);
  EXPECT_STREQ(tables::name_of(1), "Local user");
  // The root's own name has no dot, so nothing is cut.
  EXPECT_STREQ(tables::name_of(tables::root_domain_id), "Top");
}

TEST_F(DayReader, NewerFilesKeepTheirNamesInTheBackwardWalk) {
  write_day(2024, 5, 10, name_line(0x1f, "New") + name_line(0x20, "Twenty"));
  write_day(2024, 5, 9, name_line(0x1f, "Old") + name_line(0x21, "Only old"), true);
  // The walk goes from new to old, each older day with a lower generation. A name stamped 10 is
  // therefore kept when generation 9 brings another for the same id, while an id not seen before
  // is still added.
  EXPECT_EQ(read(2024, 5, 10, 0, 10), 0);
  EXPECT_EQ(read(2024, 5, 9, 1, 9), 0);
  EXPECT_STREQ(tables::name_of(0x1f), "New");
  EXPECT_STREQ(tables::name_of(0x20), "Twenty");
  EXPECT_STREQ(tables::name_of(0x21), "Only old");
}

TEST_F(DayReader, LaterLinesWinWithinOneGeneration) {
  write_day(2024, 5, 9, name_line(0x1f, "First") + name_line(0x1f, "Second"));
  write_day(2024, 5, 10, name_line(0x1f, "Third, and longer than the others"));
  EXPECT_EQ(read(2024, 5, 9, 0, 5), 0);
  EXPECT_STREQ(tables::name_of(0x1f), "Second");
  // With equal generations the later line replaces the earlier one. The longer text also shows
  // that an entry is not limited to the room its first name needed.
  EXPECT_EQ(read(2024, 5, 10, 0, 5), 0);
  EXPECT_STREQ(tables::name_of(0x1f), "Third, and longer than the others");
}

TEST_F(DayReader, ExtraFileNamesWinOverTheirDayAndOlderDays) {
  write_file("status", name_line(0x1f, "Extra") + name_line(domain_a, "ROOT.Kept"));
  walk.extra_file = "status";
  write_day(2024, 5, 10, name_line(0x1f, "Day") + name_line(domain_b, "ROOT.Cut"));
  write_day(2024, 5, 9, name_line(0x1f, "Older"), true);
  // The extra file is read after its day file, with a generation one higher: 8 against 7. That is
  // why its name wins over that day and over the older one with 6.
  EXPECT_EQ(read(2024, 5, 10, 0, 7), 0);
  EXPECT_EQ(read(2024, 5, 9, 1, 6), 0);
  EXPECT_STREQ(tables::name_of(0x1f), "Extra");
  EXPECT_EQ(tables::find_name(0x1f)->stamp, 8u);
  EXPECT_STREQ(tables::name_of(domain_b), "Cut");
  // Tidying is off from the extra file on, for the rest of the run.
  EXPECT_STREQ(tables::name_of(domain_a), "ROOT.Kept");
  EXPECT_FALSE(walk.name_cleanup);
}

TEST_F(DayReader, SkipLinesPassesOverTheFirstNonNameLines) {
  const std::string day = name_line(0x1f, "A") + "!note\n" + event_line(100, 1, domain_a, 0, 0, 5, "") +
                          event_line(101, 1, domain_a, 0, 0, 5, "") +
                          session_record(0x83, {5, 1, 2}) + event_line(102, 1, domain_a, 0, 0, 5, "") +
                          name_line(0x20, "B") + event_line(103, 1, domain_a, 0, 0, 5, "");
  struct Case {
    int skip;
    std::vector<std::uint32_t> times;
  };
  // The six lines that are not names are the note, events 100 and 101, the session record and
  // events 102 and 103. Skipping 3 passes over the note and the first two events, so 102 and 103
  // remain.
  const Case cases[] = {
      {0, {103, 102, 101, 100}},
      {3, {103, 102}},
      {5, {103}},
      {9, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip);
    emitted.clear();
    tables::reset_names();
    walk.skip_lines = c.skip;
    // The count starts at the lines already passed over, so that the result is a position in the
    // file: 3 skipped and 3 read give 6. With 9 to skip, nothing is added.
    walk.link_line = c.skip;
    EXPECT_EQ(read_today(day), 0);
    EXPECT_EQ(emitted_times(), c.times);
    // Six lines are not name lines; the skipped ones are already in link_line.
    EXPECT_EQ(walk.link_line, std::max(c.skip, 6));
    EXPECT_STREQ(tables::name_of(0x1f), "A");
    EXPECT_STREQ(tables::name_of(0x20), "B");
  }
}

TEST_F(DayReader, MobileRowLimitCutsTheFileAtTheFiftiethEvent) {
  std::string day;
  for (std::uint32_t t = 1; t <= 60; ++t) {
    day += event_line(t, 1, domain_a, 0, 0, 5, "") + name_line(0x1000 + t, "n");
  }
  run_settings.mobile = 1;
  // The fiftieth event uses up the limit and is itself cut, which is how the reader learns that
  // there is more. So 49 are shown, and link_line stays at 49, in front of the cut event.
  walk.rows_left = 50;
  EXPECT_EQ(read_today(day), 1);
  ASSERT_EQ(emitted.size(), 49u);
  EXPECT_EQ(emitted.front().time, 49u);
  EXPECT_EQ(emitted.back().time, 1u);
  EXPECT_TRUE(walk.more_rows);
  EXPECT_EQ(walk.link_line, 49);
  EXPECT_STREQ(tables::name_of(0x1000 + 49), "n");
  EXPECT_STREQ(tables::name_of(0x1000 + 50), "");  // the reading ended before it

  // The next page starts with the event that was cut.
  emitted.clear();
  walk.more_rows = false;
  walk.rows_left = 50;
  // Skipping 49 lines makes event 50 the first one read, so the second page holds events 50 to 60,
  // eleven in all, with nothing lost or repeated between the pages.
  walk.skip_lines = walk.link_line;
  EXPECT_EQ(read(2024, 5, 10, 0, 1), 0);
  ASSERT_EQ(emitted.size(), 11u);
  EXPECT_EQ(emitted.back().time, 50u);
  EXPECT_EQ(emitted.front().time, 60u);
}

TEST_F(DayReader, PlainRowLimitReadsTheRestOfTheFile) {
  std::string day;
  for (std::uint32_t t = 1; t <= 10003; ++t) day += event_line(t, 1, domain_a, 0, 0, 5, "");
  // Without the mobile setting the limit only marks that there are more rows; the three events
  // beyond it are still collected. rows_left stops at 0 and does not go negative.
  walk.rows_left = 10000;
  EXPECT_EQ(read_today(day), 1);
  EXPECT_EQ(emitted.size(), 10003u);
  EXPECT_TRUE(walk.more_rows);
  EXPECT_EQ(walk.rows_left, 0);
  EXPECT_EQ(walk.link_line, 10003);
}

TEST_F(DayReader, EventLineChecks) {
  // Leaves an entry that exists but is switched off, a different path from code 7, which has no
  // entry at all.
  enable(30).enabled = 0;
  struct Case {
    std::string line;
    bool taken;
    std::int32_t code;
    const char* text;
  };
  // The first five fields may be empty, but the code may not. Characters after the code's digits
  // are passed over up to the next tab. Codes 1 and 2 become 51 and 52 when the object is 0. The
  // enabled check looks at the code as written, since 51 has no entry in SetUp. Code 9 from user 9
  // is dropped for "Gone" and "G", but not for "gone". A NUL ends the text.
  const Case cases[] = {
      {event_line(0x10, 1, domain_a, 7, 0, 5, "a\tb"), true, 5, "a\tb"},
      {"10\t1\t4000005\t7\t0\t5\n", true, 5, ""},
      {"10\t1\t4000005\t7\t0\t5", true, 5, ""},
      {"\t\t\t\t\t5\t\n", true, 5, ""},
      {"10\t1\t4000005\t7\t0\n", false, 0, ""},
      {"10\t1\t4000005\t7\t0\t\tx\n", false, 0, ""},
      {"\n", false, 0, ""},
      {"1g\t1\t4000005\t7\t0\t5\tx\n", false, 0, ""},
      {"10\t1 \t4000005\t7\t0\t5\tx\n", false, 0, ""},
      {event_line(0x10, 1, domain_a, 7, 0, 61, "x"), false, 0, ""},  // above highest_code
      {event_line(0x10, 1, domain_a, 7, 0, 7, "x"), false, 0, ""},   // no entry
      {event_line(0x10, 1, domain_a, 7, 0, 30, "x"), false, 0, ""},  // not enabled
      {"10\t1\t4000005\t7\t0\t-1\tx\n", false, 0, ""},
      {"10\t1\t4000005\t7\t0\t5x\ty\n", true, 5, "y"},
      {event_line(0x10, 1, domain_a, 0, 0, 1, "x"), true, 51, "x"},
      {event_line(0x10, 1, domain_a, 0, 0, 2, "x"), true, 52, "x"},
      {event_line(0x10, 1, domain_a, 3, 0, 1, "x"), true, 1, "x"},
      {event_line(0x10, 9, domain_a, 0, 0, 9, "Gone"), false, 0, ""},
      {event_line(0x10, 9, domain_a, 3, 0, 9, "G"), false, 0, ""},
      {event_line(0x10, 9, domain_a, 0, 0, 9, "gone"), true, 9, "gone"},
      {event_line(0x10, 8, domain_a, 0, 0, 9, "Gone"), true, 9, "Gone"},
      {event_line(0x10, 9, domain_a, 0, 0, 1, "Gone"), true, 51, "Gone"},
      {std::string("10\t1\t4000005\t7\t0\t5\tab\0cd\n", 25), true, 5, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    emitted.clear();
    walk.link_line = 0;
    EXPECT_EQ(read_today(c.line), 0);
    EXPECT_EQ(walk.link_line, 1);  // every line counts, taken or not
    ASSERT_EQ(emitted.size(), c.taken ? 1u : 0u);
    if (!c.taken) continue;
    EXPECT_EQ(emitted[0].code, c.code);
    EXPECT_EQ(emitted[0].text, c.text);
  }
}

TEST_F(DayReader, RecordsCarryTheirEntriesAndShiftedTime) {
  struct Case {
    std::int32_t offset;
    std::uint32_t time;
  };
  // The offset is in seconds and is added to the time in the record. The negative case has to
  // lower the unsigned time by 60.
  const Case cases[] = {{0, 0x65000000u}, {3600, 0x65000000u + 3600}, {-60, 0x65000000u - 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    emitted.clear();
    run_settings.time_offset = c.offset;
    EXPECT_EQ(read_today(event_line(0x65000000u, 0x21, domain_a, 0x77, 0x88, 5, "p1\tp2")), 0);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].time, c.time);
    EXPECT_EQ(emitted[0].user, 0x21u);
    EXPECT_EQ(emitted[0].domain, domain_a);
    EXPECT_EQ(emitted[0].object, 0x77u);
    EXPECT_EQ(emitted[0].peer, 0x88u);
    EXPECT_EQ(emitted[0].text, "p1\tp2");
  }
}

TEST_F(DayReader, SelectionOfDomainsAndObjects) {
  // domain_a is a selected domain, 0x77 a selected object.
  ASSERT_NE(tables::add_key(domain_a, "\x01", 1), nullptr);
  tables::NameEntry* object = tables::key_entry(0x77);
  ASSERT_NE(object, nullptr);
  // Sets the mark in the first byte of the entry's own data, which is where the reader looks for a
  // selected object.
  object->data()[0] |= tables::object_mark;
  struct Case {
    int domains, objects;
    std::uint32_t user, domain, object, peer;
    bool taken;
  };
  // A selected domain may stand as domain, object or peer; a selected object is matched here as
  // user or peer. When both selections are on, both must hold: the last case has the object but no
  // selected domain.
  const Case cases[] = {
      {0, 0, 1, domain_b, 0, 0, true},
      {1, 0, 1, domain_a, 0, 0, true},
      {1, 0, 1, domain_b, domain_a, 0, true},
      {1, 0, 1, domain_b, 0, domain_a, true},
      {1, 0, domain_a, domain_b, 0, 0, false},  // the user is no domain role
      {0, 1, 0x77, domain_b, 0, 0, true},
      {0, 1, 1, domain_b, 0, 0x77, true},
      {0, 1, 1, domain_a, 0, 0, false},
      {1, 1, 0x77, domain_a, 0, 0, true},
      {1, 1, 0x77, domain_b, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.domains << c.objects << " " << c.user << " " << c.domain
                                    << " " << c.object << " " << c.peer);
    emitted.clear();
    run_settings.selected_domains = c.domains;
    run_settings.selected_objects = c.objects;
    EXPECT_EQ(read_today(event_line(1, c.user, c.domain, c.object, c.peer, 5, "")), 0);
    EXPECT_EQ(emitted.size(), c.taken ? 1u : 0u);
  }
}

TEST_F(DayReader, ExtraFileContinuesThePlainDayAndIsDeleted) {
  write_file("status", event_line(3, 1, domain_a, 0, 0, 5, "extra") + "!x\n" +
                           event_line(4, 1, domain_a, 0, 0, 5, ""));
  // The lines of this file follow the day's own, and with newest-first output its events 4 and 3
  // come before 2 and 1. Reading it deletes it and clears the pointer, so that it is not read a
  // second time for an older day.
  walk.extra_file = "status";
  EXPECT_EQ(read_today(event_line(1, 1, domain_a, 0, 0, 5, "") + event_line(2, 1, domain_a, 0, 0, 5, "")),
            0);
  EXPECT_EQ(emitted_times(), (std::vector<std::uint32_t>{4, 3, 2, 1}));
  EXPECT_FALSE(exists("status"));
  EXPECT_EQ(walk.extra_file, nullptr);
  // The "Load more" position names lines of the day file only.
  EXPECT_EQ(walk.link_line, 2);
  EXPECT_FALSE(reading_extra);
}

TEST_F(DayReader, ExtraFileIsLeftAloneWhenItCannotBeUsed) {
  write_file("status", event_line(3, 1, domain_a, 0, 0, 5, ""));
  walk.extra_file = "status";
  // Only a plain day file is continued by it.
  write_day(2024, 5, 9, event_line(1, 1, domain_a, 0, 0, 5, ""), true);
  EXPECT_EQ(read(2024, 5, 9, 1, 1), 0);
  EXPECT_EQ(emitted_times(), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(exists("status"));
  // A missing day file is not read at all.
  EXPECT_EQ(read(2024, 5, 8, 0, 1), 0);
  EXPECT_TRUE(exists("status"));

  // A file that cannot be opened changes nothing: the pointer stays set and name tidying stays on,
  // unlike after a successful read.
  walk.extra_file = "no-such-status";
  emitted.clear();
  EXPECT_EQ(read_today(event_line(2, 1, domain_a, 0, 0, 5, "")), 0);
  EXPECT_EQ(emitted_times(), (std::vector<std::uint32_t>{2}));
  EXPECT_STREQ(walk.extra_file, "no-such-status");
  EXPECT_TRUE(walk.name_cleanup);
}

TEST_F(DayReader, ExtraFileIsReadAfterTheMobileCut) {
  write_file("status", name_line(0x1f, "From status") + event_line(9, 1, domain_a, 0, 0, 5, ""));
  walk.extra_file = "status";
  run_settings.mobile = 1;
  // Event 1 fits and event 2 reaches the limit, so event 3 is not read at all. The extra file must
  // be read nevertheless, because its names are needed for the rows shown.
  walk.rows_left = 2;
  EXPECT_EQ(read_today(event_line(1, 1, domain_a, 0, 0, 5, "") + event_line(2, 1, domain_a, 0, 0, 5, "") +
                       event_line(3, 1, domain_a, 0, 0, 5, "")),
            1);
  EXPECT_FALSE(exists("status"));
  EXPECT_STREQ(tables::name_of(0x1f), "From status");
  EXPECT_EQ(walk.link_line, 1);
  // The limit has run out, so the extra file's event is no longer cut.
  EXPECT_EQ(emitted_times(), (std::vector<std::uint32_t>{9, 1}));
}

TEST_F(DayReader, ExtraFileStartsOnALineOfItsOwn) {
  // The day file ends inside a line longer than the buffer.
  write_file("status", name_line(0x1f, "Status"));
  walk.extra_file = "status";
  // One byte over the longest piece, less the newline, fills the buffer exactly. If the reader
  // still took itself to be inside a long line when the extra file begins, it would drop that
  // file's first line as a continuation.
  std::string day = event_of_length(detail::longest_piece + 1, 1);
  day.pop_back();  // one full piece and no newline
  EXPECT_EQ(read_today(day), 0);
  EXPECT_STREQ(tables::name_of(0x1f), "Status");
}

TEST_F(DayReader, MissingFilesAndCompressedDays) {
  run_settings.activity_mode = 0x80;
  // A missing plain day returns at once and skips the end steps; the empty call list shows that
  // the sessions were not recycled.
  EXPECT_EQ(read(2024, 5, 1, 0, 1), 0);
  EXPECT_TRUE(calls.empty());
  // A missing compressed day reads as empty, with the end steps run.
  walk.more_rows = true;
  // The result 1 comes from more_rows, which was already set, and not from anything in the missing
  // file.
  EXPECT_EQ(read(2024, 5, 1, 1, 1), 1);
  EXPECT_EQ(calls, std::vector<std::string>{"recycle"});

  run_settings.activity_mode = 0;
  walk.more_rows = false;
  write_day(2024, 5, 2, name_line(0x1f, "Zipped") + event_line(7, 1, domain_a, 0, 0, 5, "z"), true);
  EXPECT_EQ(read(2024, 5, 2, 1, 1), 0);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].text, "z");
  EXPECT_STREQ(tables::name_of(0x1f), "Zipped");
}

TEST_F(DayReader, SessionsAreRecycledUnlessSessionRowsAreWanted) {
  struct Case {
    std::uint32_t mode;
    std::uint32_t flags;
    bool recycled;
  };
  // The two flag values differ only in the lowest bit, which asks for session rows. While it is
  // set the sessions are still needed after the file, so they are not recycled.
  const Case cases[] = {{0x80, 0x06, true}, {0x80, 0x07, false}, {0, 0x06, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    calls.clear();
    run_settings.activity_mode = c.mode;
    run_settings.report_flags = c.flags;
    EXPECT_EQ(read_today(session_record(0x80, {5})), 0);
    EXPECT_EQ(calls.size(), c.recycled ? 1u : 0u);
  }
}

TEST_F(DayReader, SmsAndSummaryCountPerDomainEntry) {
  run_settings.sms_count_mode = true;
  run_settings.summary_mode = true;
  EXPECT_EQ(read_today(event_line(1, 1, domain_a, 0, 0, 5, "+4512") +         // domain
                       event_line(2, 1, domain_a, domain_b, 0, 5, "+4512") +  // object
                       event_line(3, 1, domain_a, 0x77, domain_b, 5, "+4512")),  // domain, peer
            0);
  EXPECT_EQ(tables::key_entry(domain_a)->count, 2);
  EXPECT_EQ(tables::key_entry(domain_b)->count, 2);
  EXPECT_EQ(tables::key_entry(0x77)->count, 0);
  EXPECT_TRUE(emitted.empty());

  // With domains selected, only a marked object or peer counts as the domain.
  ASSERT_NE(tables::add_key(0x04000007, "\x01", 1), nullptr);
  // Now domain_b is unmarked, so the first event counts for its own domain 0x04000007 and the
  // second for that same domain as its object. The count of domain_b stays at the 2 reached
  // before.
  run_settings.selected_domains = 1;
  EXPECT_EQ(read_today(event_line(4, 1, 0x04000007, domain_b, domain_b, 5, "") +
                       event_line(5, 1, domain_a, 0x04000007, 0, 5, "")),
            0);
  EXPECT_EQ(tables::key_entry(0x04000007)->count, 2);
  EXPECT_EQ(tables::key_entry(domain_b)->count, 2);
}

TEST_F(DayReader, SmsCountsDestinationNumbers) {
  run_settings.sms_count_mode = true;
  struct Case {
    std::string line;
    std::vector<std::pair<std::array<std::uint32_t, 2>, std::string>> counted;
  };
  const std::uint32_t user = 0x21;
  // The number starts at the first "+" or digit, so "x+4412" gives "+4412". One without "+" gets
  // the home prefix: "12345" becomes "+4512345". The key is the domain and the user, and a peer
  // that is a domain adds a second counter for the same number. Without a number nothing is
  // counted.
  const Case cases[] = {
      // The number is the last field: its line's newline is no part of it.
      {event_line(1, user, domain_a, 0, 0, 5, "+4612345"), {{{domain_a, user}, "+4612345"}}},
      {event_line(1, user, domain_a, 0, 0, 5, "12345\tText"), {{{domain_a, user}, "+4512345"}}},
      {event_line(1, user, domain_a, 0, 0, 5, "tel: 12345"), {{{domain_a, user}, "+4512345"}}},
      {event_line(1, user, domain_a, 0, 0, 5, "x+4412"), {{{domain_a, user}, "+4412"}}},
      {event_line(1, user, domain_a, domain_b, 0, 5, "+4612"), {{{domain_b, user}, "+4612"}}},
      {event_line(1, user, domain_a, 0x77, domain_b, 5, "+4612"),
       {{{domain_a, user}, "+4612"}, {{domain_b, user}, "+4612"}}},
      {event_line(1, user, domain_a, 0, 0, 5, ""), {}},
      {event_line(1, user, domain_a, 0, 0, 5, "\tText"), {}},
      {event_line(1, user, domain_a, 0, 0, 5, "none"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    tables::clear_key_table();
    EXPECT_EQ(read_today(c.line), 0);
    int counters = 0;
    // Walks all chains to find counters that no case expects. Entries with a key length of 0 are
    // plain ids, such as domains, and are left out.
    for (int b = 0; b < static_cast<int>(tables::chain_count); ++b) {
      for (const tables::NameEntry* e = tables::key_table.chains[b]; e != nullptr; e = e->next)
        counters += e->key_length != 0 ? 1 : 0;
    }
    EXPECT_EQ(counters, static_cast<int>(c.counted.size()));
    for (const auto& [words, text] : c.counted) {
      EXPECT_EQ(counter_of({words[0], words[1]}, text), 1) << text;
    }
  }
  // Without a home prefix a number is counted as it stands.
  tables::clear_key_table();
  run_settings.home_prefix = "";
  EXPECT_EQ(read_today(event_line(1, user, domain_a, 0, 0, 5, "12345")), 0);
  EXPECT_EQ(counter_of({domain_a, user}, "12345"), 1);
}

TEST_F(DayReader, SummaryCountsFiveWordKeys) {
  run_settings.summary_mode = true;
  run_settings.time_offset = 100;
  // The key is domain, object, peer, user and code. The first two events differ only in time and
  // share one counter. Code 1 without an object is counted under 51, and code 0 is not counted.
  EXPECT_EQ(read_today(event_line(1, 0x21, domain_a, 0x77, 0x88, 5, "") +
                       event_line(9, 0x21, domain_a, 0x77, 0x88, 5, "") +
                       event_line(3, 0x21, domain_a, 0, 0, 1, "") +
                       event_line(3, 0x21, domain_a, 0, 0, 0, "name\tinfo")),
            0);
  EXPECT_EQ(counter_of({domain_a, 0x77, 0x88, 0x21, 5}, ""), 2);
  EXPECT_EQ(counter_of({domain_a, 0, 0, 0x21, 51}, ""), 1);
  EXPECT_EQ(counter_of({domain_a, 0, 0, 0x21, 0}, ""), 0);
  EXPECT_TRUE(emitted.empty());
  // The latest shifted time is kept.
  std::uint32_t k = 0xFC000000u | (domain_a ^ 0x77 ^ 0x88 ^ 0x21 ^ 5);
  // The five words fold to 0xFC0000DE. The key length of 20, five words of four bytes, tells the
  // counter from another entry with the same id. Its stamp is the later event's time 9 plus the
  // offset 100.
  const tables::NameEntry* e = tables::key_table.chains[k & tables::chain_mask];
  while (e != nullptr && (e->id != k || e->key_length != 20)) e = e->next;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->stamp, 109u);
}

TEST_F(DayReader, SmsReportCollectsAndCountsByFlags) {
  run_settings.sms_report_mode = true;
  std::uint32_t* counts = attach_sms_counts(5);
  const unsigned country = sms::country_of("+4612345");
  struct Case {
    std::uint32_t flags;
    std::size_t emitted;
    unsigned counted;
  };
  // Bit 0 of the flags collects the events and bit 1 counts them by country. Both events are
  // collected, but only the first begins with a number, so the count is 1.
  const Case cases[] = {{0, 0, 0}, {1, 2, 0}, {2, 0, 1}, {3, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    emitted.clear();
    counts_[5].fill(0);
    run_settings.report_flags = c.flags;
    EXPECT_EQ(read_today(event_line(1, 1, domain_a, 0, 0, 5, "+4612345\tHello") +
                         event_line(2, 1, domain_a, 0, 0, 5, "Hello")),
              0);
    EXPECT_EQ(emitted.size(), c.emitted);
    EXPECT_EQ(sum(counts), c.counted);
    EXPECT_EQ(counts[country], c.counted);
    EXPECT_EQ(walk.rows_printed, 0);
  }
}

TEST_F(DayReader, SmsPatternCountsEachMessageOnce) {
  run_settings.sms_report_mode = true;
  run_settings.sms_pattern = "\tSent";
  std::uint32_t* counts = attach_sms_counts(5);
  const std::string day = event_line(1, 1, domain_a, 0, 0, 5, "+4612\tSent ok") +
                          event_line(2, 1, domain_a, 0, 0, 5, "+4512\tSent") +
                          event_line(3, 1, domain_a, 0, 0, 5, "+4613\tFailed") +
                          event_line(4, 1, domain_a, 0, 0, 20, "+4614\tSent");  // no counters
  struct Case {
    std::uint32_t flags;
    int rows;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {0, 3, {}},
      {2, 3, {}},
      {1, 0, {"+4614", "12", "+4612"}},
      {3, 0, {"+4614", "12", "+4612"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    emitted.clear();
    counts_[5].fill(0);
    walk.rows_printed = 0;
    run_settings.report_flags = c.flags;
    EXPECT_EQ(read_today(day), 0);
    EXPECT_EQ(walk.rows_printed, c.rows);
    std::vector<std::string> texts;
    for (const Emitted& e : emitted) texts.push_back(e.text);
    EXPECT_EQ(texts, c.texts);
    // Once per message; the home prefix is taken off before the lookup.
    EXPECT_EQ(sum(counts), 2u);
    const unsigned abroad = sms::country_of("+4612");
    const unsigned home = sms::country_of("12");
    // The two numbers may fall on the same country slot, depending on the prefix table. The test
    // accepts both outcomes instead of relying on its contents.
    if (abroad == home) {
      EXPECT_EQ(counts[home], 2u);
    } else {
      EXPECT_EQ(counts[abroad], 1u);
      EXPECT_EQ(counts[home], 1u);
    }
  }
}

TEST_F(DayReader, SessionRecordsAreDecodedAndChecked) {
  run_settings.activity_mode = 0x80;
  using FS = FieldState;
  constexpr FS M = FS::missing;
  // In these records a byte of 0x80 plus n is the value n, and the first byte is the record's
  // kind. "\x83\x85" is thus kind 0x83 with time 5, and "\x89" is session 9.
  const std::string ids = "\x81\t\x82\t\x83\t\x84\t\x85\t\x86\t\x87";  // 1 .. 7
  struct Case {
    const char* what;
    std::string line;
    bool first_file;
    bool applied;
    std::uint32_t closed;  // 0: no close call
    FS start_time, bytes, session_type, idle;
  };
  // A field is present, empty (a tab with no value before the next tab) or missing (the line ended
  // first). A start record needs the session id. A running record counts only in the first file of
  // the walk; there, without its bytes field, it closes session 9 and is not applied. Updates and
  // ends need the session id too, but "end all" needs no more than its time.
  const Case cases[] = {
      {"start", "\x83\x85\t" + ids + "\t\x89\t\x83\n", true, true, 0, FS::missing, FS::missing,
       FS::present, FS::missing},
      {"start, type missing", "\x83\x85\t" + ids + "\t\x89\n", true, true, 0, FS::missing,
       FS::missing, FS::missing, FS::missing},
      {"start, type empty", "\x83\x85\t" + ids + "\t\x89\t\t\n", true, true, 0, FS::missing,
       FS::missing, FS::empty, FS::missing},
      // A newline where a field begins means the field is missing, tab or not.
      {"start, newline behind a tab", "\x83\x85\t" + ids + "\t\x89\t\n", true, true, 0,
       FS::missing, FS::missing, FS::missing, FS::missing},
      {"start, no session id", "\x83\x85\t" + ids + "\n", true, false, 0, M, M, M, M},
      {"start, time only", "\x83\x85\n", true, false, 0, M, M, M, M},
      {"no time", "\x83\n", true, false, 0, M, M, M, M},
      {"kind above END", "\x86\x85\n", true, false, 0, M, M, M, M},
      {"running", "\x81\x85\t" + ids + "\t\x89\t\x84\t\x80\x80\x80\x80\x80\x81\t\x82\n", true,
       true, 0, FS::present, FS::present, FS::present, FS::missing},
      {"running, later file", "\x81\x85\t" + ids + "\t\x89\t\x84\t\x81\t\x82\n", false, false, 0, M, M, M, M},
      {"running, no bytes", "\x81\x85\t" + ids + "\t\x89\t\x84\n", true, false, 9, M, M, M, M},
      {"running, no bytes, later file", "\x81\x85\t" + ids + "\t\x89\t\x84\n", false, false, 0, M, M, M, M},
      {"running, empty start and bytes", "\x81\x85\t" + ids + "\t\x89\t\t\t\n", true, true, 0,
       FS::empty, FS::empty, FS::missing, FS::missing},
      {"update", "\x82\x85\t\x89\t\x81\n", true, true, 0, FS::missing, FS::present, FS::missing,
       FS::missing},
      {"update, bytes empty", "\x82\x85\t\x89\t\t\n", true, true, 0, FS::missing, FS::empty,
       FS::missing, FS::missing},
      {"update, newline behind a tab", "\x82\x85\t\x89\t\n", true, true, 0, FS::missing,
       FS::missing, FS::missing, FS::missing},
      {"update, bytes missing", "\x82\x85\t\x89\n", true, true, 0, FS::missing, FS::missing,
       FS::missing, FS::missing},
      {"update, no session id", "\x82\x85\n", true, false, 0, M, M, M, M},
      {"end idle", "\x84\x85\t\x89\t\x81\t\x9e\n", true, true, 0, FS::missing, FS::present,
       FS::missing, FS::present},
      {"end", "\x85\x85\t\x89\t\x81\n", true, true, 0, FS::missing, FS::present, FS::missing,
       FS::missing},
      {"end all", "\x80\x85\n", true, true, 0, FS::missing, FS::missing, FS::missing,
       FS::missing},
      {"end all, lost newline", "\x80\x85" "5f3a\n", true, true, 0, FS::missing, FS::missing,
       FS::missing, FS::missing},
      {"event line", event_line(5, 1, domain_a, 0, 0, 5, ""), true, false, 0, M, M, M, M},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    applied.clear();
    closed.clear();
    // Only the running records depend on this; it tells the reader whether older files are still
    // ahead of the one it reads or already behind.
    walk.first_file = c.first_file;
    walk.link_line = 0;
    EXPECT_EQ(read_today(c.line), 0);
    EXPECT_EQ(walk.link_line, 1);
    EXPECT_EQ(closed, c.closed != 0 ? std::vector<std::uint32_t>{c.closed}
                                    : std::vector<std::uint32_t>{});
    ASSERT_EQ(applied.size(), c.applied ? 1u : 0u);
    // Refused records leave nothing behind to look at, so the field checks are for applied ones
    // only.
    if (!c.applied) continue;
    const SessionFields& f = applied[0];
    EXPECT_EQ(static_cast<int>(f.kind), static_cast<unsigned char>(c.line[0]));
    EXPECT_EQ(f.time, 5u);
    EXPECT_EQ(f.start_time_state, c.start_time);
    EXPECT_EQ(f.bytes_state, c.bytes);
    EXPECT_EQ(f.session_type_state, c.session_type);
    EXPECT_EQ(f.idle_seconds_state, c.idle);
    EXPECT_FALSE(f.reading_extra);
    EXPECT_FALSE(f.live_marker);
  }
}

TEST_F(DayReader, SessionFieldValues) {
  run_settings.activity_mode = 0x80;
  // Twelve different values in file order, so that two swapped fields would show. The byte count
  // needs more than 32 bits, which a narrower conversion on the way would cut.
  const std::string running = session_record(
      0x81, {0x65000000, 0x21, domain_a, 0x04000009, 0x08000001, domain_b, 0x33, 0x04000001,
             0x12345, 0x64ffff00, 0x123456789abull, 9});
  EXPECT_EQ(read_today(running + session_record(0x84, {0x65000100, 0x12345, 300, 30})), 0);
  ASSERT_EQ(applied.size(), 2u);
  const SessionFields& r = applied[0];
  EXPECT_EQ(r.kind, RecordKind::RUNNING);
  EXPECT_EQ(r.time, 0x65000000u);
  EXPECT_EQ(r.user_id, 0x21u);
  EXPECT_EQ(r.user_domain_id, domain_a);
  EXPECT_EQ(r.filter_domain, 0x04000009u);
  EXPECT_EQ(r.agent_id, 0x08000001u);
  EXPECT_EQ(r.agent_domain_id, domain_b);
  EXPECT_EQ(r.appliance_id, 0x33u);
  EXPECT_EQ(r.appliance_domain_id, 0x04000001u);
  EXPECT_EQ(r.session_id, 0x12345u);
  EXPECT_EQ(r.start_time, 0x64ffff00u);
  EXPECT_EQ(r.bytes, 0x123456789abull);
  EXPECT_EQ(r.session_type, 9u);
  const SessionFields& e = applied[1];
  EXPECT_EQ(e.kind, RecordKind::END_IDLE);
  EXPECT_EQ(e.session_id, 0x12345u);
  EXPECT_EQ(e.bytes, 300u);
  EXPECT_EQ(e.idle_seconds, 30u);
}

TEST_F(DayReader, SessionSelectionTestsSixIds) {
  run_settings.activity_mode = 0x80;
  ASSERT_NE(tables::add_key(domain_a, "\x01", 1), nullptr);
  run_settings.selected_domains = 1;
  struct Case {
    const char* what;
    std::string line;
    bool applied;
    bool closed;
  };
  // Selection looks at the domains of the user, the agent and the appliance. The filter domain and
  // the plain user id do not count, even when they hold the selected value. An update carries only
  // a session id, so it is passed on for the session table to match.
  const Case cases[] = {
      {"user domain", session_record(0x83, {5, 1, domain_a, 0, 3, domain_b, 4, domain_b, 9}), true,
       false},
      {"agent domain", session_record(0x83, {5, 1, domain_b, 0, 3, domain_a, 4, domain_b, 9}),
       true, false},
      {"appliance domain", session_record(0x83, {5, 1, domain_b, 0, 3, domain_b, 4, domain_a, 9}),
       true, false},
      {"filter domain only", session_record(0x83, {5, 1, domain_b, domain_a, 3, domain_b, 4,
                                                   domain_b, 9}),
       false, false},
      {"user only", session_record(0x83, {5, domain_a, domain_b, 0, 3, domain_b, 4, domain_b, 9}),
       false, false},
      // The selection comes before the close of an incomplete RUNNING record.
      {"running, no bytes, not selected",
       session_record(0x81, {5, 1, domain_b, 0, 3, domain_b, 4, domain_b, 9, 2}), false, false},
      {"running, no bytes, selected",
       session_record(0x81, {5, 1, domain_a, 0, 3, domain_b, 4, domain_b, 9, 2}), false, true},
      {"update needs no selection", session_record(0x82, {5, 9, 7}), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    applied.clear();
    closed.clear();
    EXPECT_EQ(read_today(c.line), 0);
    EXPECT_EQ(applied.size(), c.applied ? 1u : 0u);
    EXPECT_EQ(closed.size(), c.closed ? 1u : 0u);
  }
}

TEST_F(DayReader, LiveMarkerCountsOnlyInTheExtraFile) {
  run_settings.activity_mode = 0x80;
  struct Case {
    const char* what;
    std::string record;
    bool marker;
    FieldState bytes;
  };
  // The marker is the character "0" after the last field. Where the bytes value is absent, the
  // marker leaves it empty and is not read as a number. The literals are split because a hex
  // escape would otherwise take the following "0" as one more of its digits.
  const Case cases[] = {
      {"ends the bytes number", "\x82\x85\t\x89\t\x81" "0\n", true, FieldState::present},
      {"behind the tab after bytes", "\x82\x85\t\x89\t\x81\t0\n", true, FieldState::present},
      {"in place of bytes", "\x82\x85\t\x89\t0\n", true, FieldState::empty},
      {"behind empty bytes", "\x82\x85\t\x89\t\t0\n", true, FieldState::empty},
      {"none", "\x82\x85\t\x89\t\x81\n", false, FieldState::present},
      {"other byte", "\x82\x85\t\x89\t\x81" "1\n", false, FieldState::present},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    applied.clear();
    // Written again for each case, because reading the file deletes it and clears walk.extra_file.
    // The same record stands in both files, so the first result shows it without the marker and
    // the second with it.
    write_file("status", c.record);
    walk.extra_file = "status";
    EXPECT_EQ(read_today(c.record), 0);
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_FALSE(applied[0].reading_extra);
    EXPECT_FALSE(applied[0].live_marker);
    EXPECT_TRUE(applied[1].reading_extra);
    EXPECT_EQ(applied[1].live_marker, c.marker);
    EXPECT_EQ(applied[1].bytes_state, c.bytes);
    EXPECT_EQ(applied[1].session_id, 9u);
  }
}

TEST_F(DayReader, LongLinesAreTakenAsTheirFirstPieceOnly) {
  const std::size_t piece = detail::longest_piece;
  struct Case {
    const char* what;
    std::string line;
    std::size_t text_length;
  };
  // The padded line loses its newline and is then exactly one piece long, so the appended text
  // begins right at the second piece. A reader that treats pieces as lines would take it for a
  // name line.
  std::string forged_name = event_of_length(piece + 1, 1);
  forged_name.pop_back();
  forged_name += name_line(0x1f, "Forged");
  std::string forged_event = event_of_length(piece + 1, 1);
  forged_event.pop_back();
  forged_event += event_line(2, 1, domain_a, 0, 0, 5, "forged");
  const std::string head = event_line(1, 1, domain_a, 0, 0, 5, "");
  // What a full piece leaves for the text once the fields in front of it are taken off. A line
  // that fits exactly has one character less, because its newline takes the last byte.
  const std::size_t full_text = piece - (head.size() - 1);
  const Case cases[] = {
      {"exactly the buffer", event_of_length(piece, 1), full_text - 1},
      {"one byte over", event_of_length(piece + 1, 1), full_text},
      {"three pieces", event_of_length(9000, 1), full_text},
      {"forged name line", forged_name, full_text},
      {"forged event", forged_event, full_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emitted.clear();
    tables::reset_names();
    walk.link_line = 0;
    EXPECT_EQ(read_today(c.line + event_line(3, 1, domain_a, 0, 0, 5, "after")), 0);
    // However many pieces it has, the long line counts once, and the line after it is read
    // normally.
    EXPECT_EQ(walk.link_line, 2);
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0].text, "after");
    EXPECT_EQ(emitted[1].time, 1u);
    EXPECT_EQ(emitted[1].text.size(), c.text_length);
    EXPECT_STREQ(tables::name_of(0x1f), "");
  }
}

TEST_F(DayReader, LongLinesCountOnceWhenSkipped) {
  walk.skip_lines = 2;
  walk.link_line = 2;
  // The long line and the line holding only a NUL count as one skipped line each. Without the
  // explicit length 2 the string would end at the NUL and the second line would be lost.
  EXPECT_EQ(read_today(event_of_length(9000, 1) + std::string("\0\n", 2) +
                       event_line(3, 1, domain_a, 0, 0, 5, "")),
            0);
  EXPECT_EQ(emitted_times(), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(walk.link_line, 3);
}

TEST_F(DayReader, OutOfMemoryPrintsNothing) {
  std::string day;
  for (std::uint32_t t = 1; t <= 300; ++t) day += event_line(t, 1, domain_a, 0, 0, 5, "text");
  // `allocations` is the number of blocks that may still be taken before requests fail.
  struct Case {
    long allocations;
    int result;
    std::size_t emitted;
  };
  // The first event needs two blocks; the 257th needs the record block to grow.
  const Case cases[] = {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {3, 0, 300}};
  // With two blocks, 256 events are already stored when growing fails, and still none is printed:
  // the result is 1 and the list is dropped whole. Three blocks are enough for all 300.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allocations);
    emitted.clear();
    detail::allocations_left = c.allocations;
    EXPECT_EQ(read_today(day), c.result);
    EXPECT_EQ(emitted.size(), c.emitted);
  }
}

TEST_F(DayReader, EventListGrowsGeometrically) {
  // Growing by a fixed number of places would need hundreds of blocks here.
  std::string day;
  for (std::uint32_t t = 1; t <= 100000; ++t) day += event_line(t, 1, domain_a, 0, 0, 5, "some text");
  // Forty blocks have to do for 100000 events and their texts, which works only if the blocks grow
  // with their contents.
  detail::allocations_left = 40;
  EXPECT_EQ(read_today(day), 0);
  ASSERT_EQ(emitted.size(), 100000u);
  EXPECT_EQ(emitted.front().time, 100000u);
  EXPECT_EQ(emitted.back().text, "some text");
}

TEST_F(DayReader, FollowModeHandsEachEventOnAtOnceAndDropsUserZero) {
  detail::ReaderContext context;
  context.follow = true;
  // Forwarding passes a state pointer to its function; none is needed here, since the recorder
  // works on the namespace vectors.
  context.forward = {[](void*, EventRecord& r) { capture_event(r); }, nullptr};
  for (std::uint32_t t = 1; t <= 12; ++t) {
    feed(context, event_line(t, 1, domain_a, 0, 0, 5, "p"));
    // Placed between other events to show that the one with user 0 is dropped without disturbing
    // those after it; the total stays at 12.
    if (t == 6) feed(context, event_line(99, 0, domain_a, 0, 0, 5, "user zero"));
  }
  ASSERT_EQ(emitted.size(), 12u);
  EXPECT_EQ(emitted[0].time, 1u);  // sent at once, in reading order
  EXPECT_EQ(emitted[0].text, "p\n");  // a forwarded text keeps its newline
  EXPECT_EQ(event_collector.list.size(), 0u);
}

TEST_F(DayReader, NamesOnlyTakesNamesWithoutCounting) {
  detail::ReaderContext context;
  context.follow = true;
  context.forward = {[](void*, EventRecord& r) { capture_event(r); }, nullptr};
  // Set while a forwarder is installed, so that an event that was not held back would appear in
  // `emitted`.
  context.names_only = true;
  feed(context, event_line(1, 1, domain_a, 0, 0, 5, ""));
  feed(context, "!x\n");
  feed(context, name_line(0x1f, "Early"));
  EXPECT_STREQ(tables::name_of(0x1f), "Early");
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(context.progress->link_line, 0);
}

}  // namespace
}  // namespace audit::log

namespace audit::log {

TEST(ListCollector, KeepsTextsWithoutTheNewlineAndPrintsNewestFirstOrDrops) {
  // This test does without the fixture, so it clears the shared state itself, and again at the end
  // for the tests that follow.
  test::reset_global_state();
  emitted.clear();
  EventCollector& collector = event_collector;
  collector.emit = capture_run;
  const tables::EventConsumer list = list_collector();
  struct Case {
    bool print;
    std::vector<std::string> printed;
  };
  const Case cases[] = {{true, {"", "b\tc", "a"}}, {false, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.print);
    emitted.clear();
    std::uint32_t time = 0;
    // `text` is a copy that is gone after each round, before anything is printed. The collector
    // therefore has to keep its own copy of the bytes, without the newline; the last line becomes
    // an empty text and still counts as an event.
    for (std::string text : {std::string("a\n"), std::string("b\tc\n"), std::string("\n")}) {
      tables::ParsedEvent e;
      e.code = 5;
      e.time = ++time;
      e.text = text.data();
      e.text_length = text.size();
      ASSERT_TRUE(list.take(list.state, e, run_sink()));
    }
    EXPECT_EQ(collector.list.size(), 3u);
    std::int32_t rows_printed = 0;
    // Ends the file with or without printing. The list must be empty afterwards in both cases, or
    // these events would turn up again with the next file.
    list.end_of_file(list.state, c.print, rows_printed);
    std::vector<std::string> printed;
    for (const Emitted& e : emitted) printed.push_back(e.text);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(collector.list.size(), 0u);
  }
  test::reset_global_state();
}

}  // namespace audit::log
