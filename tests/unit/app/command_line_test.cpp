/*
 * Checks how command words end up in the global run_settings, the event catalogue and the key
 * table. ParseTest calls parse_report_request on a small catalogue built by hand, while
 * OptionsTest drives run_program in a tree without a catalogue and looks at the status and the
 * settings. The parser writes to global state, so where a test walks a table of cases, each case
 * starts with a fresh SetUp or reset_global_state. The argument strings must outlive the
 * comparisons, since the domain filter points straight into them.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/run_settings.h"
#include "events/catalogue.h"
#include "support/appliance_tree.h"
#include "support/capture_out.h"
#include "tables/key_table.h"

namespace audit::app {

using base::RunSettings;
using base::run_settings;

namespace {

// Writable argument words, as the program gets them from the system.
class Args {
 public:
  // The pointers are taken only after words_ is complete, since a growing vector would move the
  // strings. A copy of an Args would still point into the strings of the first one, so pass it by
  // reference.
  Args(std::initializer_list<const char*> words) : words_(words.begin(), words.end()) {
    for (std::string& w : words_) argv_.push_back(w.data());
    // The closing null is not part of argc, which counts words_ alone.
    argv_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return argv_.data(); }
  // Gives the very pointer the parser received, so a test can tell a kept pointer from a copied
  // text.
  const char* word(int i) const { return argv_[static_cast<std::size_t>(i)]; }

 private:
  std::vector<std::string> words_;
  std::vector<char*> argv_;
};

// Catalogue codes 1, 2, 3, 5 and 12; 12 is the highest code.
class ParseTest : public ::testing::Test {
 protected:
  // Tests with several cases also call this by hand at the start of each case, so it has to work
  // on state that an earlier parse has changed.
  void SetUp() override {
    test::reset_global_state();
    entries_ = {};
    for (int code : {1, 2, 3, 5, 12}) {
      events::EventText& e = entries_[static_cast<std::size_t>(code)];
      std::snprintf(e.name, sizeof e.name, "Event %d", code);
      std::snprintf(e.template_, sizeof e.template_, "text %d", code);
      // The slot points into the fixture itself, so the entry is good only while the fixture
      // lives.
      events::event_catalogue.slots[static_cast<std::size_t>(code)] = &e;
    }
    run_settings.highest_code = 12;
  }
  void TearDown() override { events::clear_catalogue(); }

  // Parses a report request made of `words` (a program name is put first).
  bool parse(Args& args) { return parse_report_request(args.argc(), args.argv(), 1); }

  // Lists the codes in ascending order, so expected lists must be sorted too. SetUp registers
  // nothing for code 0; it appears only after a parse has put an entry there.
  static std::vector<int> enabled_codes() {
    std::vector<int> codes;
    for (int code = 0; code <= 12; ++code) {
      const events::EventText* e = events::catalogue_entry(code);
      if (e != nullptr && e->enabled != 0) codes.push_back(code);
    }
    return codes;
  }

  // Entries of `id` that carry nothing but the domain mark.
  static int domain_mark_entries(std::uint32_t id) {
    // Different ids can share a chain, hence the comparison of ids. The walk goes on after a match
    // because an id selected twice has two such entries, and an entry whose byte also carries
    // another mark is not counted.
    int n = 0;
    for (const tables::NameEntry* e = tables::key_table.chains[id & tables::chain_mask];
         e != nullptr; e = e->next) {
      if (e->id == id && e->text_length == 1 && e->data()[0] == tables::domain_mark) ++n;
    }
    return n;
  }

  // Indexed by code, so 0 to 12 need 13 places; those for codes without an event stay
  // unregistered.
  std::array<events::EventText, 13> entries_{};
};

}  // namespace

TEST_F(ParseTest, PeriodAndOffsetWords) {
  struct Case {
    const char* period;
    const char* offset;
    std::int32_t days;
    std::int32_t months;
    bool ytd;
    std::int32_t time_offset;
  };
  // A period that is 0 or does not start with a number falls back to one day, while a leading
  // number counts even with text behind it, as in 12abc. The words mtd and ytd work in lower case
  // only. Offsets are given in minutes and kept in seconds: 90 becomes 5400.
  const Case cases[] = {
      {"7", "0", 7, 0, false, 0},       {"0", "0", 1, 0, false, 0},
      {"abc", "0", 1, 0, false, 0},     {"MTD", "0", 1, 0, false, 0},
      {"mtd", "0", 32, 1, false, 0},    {"ytd", "0", 366, 0, true, 0},
      {"YTD", "0", 1, 0, false, 0},     {" -3", "0", -3, 0, false, 0},
      {"12abc", "0", 12, 0, false, 0},  {"1", "-60", 1, 0, false, -3600},
      {"1", "90", 1, 0, false, 5400},   {"1", "x", 1, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.period) + " / " + c.offset);
    // Without this, the year_to_date and months_to_scan of one case could leak into the next.
    SetUp();
    Args args{"auditreport", c.period, c.offset, "", "*"};
    ASSERT_TRUE(parse(args));
    EXPECT_EQ(run_settings.days_to_scan, c.days);
    EXPECT_EQ(run_settings.months_to_scan, c.months);
    EXPECT_EQ(run_settings.year_to_date, c.ytd);
    EXPECT_EQ(run_settings.time_offset, c.time_offset);
  }
}

TEST_F(ParseTest, SelectorPiecesAndCodeList) {
  const std::vector<int> all = {0, 1, 2, 3, 5, 12};  // slot 0: the default entry
  struct Case {
    const char* selector;
    bool summary;
    bool sms_count;
    bool sms_report;
    const char* pattern;
    std::uint32_t flags;
    const char* home_prefix;
    std::uint32_t activity_mode;
    bool activity_report;
    std::uint32_t filter;
    std::vector<int> enabled;
    std::int32_t row_limit;
  };
  // A mode word is followed by codes, and an empty code list enables them all. Plain sum without
  // its semicolon is read as a code list that matches nothing. An empty piece ends the list, so
  // 1;;2 enables only 1. In 12;13;4;0 just 12 survives: 13 is above the highest code, 4 has no
  // entry and 0 is not accepted. After smsrep come pattern, flags and home prefix between slashes,
  // but text without a slash is taken as the prefix, as in smsrepX. Flags are hex: actrep1f/a
  // gives 0xa.
  const Case cases[] = {
      {"", false, false, false, "", 0, "+45", 0, false, 0, all, 10000},
      {"sum;", true, false, false, "", 0, "+45", 0, false, 0, all, 10000},
      {"sum", false, false, false, "", 0, "+45", 0, false, 0, {}, 10000},
      {"sum;1;2", true, false, false, "", 0, "+45", 0, false, 0, {1, 2}, 10000},
      {"sms", false, true, false, "", 0, "+45", 0, false, 0, all, 0},
      {"sms;1;2", false, true, false, "", 0, "+45", 0, false, 0, {1, 2}, 0},
      {"sms+46;1", false, true, false, "", 0, "+46", 0, false, 0, {1}, 0},
      {"sum;sms;3", true, true, false, "", 0, "+45", 0, false, 0, {3}, 0},
      {"smsrepSent/3/+45;5", false, false, true, "\tSent", 3, "+45", 0, false, 0, {5}, 0},
      {"smsrep/2/;5", false, false, true, "", 2, "+45", 0, false, 0, {5}, 0},
      {"smsrepX;5", false, false, true, "", 0, "X", 0, false, 0, {5}, 0},
      {"smsrep;1", false, false, true, "", 0, "+45", 0, false, 0, {1}, 0},
      {"act4000001/6", false, false, false, "", 6, "+45", 0x80, false, 0, all, 0},
      {"act4000005", false, false, false, "", 0, "+45", 0x80, false, 0x4000005, {}, 0},
      {"actrep1f/a", false, false, false, "", 0xa, "+45", 0x80, true, 0x1f, all, 0},
      {"act/2", false, false, false, "", 2, "+45", 0x80, false, 0, all, 0},
      {"act", false, false, false, "", 0, "+45", 0x80, false, 0, all, 0},
      {"1;;2", false, false, false, "", 0, "+45", 0, false, 0, {1}, 10000},
      {"-5;3", false, false, false, "", 0, "+45", 0, false, 0, {3}, 10000},
      {"12;13;4;0", false, false, false, "", 0, "+45", 0, false, 0, {12}, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    SetUp();
    Args args{"auditreport", "1", "0", c.selector, "*"};
    ASSERT_TRUE(parse(args));
    const RunSettings& s = run_settings;
    EXPECT_EQ(s.summary_mode, c.summary);
    EXPECT_EQ(s.sms_count_mode, c.sms_count);
    EXPECT_EQ(s.sms_report_mode, c.sms_report);
    EXPECT_EQ(s.sms_pattern, c.pattern);
    EXPECT_EQ(s.report_flags, c.flags);
    EXPECT_EQ(s.home_prefix, c.home_prefix);
    EXPECT_EQ(s.activity_mode, c.activity_mode);
    EXPECT_EQ(s.activity_report, c.activity_report);
    EXPECT_EQ(s.activity_filter, c.filter);
    // The cleanup stays on for plain SMS counting; only the SMS report and the activity modes turn
    // it off.
    EXPECT_EQ(s.device_name_cleanup, !c.sms_report && c.activity_mode == 0);
    EXPECT_EQ(enabled_codes(), c.enabled);
    // Any SMS or activity mode lifts the limit to 0, even together with sum; the other selectors
    // keep 10000.
    EXPECT_EQ(s.row_limit, c.row_limit);
  }
}

// The empty code list after the semicolon selects everything, and slot 0 must then hold the shared
// default entry itself, not a copy.
TEST_F(ParseTest, EveryCodeEnabledPutsDefaultEntryInSlotZero) {
  Args args{"auditreport", "1", "0", "sum;", "*"};
  ASSERT_TRUE(parse(args));
  EXPECT_EQ(events::catalogue_entry(0), &events::default_entry);
  // Counters belong to the SMS modes, so enabling every code for a summary leaves them null.
  EXPECT_EQ(entries_[5].sms_counts, nullptr);
}

// The listed codes lose their own template for the bare first parameter, and each gets a zeroed
// counter for every country. Code 1 is not listed and must keep both its text and its null
// counters.
TEST_F(ParseTest, SmsReportCodesGetParameterTemplateAndFreshCounters) {
  Args args{"auditreport", "1", "0", "smsrep/2/;5;12", "*"};
  ASSERT_TRUE(parse(args));
  for (int code : {5, 12}) {
    SCOPED_TRACE(code);
    const events::EventText& e = entries_[static_cast<std::size_t>(code)];
    EXPECT_STREQ(e.template_, "%1");
    EXPECT_EQ(e.param_count, 1);
    EXPECT_EQ(e.template_flags, 1u);
    // An assertion that stops the test, since the loop below reads through this pointer.
    ASSERT_NE(e.sms_counts, nullptr);
    for (int i = 0; i < events::country_count; ++i) ASSERT_EQ(e.sms_counts[i], 0u) << i;
  }
  EXPECT_STREQ(entries_[1].template_, "text 1");
  EXPECT_EQ(entries_[1].sms_counts, nullptr);
}

// With mobile 0 a request needs four words: period, offset, selector and domains. The mobile form
// puts a skip position and a back word before the domains and so needs six. The longest case of
// each form is one word short.
TEST_F(ParseTest, MissingRequiredWordsEndWithStatusOne) {
  struct Case {
    std::uint32_t mobile;
    std::vector<const char*> words;
  };
  const Case cases[] = {
      {0, {"7"}},
      {0, {"7", "0"}},
      {0, {"7", "0", "sum;"}},
      {1, {"7", "0", ""}},
      {1, {"7", "0", "", "0;0"}},
      {1, {"7", "0", "", "0;0", "back"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    SetUp();
    // Set after SetUp, so that the reset there cannot undo it.
    run_settings.mobile = c.mobile;
    std::vector<std::string> storage = {"auditreport"};
    storage.insert(storage.end(), c.words.begin(), c.words.end());
    // Filled once storage has stopped growing, because an insertion could move the strings. No
    // null closes this list, so argc alone tells the parser where it ends.
    std::vector<char*> argv;
    for (std::string& w : storage) argv.push_back(w.data());
    EXPECT_FALSE(parse_report_request(static_cast<int>(argv.size()), argv.data(), 1));
  }
}

TEST_F(ParseTest, MobileSkipPositionAndBackWord) {
  struct Case {
    const char* skip;
    std::int32_t days;
    std::int32_t lines;
  };
  // The skip word is days, then lines. A missing line part counts as 0, and an empty day part
  // drops the lines too, so ;5 gives 0 and 0. A day part that is no number reads as 0 but keeps
  // the lines: x;7 gives 0 and 7.
  const Case cases[] = {{"2;40", 2, 40}, {"3", 3, 0}, {";5", 0, 0}, {"x;7", 0, 7}, {"", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip);
    SetUp();
    run_settings.mobile = 1;
    Args args{"auditreport", "7", "0", "", c.skip, "view=list&x", "*"};
    ASSERT_TRUE(parse(args));
    EXPECT_EQ(run_settings.skip_days, c.days);
    EXPECT_EQ(run_settings.skip_lines, c.lines);
    // The link position starts out equal to the skip position.
    EXPECT_EQ(run_settings.link_day, c.days);
    EXPECT_EQ(run_settings.link_line, c.lines);
    EXPECT_STREQ(run_settings.back_link, "view=list&x");
    // The mobile form has a limit of 50 rows where the same empty selector otherwise gives 10000.
    EXPECT_EQ(run_settings.row_limit, 50);
  }
}

TEST_F(ParseTest, DomainSelectionMarksKeyTable) {
  struct Case {
    const char* domains;
    std::vector<std::uint32_t> marked;  // in selection order, repeats included
  };
  // Ids are hex. A leading @ adds 0x4000000 to every id, so @a;b selects 0x400000a and 0x400000b,
  // and a semicolon at the end then selects the bare 0x4000000. Text up to an underscore is
  // skipped. Without the @, an empty piece ends the list, and a comma ends it as well.
  const Case cases[] = {
      {"*", {}},
      {"", {}},
      {"@", {0x4000000}},
      {"@a;b", {0x400000a, 0x400000b}},
      {"@a;b;", {0x400000a, 0x400000b, 0x4000000}},
      {"@a,b", {0x400000a}},
      {"x_4000005;4000006", {0x4000005, 0x4000006}},
      {"a;;b", {0xa}},
      {"@5;5", {0x4000005, 0x4000005}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domains);
    SetUp();
    Args args{"auditreport", "1", "0", "", c.domains};
    ASSERT_TRUE(parse(args));
    const RunSettings& s = run_settings;
    // Compares addresses: the setting must point at the argument word, which therefore has to
    // outlive the run settings that use it.
    EXPECT_EQ(s.domain_filter, args.word(4));
    EXPECT_STREQ(s.domain_filter, c.domains);  // the text is kept as given
    EXPECT_EQ(s.selected_domains, static_cast<std::int32_t>(c.marked.size()));
    EXPECT_EQ(s.first_domain, c.marked.empty() ? 0u : c.marked.front());
    for (std::uint32_t id : c.marked) {
      SCOPED_TRACE(id);
      int expected = 0;
      // A repeated id is entered again instead of being merged, so for @5;5 both passes expect two
      // entries.
      for (std::uint32_t other : c.marked) expected += other == id ? 1 : 0;
      EXPECT_EQ(domain_mark_entries(id), expected);
    }
  }
}

TEST_F(ParseTest, ObjectsStopAtFirstEmptyWord) {
  struct Case {
    std::vector<const char*> objects;
    std::vector<std::uint32_t> marked;
    std::int32_t selected;
  };
  // The empty word in the first case hides o_2b, which the check after the loop confirms. In the
  // second case the repeated 1f leaves one marked id while the counter reaches 2, so
  // selected_objects is not a number of distinct ids.
  const Case cases[] = {
      {{"o_1a", "", "o_2b"}, {0x1a}, 1},
      {{"x_0", "1f", "1f"}, {0x1f}, 2},
      {{"zz"}, {}, 0},
      {{}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.objects));
    SetUp();
    std::vector<std::string> storage = {"auditreport", "1", "0", "", "*"};
    storage.insert(storage.end(), c.objects.begin(), c.objects.end());
    std::vector<char*> argv;
    for (std::string& w : storage) argv.push_back(w.data());
    ASSERT_TRUE(parse_report_request(static_cast<int>(argv.size()), argv.data(), 1));
    EXPECT_EQ(run_settings.selected_objects, c.selected);
    for (std::uint32_t id : c.marked) {
      SCOPED_TRACE(id);
      EXPECT_TRUE(tables::has_object_mark(tables::key_entry(id)));
    }
    // key_entry makes an entry that is not there yet, so this tests for a missing mark and not for
    // a missing entry.
    EXPECT_FALSE(tables::has_object_mark(tables::key_entry(0x2b)));
  }
}

// The two kinds of selection are separate bits, so choosing an id as an object must not wipe out
// its domain mark, and each counter rises by one.
TEST_F(ParseTest, IdSelectedAsDomainAndObjectCarriesBothMarks) {
  Args args{"auditreport", "1", "0", "", "1f", "1f"};
  ASSERT_TRUE(parse(args));
  EXPECT_EQ(tables::mark_of(tables::key_entry(0x1f)),
            tables::domain_mark | tables::object_mark);
  EXPECT_EQ(run_settings.selected_domains, 1);
  EXPECT_EQ(run_settings.selected_objects, 1);
}

// Options are read before the catalogue: in a tree without one, every run
// that gets past the options ends with status 8.
class OptionsTest : public test::ApplianceTree {};

TEST_F(OptionsTest, OptionsFillSettingsBeforeCatalogue) {
  struct Case {
    std::vector<const char*> words;
    int status;
    std::uint32_t mobile;
    bool print_period;
    const char* extra_file;  // null: none
    const char* language;
  };
  // Each -M raises mobile by one, and letters after it are ignored, as they are after -p. The
  // value of -S must be attached, while -l takes the next word: -lde fr gives fr. Unknown options
  // are passed over. Options with no word after them end with status 1, although a command line
  // with no words at all gets as far as the catalogue and ends with 8.
  const Case cases[] = {
      {{"-M", "-M", "-p", "-Sx/y", "-l", "de", "7"}, 8, 2, true, "x/y", "de"},
      {{"-S", "7"}, 8, 0, false, nullptr, "en"},
      {{"-q", "-l", "7"}, 8, 0, false, nullptr, "en"},
      {{"-lde", "fr", "7"}, 8, 0, false, nullptr, "fr"},
      {{"-Mxyz", "-pq", "7"}, 8, 1, true, nullptr, "en"},
      {{"-", "--", "-x", "-D", "LIST"}, 8, 0, false, nullptr, "en"},
      {{}, 8, 0, false, nullptr, "en"},
      {{"-l"}, 1, 0, false, nullptr, "en"},
      {{"-M", "-q"}, 1, 1, false, nullptr, "en"},
      {{"-d"}, 1, 0, false, nullptr, "en"},
      {{"-d", "missing-file", "LIST"}, 0, 0, false, nullptr, "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    // Settings filled by one case, such as the two -M of the first, must not reach the next.
    test::reset_global_state();
    std::vector<std::string> storage = {"auditreport"};
    storage.insert(storage.end(), c.words.begin(), c.words.end());
    std::vector<char*> argv;
    for (std::string& w : storage) argv.push_back(w.data());
    test::CaptureOut out;
    EXPECT_EQ(static_cast<int>(run_program(static_cast<int>(argv.size()), argv.data())), c.status);
    // Neither a refused command line nor a missing catalogue may write anything to the report
    // output.
    EXPECT_EQ(out.text(), "");
    const RunSettings& s = run_settings;
    EXPECT_EQ(s.mobile, c.mobile);
    EXPECT_EQ(s.print_period, c.print_period);
    if (c.extra_file == nullptr) EXPECT_EQ(s.extra_file, nullptr);
    else EXPECT_STREQ(s.extra_file, c.extra_file);
    EXPECT_STREQ(s.language, c.language);
  }
}

}  // namespace audit::app
