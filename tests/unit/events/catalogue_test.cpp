/*
 * Checks how a catalogue file becomes entries, labels and settings, and how a template text is
 * scanned. The file tests write a text file into a fresh folder, call load_catalogue and read the
 * outcome through catalogue_entry, column_label and run_settings.highest_code. The Catalogue tests
 * need no file: they work on EventText objects and put them into event_catalogue.slots by hand
 * where a lookup or enabling is tested. Slots, labels, settings and the field separator are
 * process-wide, so tests that use them reset them first.
 */
#include "events/catalogue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/run_settings.h"
#include "log/field_scan.h"
#include "support/appliance_tree.h"

namespace audit::events {

namespace {

// A catalogue file in a temporary folder, loaded through a "%s" pattern.
class CatalogueFile : public ::testing::Test {
 protected:
  // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable array
  // and not a string literal.
  void SetUp() override {
    test::reset_global_state();
    char pattern[] = "/tmp/audit-catalogue-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // rmdir takes only an empty folder, so the file has to go first. In a test that wrote no file,
  // remove fails and its result is ignored.
  void TearDown() override {
    std::remove(path("en").c_str());
    rmdir(dir_.c_str());
    test::reset_global_state();
  }
  std::string path(const std::string& language) const {
    return dir_ + "/texts-" + language + ".txt";
  }
  // The stream is a temporary, so it is flushed and closed at the end of its statement, before
  // load_catalogue opens the file. Each call replaces the file's earlier content but not what is
  // already loaded.
  int load(const std::string& content) {
    std::ofstream(path("en"), std::ios::binary) << content;
    return load_catalogue((dir_ + "/texts-%s.txt").c_str(), "en");
  }

  std::string dir_;
};

// One file content and the state of one code after loading it. When stored is false the code must
// have no entry, and the expected name, template and emphasis are not compared.
struct EntryCase {
  const char* name;
  std::string content;
  int code;
  bool stored;
  std::string entry_name;
  std::string template_text;
  int emphasis;
  int highest;
};

}  // namespace

// Each case starts from a reset catalogue, so highest shows what that content alone did. The
// skipped code 2000 leaves highest_code at 5, but the hidden codes 70, 75 and 89 raise it although
// no entry is kept for them.
TEST_F(CatalogueFile, LinesGiveEntries) {
  const std::string long_name(100, 'n');
  const std::string long_template = std::string(78, 't') + "%1";
  // The code is read from the leading digits, so "12abc" means 12, while a line that starts with a
  // blank or "#" gives nothing. Trailing blanks, tabs and "\r" go from the end of the line only:
  // "12;Name ;text  \r\n" gives "Name " and "text".
  const EntryCase cases[] = {
      {"plain", "12;Login;%1 logged in;0\n", 12, true, "Login", "%1 logged in", 0, 12},
      {"last storable code", "1999;Last\n", 1999, true, "Last", "", 0, 1999},
      {"code 2000 is skipped", "5;Low\n2000;Too high\n", 2000, false, "", "", 0, 5},
      {"huge code is skipped", "99999999999999999999;Huge\n", 0, false, "", "", 0, 0},
      {"hidden codes raise highest_code", "75;Hidden;text\n", 75, false, "", "", 0, 75},
      {"hidden range start", "70;Hidden\n", 70, false, "", "", 0, 70},
      {"hidden range end", "89;Hidden\n", 89, false, "", "", 0, 89},
      {"just past hidden", "90;Shown\n", 90, true, "Shown", "", 0, 90},
      {"second line wins", "12;First;a\n12;Second;b\n", 12, true, "Second", "b", 0, 12},
      {"no template", "12;Name\n", 12, true, "Name", "", 0, 12},
      {"empty template, emphasis", "12;Name;;1\n", 12, true, "Name", "", 1, 12},
      {"empty name skipped", "12;;text\n", 12, false, "", "", 0, 0},
      {"no name skipped", "12\n", 12, false, "", "", 0, 0},
      {"inner blank kept", "12;Name ;text  \r\n", 12, true, "Name ", "text", 0, 12},
      {"trailing tabs go", "12;Name;text\t \t\n", 12, true, "Name", "text", 0, 12},
      {"no final newline", "12;Name;text", 12, true, "Name", "text", 0, 12},
      {"leading digits", "12abc;Name\n", 12, true, "Name", "", 0, 12},
      {"fields after the 4th", "12;Name;a;b;c\n", 12, true, "Name", "a", 0, 12},
      {"emphasis value", "12;Name;x;-3;9\n", 12, true, "Name", "x", -3, 12},
      {"comment", "#12;Name\n", 12, false, "", "", 0, 0},
      {"leading blank", " 12;Name\n", 12, false, "", "", 0, 0},
      {"code 0 fills slot 0", "0;Own\n", 0, true, "Own", "", 0, 0},
      {"highest stays", "30;A\n12;B\n", 12, true, "B", "", 0, 30},
      {"long name cut", "12;" + long_name + "\n", 12, true, std::string(79, 'n'), "",
       0, 12},
      {"template cut", "12;N;" + long_template + "\n", 12, true, "N",
       std::string(78, 't') + "%", 0, 12},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_global_state();
    ASSERT_EQ(load(c.content), 1);
    EXPECT_EQ(base::run_settings.highest_code, c.highest);
    const EventText* entry = catalogue_entry(c.code);
    ASSERT_EQ(entry != nullptr, c.stored);
    if (entry == nullptr) continue;
    EXPECT_EQ(entry->name, c.entry_name);
    EXPECT_EQ(entry->template_, c.template_text);
    EXPECT_EQ(entry->emphasis, c.emphasis);
    EXPECT_EQ(entry->enabled, 0);
    EXPECT_EQ(entry->sms_counts, nullptr);
  }
}

TEST_F(CatalogueFile, CutTemplateIsScannedAsStored) {
  // The "%" of "%1" survives the cut without its digit: it ends the scan.
  ASSERT_EQ(load("12;N;" + std::string(78, 't') + "%1\n13;N;" + std::string(77, 't') +
                 "%1\n"),
            1);
  // A template keeps 79 characters. Code 12 has 78 + 2 = 80 and loses its digit; code 13 has 77 +
  // 2 = 79, fits whole and keeps parameter 1, which is bit 0 of the flags.
  ASSERT_NE(catalogue_entry(12), nullptr);
  EXPECT_EQ(catalogue_entry(12)->param_count, 0);
  EXPECT_EQ(catalogue_entry(12)->template_flags, 0u);
  ASSERT_NE(catalogue_entry(13), nullptr);
  EXPECT_EQ(catalogue_entry(13)->param_count, 1);
  EXPECT_EQ(catalogue_entry(13)->template_flags, 1u);
}

TEST_F(CatalogueFile, LongLineRestIsALineOfItsOwn) {
  // fgets keeps 3999 bytes; "13;Tail" starts the 4000th byte.
  const std::string line = "12;" + std::string(3996, 'x') + "13;Tail\n";
  ASSERT_EQ(load(line + "14;After\n"), 1);
  ASSERT_NE(catalogue_entry(12), nullptr);
  EXPECT_EQ(std::string(catalogue_entry(12)->name), std::string(79, 'x'));
  ASSERT_NE(catalogue_entry(13), nullptr);
  EXPECT_STREQ(catalogue_entry(13)->name, "Tail");
  ASSERT_NE(catalogue_entry(14), nullptr);
  EXPECT_EQ(base::run_settings.highest_code, 14);
}

TEST_F(CatalogueFile, LineOfExactlyTheBufferStaysWhole) {
  // 3998 bytes and the newline: one read, no second line.
  const std::string line = "12;" + std::string(3995, 'y') + "\n";
  // 3 + 3995 + 1 is 3999, the most that one read takes. With one byte more the newline would be
  // left over for the next read.
  ASSERT_EQ(line.size(), 3999u);
  ASSERT_EQ(load(line + "13;Next\n"), 1);
  ASSERT_NE(catalogue_entry(12), nullptr);
  ASSERT_NE(catalogue_entry(13), nullptr);
  EXPECT_EQ(base::run_settings.highest_code, 13);
}

TEST_F(CatalogueFile, LabelsReplacedOnlyByExactKeys) {
  const std::string long_label(300, 'L');
  // "Time" differs in case, "timer" is longer, "user " and " domain" carry a blank and "#object"
  // is a comment, so none of these replaces a label. The empty text after "smscnt;" keeps the
  // default too. The event label may be 300 characters long, and ";more" is not part of it.
  ASSERT_EQ(load("time;Zeit\nTime;Big\ntimer;X\nuser ;Y\n domain;Z\nevent;" + long_label +
                 ";more\ninfo;Info  \n#object;O\nsmscnt;\n"),
            1);
  struct Case {
    Label key;
    std::string text;
  };
  const Case cases[] = {
      {Label::time, "Zeit"},         {Label::user, "User"},     {Label::domain, "Domain"},
      {Label::event, long_label},    {Label::info, "Info"},     {Label::object, "Object"},
      {Label::smscnt, "SMS'es"},     {Label::count, "Count"},   {Label::mobile, "Mobile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(column_label(c.key), c.text);
  }
  EXPECT_EQ(base::run_settings.highest_code, 0);
  // Clearing puts the built-in labels back, for the short replacement as well as for the long one.
  clear_catalogue();
  EXPECT_STREQ(column_label(Label::time), "Time");
  EXPECT_STREQ(column_label(Label::event), "Event");
}

TEST_F(CatalogueFile, UnopenableFileChangesNothing) {
  EXPECT_EQ(load_catalogue((dir_ + "/missing-%s.txt").c_str(), "en"), 0);
  EXPECT_EQ(base::run_settings.highest_code, 0);
  EXPECT_EQ(catalogue_entry(0), nullptr);
}

TEST_F(CatalogueFile, CommentsAndBlanksOnlyLoadAndChangeNothing) {
  // The return value tells only that the file could be read: it is 1 even when no line gives an
  // entry.
  EXPECT_EQ(load("# texts\n\n\r\n   \n\t\n#12;x\n"), 1);
  EXPECT_EQ(base::run_settings.highest_code, 0);
  for (int code = 0; code < catalogue_slots; ++code) ASSERT_EQ(catalogue_entry(code), nullptr);
}

// The second load rewrites the file, so entry 12 can only come from the first one. Loading does
// not clear the catalogue; a caller who wants a fresh one has to do that.
TEST_F(CatalogueFile, LoadingAddsToWhatIsThere) {
  ASSERT_EQ(load("12;One\n"), 1);
  ASSERT_EQ(load("13;Two\n"), 1);
  EXPECT_NE(catalogue_entry(12), nullptr);
  EXPECT_NE(catalogue_entry(13), nullptr);
}

TEST_F(CatalogueFile, SetsSeparatorForEveryLine) {
  // load_catalogue has to set ";" itself. With the tab still in force the whole line would be one
  // field and code 12 would get no name.
  log::FieldSeparator = '\t';
  ASSERT_EQ(load("12;Name;%1\n"), 1);
  ASSERT_NE(catalogue_entry(12), nullptr);
  EXPECT_STREQ(catalogue_entry(12)->name, "Name");
}

// Parameters %1 to %9 are bits 0 to 8, so %3 is 0x4 and %* is 0x1ff. %d is 0x10000, %r 0x20000, %t
// 0x40000, %c 0x80000, and an opening "<" or "{" adds 0x800000; "%3 by %t" thus gives 0x40004.
// param_count is the highest number named, and at least 1 once one of the letters occurs. A "%"
// takes the next character with it, so "%%1" names no parameter and "%<" opens no section.
TEST(Catalogue, TemplateScan) {
  struct Case {
    const char* text;
    int param_count;
    std::uint32_t flags;
  };
  const Case cases[] = {
      {"%3 by %t", 3, 0x40004},
      {"%t by %3", 3, 0x40004},
      {"Logged in <from %c>", 1, 0x880000},
      {"Configuration saved", 0, 0},
      {"", 0, 0},
      {"%*", 9, 0x1ff},
      {"%2 then %*", 9, 0x1ff},
      {"%* then %2", 9, 0x1ff},
      {"%9", 9, 0x100},
      {"%0 %x %%1", 0, 0},
      {"100%% done", 0, 0},
      {"%d{x}", 1, 0x810000},
      {"%r", 1, 0x20000},
      {"%c%d%r%t", 1, 0xf0000},
      {"%1 %2 %r", 2, 0x20003},
      {"trailing %", 0, 0},
      {"%1%", 1, 1},
      {"a{b", 0, 0x800000},
      {"%<", 0, 0},
      {">}", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EventText entry;
    set_template(entry, c.text);
    EXPECT_STREQ(entry.template_, c.text);
    EXPECT_EQ(entry.param_count, c.param_count);
    EXPECT_EQ(entry.template_flags, c.flags);
  }
}

TEST(Catalogue, SetTemplateReplacesAndRescans) {
  EventText entry;
  set_template(entry, "%3 by %t <%c>");
  // The flags and the count of 3 from the first text must not linger, so the scan has to start
  // from zero.
  set_template(entry, "%1");
  EXPECT_STREQ(entry.template_, "%1");
  EXPECT_EQ(entry.param_count, 1);
  EXPECT_EQ(entry.template_flags, 1u);
  set_template(entry, std::string(90, 'z').c_str());
  EXPECT_EQ(std::string(entry.template_), std::string(79, 'z'));
  EXPECT_EQ(entry.param_count, 0);
}

TEST(Catalogue, EnableAllCodes) {
  test::reset_global_state();
  std::uint32_t counts[country_count] = {};
  EventText low;
  set_template(low, "%2");
  low.sms_counts = counts;
  EventText top;
  EventText beyond;
  EventText own_zero;
  // Slot 0 gets an entry of its own to show that enabling replaces it by default_entry, which is
  // why own_zero.enabled stays 0.
  event_catalogue.slots[0] = &own_zero;
  event_catalogue.slots[1] = &low;
  event_catalogue.slots[40] = &top;
  event_catalogue.slots[41] = &beyond;
  base::run_settings.highest_code = 40;

  // False because low and top are not enabled yet. It turns true later although slots 2 to 39 are
  // empty, so empty slots do not count against it.
  EXPECT_FALSE(every_code_enabled());
  enable_all_codes();
  // Code 41 lies past the highest code a run reads.
  EXPECT_TRUE(every_code_enabled());
  EXPECT_EQ(low.enabled, 1);
  EXPECT_EQ(top.enabled, 1);
  EXPECT_EQ(beyond.enabled, 0);
  EXPECT_EQ(own_zero.enabled, 0);
  EXPECT_STREQ(low.template_, "%2");
  EXPECT_EQ(low.param_count, 2);
  EXPECT_EQ(low.sms_counts, counts);
  ASSERT_EQ(catalogue_entry(0), &default_entry);
  EXPECT_EQ(default_entry.enabled, 1);
  EXPECT_EQ(default_entry.emphasis, 0);
  EXPECT_STREQ(default_entry.name, "");
  EXPECT_STREQ(default_entry.template_, "");
  EXPECT_EQ(default_entry.template_flags, 0u);
  EXPECT_EQ(default_entry.sms_counts, nullptr);
  test::reset_global_state();
}

// 1999 is the last slot. Codes below and above the range have to give null rather than an index
// into the array.
TEST(Catalogue, LookupOutsideTheSlots) {
  test::reset_global_state();
  EventText entry;
  event_catalogue.slots[1999] = &entry;
  EXPECT_EQ(catalogue_entry(1999), &entry);
  EXPECT_EQ(catalogue_entry(2000), nullptr);
  EXPECT_EQ(catalogue_entry(-1), nullptr);
  test::reset_global_state();
}

}  // namespace audit::events
