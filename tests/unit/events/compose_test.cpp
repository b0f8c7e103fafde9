/*
 * Checks how one event record and the catalogue template of its code become the texts and ids of a
 * ComposedEvent. The fixture's run() scans the template into an entry, puts that entry into the
 * slot of the code, fills an EventRecord and calls compose_event. The outcome depends on the
 * record's text, split at tabs, on its four entries and on the object mark in an entry's first
 * data byte, which can hide a name or drop an optional section. Names, slots and separator are
 * shared state that SetUp rebuilds for each test.
 */
#include "events/compose.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/run_settings.h"
#include "log/field_scan.h"
#include "support/appliance_tree.h"
#include "tables/key_table.h"
#include "tables/name_table.h"

namespace audit::events {

namespace {

constexpr std::uint32_t absent = 0xffffffff;  // no KeyTable entry at all
constexpr std::uint32_t alice = 0x2a;
constexpr std::uint32_t gateway = 0x105;
constexpr std::uint32_t sales = 0x4000005;
constexpr std::uint32_t peer_pc = 0x77;

// Which entries carry the object mark.
enum Marks : unsigned { none = 0, user_m = 1, domain_m = 2, object_m = 4, peer_m = 8 };

struct Ids {
  std::uint32_t user = alice;
  std::uint32_t domain = sales;
  std::uint32_t object = gateway;
  std::uint32_t peer = absent;
  unsigned marks = none;
};

// info_id is usually the peer's id, but a %d in a shown domain section puts the domain's id there.
// domain_id is the record's domain, or 0 once %d or a domain section has met a marked domain.
struct Expected {
  std::string info;
  std::uint32_t info_id;
  std::uint32_t domain_id;
};

class Compose : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset_global_state();
    // The parameters in the cases are separated by tabs, so the shared separator has to be a tab
    // before a text is scanned.
    log::FieldSeparator = '\t';
    add("alice", alice);
    add("gw-1", gateway);
    add("Sales", sales);
    add("peer-pc", peer_pc);
  }
  void TearDown() override { test::reset_global_state(); }

  static void add(const char* name, std::uint32_t id) {
    ASSERT_NE(tables::add_name(tables::name_table, id, name,
                               static_cast<int>(std::string(name).size()) + 1),
              nullptr);
  }

  // A fresh entry each time: a mark set for one case must not leak into the next.
  static tables::NameEntry* entry(std::uint32_t id, bool marked) {
    if (id == absent) return nullptr;
    // Length 1 covers the NUL of the empty string, so data()[0], where the mark is kept, exists
    // even for an id without a name.
    tables::NameEntry* e = tables::add_key(id, "", 1);
    if (marked) e->data()[0] |= static_cast<char>(tables::object_mark);
    return e;
  }

  // Composes `text` for code 12 with `template_text` in its entry.
  bool run(const char* template_text, const std::string& text, const Ids& ids,
           ComposedEvent& composed, int code = 12) {
    set_template(catalogue_entry_, template_text);
    // Only the first character is set; the "N" that the tests expect relies on the rest of the
    // name being zero.
    catalogue_entry_.name[0] = 'N';
    event_catalogue.slots[static_cast<std::size_t>(code)] = &catalogue_entry_;
    // The text is copied because composition cuts it in place. Copy, record and entry are members,
    // so whatever the result points at is still there when the test reads it after run() has
    // returned.
    buffer_ = text;
    record_ = log::EventRecord{};
    record_.code = code;
    record_.user = entry(ids.user, (ids.marks & user_m) != 0);
    record_.domain = entry(ids.domain, (ids.marks & domain_m) != 0);
    record_.object = entry(ids.object, (ids.marks & object_m) != 0);
    record_.peer = entry(ids.peer, (ids.marks & peer_m) != 0);
    record_.text = buffer_.data();
    return compose_event(record_, composed);
  }

  EventText catalogue_entry_;
  std::string buffer_;
  log::EventRecord record_;
};

struct TemplateCase {
  const char* name;
  const char* template_text;
  std::string text;
  Ids ids;
  Expected expected;
};

}  // namespace

// A template without flags is taken as it is: "100%% done >x} y" keeps both percent signs, while
// "100%% of %1" is expanded to "100% of x".
TEST_F(Compose, TemplateExpansion) {
  const Ids plain;
  Ids with_peer;
  with_peer.peer = peer_pc;
  // Id 0 means no peer, even though the entry pointer is not null.
  Ids peer_zero;
  peer_zero.peer = 0;
  Ids peer_marked = with_peer;
  peer_marked.marks = peer_m;
  // A marked object drops "<, from %c>" just as a marked peer does, although the peer itself is
  // known.
  Ids object_marked = with_peer;
  object_marked.marks = object_m;
  Ids object_zero_marked = with_peer;
  // The mark counts only together with a non-zero id: with object 0 the peer section stays.
  object_zero_marked.object = 0;
  object_zero_marked.marks = object_m;
  Ids domain_marked = with_peer;
  domain_marked.marks = domain_m;
  Ids domain_marked_no_peer = plain;
  domain_marked_no_peer.marks = domain_m;
  Ids no_domain = with_peer;
  no_domain.domain = absent;

  // A "<" section needs a usable peer, but with %r inside it depends on the role parameter
  // instead: "<, as %r>" is shown for "3" without a peer and dropped for an empty text with one. A
  // dropped section is skipped up to its own closing bracket and evaluates nothing, so "{<x}y>"
  // with a marked domain gives "y". In "%d{ %d}" the first %d sets domain_id to 0, so the section
  // is then shown and its %d stores 0 as info_id. Role 4294967299 is 2^32 + 3 and must not wrap to
  // role 3.
  const TemplateCase cases[] = {
      {"parameter", "%1 logged in", "alice", plain, {"alice logged in", 0, sales}},
      {"parameter of empty text", "%1 logged in", "", plain, {" logged in", 0, sales}},
      {"empty field counts", "%1/%2/%3", "a\t\tc", plain, {"a//c", 0, sales}},
      {"missing parameter", "%2", "a", plain, {"", 0, sales}},
      {"extra fields unused", "%1", "a\tb", plain, {"a", 0, sales}},
      {"all parameters", "%*", "a\tb", plain, {"a\nb", 0, sales}},
      {"all of none", "<%*>", "", with_peer, {"", peer_pc, sales}},
      {"percent escape", "100%% of %1", "x", plain, {"100% of x", 0, sales}},
      {"brackets vanish", "a>b}c %1", "x", plain, {"abc x", 0, sales}},
      {"unknown letter", "a%xb%0c%1", "v", plain, {"abcv", 0, sales}},
      {"trailing percent", "%1%", "v", plain, {"v", 0, sales}},
      {"role 3", "Role set to %r", "3", plain, {"Role set to Basic Administrator", 0, sales}},
      {"role 0", "%r", "0", plain, {"Disabled", 0, sales}},
      {"role 5", "%r", "5", plain, {"Vornex User", 0, sales}},
      {"role 7", "%r", "7", plain, {"Distributor Admin", 0, sales}},
      {"role 8", "Role set to %r", "8", plain, {"Role set to ", 0, sales}},
      {"role -1", "Role set to %r", "-1", plain, {"Role set to ", 0, sales}},
      {"role huge", "%r", "4294967299", plain, {"", 0, sales}},
      {"role without parameter", "Role %r", "", plain, {"Role ", 0, sales}},
      {"time", "Expires %t", "0", plain, {"Expires 1970-01-01 01:00:00", 0, sales}},
      {"time without parameter", "Expires %t", "", plain, {"Expires ", 0, sales}},
      {"peer shown", "Login<, from %c>", "", with_peer, {"Login, from peer-pc", peer_pc, sales}},
      {"no peer entry", "Login<, from %c>", "", plain, {"Login", 0, sales}},
      {"peer id 0 is no peer", "Login<, from %c>", "", peer_zero, {"Login", 0, sales}},
      {"marked peer", "Login<, from %c>", "", peer_marked, {"Login", 0, sales}},
      {"marked object", "Login<, from %c>", "", object_marked, {"Login", 0, sales}},
      {"object 0 is not selected", "Login<, from %c>", "", object_zero_marked,
       {"Login, from peer-pc", peer_pc, sales}},
      {"peer name", "%c", "", with_peer, {"peer-pc", peer_pc, sales}},
      {"peer id 0 name", "x%c", "", peer_zero, {"x", 0, sales}},
      {"marked peer name", "x%c", "", peer_marked, {"x", 0, sales}},
      {"domain section", "Changed{ in %d}", "", with_peer, {"Changed in Sales", sales, sales}},
      {"marked domain section", "Changed{ in %d}", "", domain_marked, {"Changed", peer_pc, 0}},
      {"domain section without %d", "a{b}c", "", with_peer, {"abc", peer_pc, sales}},
      {"marked domain", "in %d", "", domain_marked, {"in ", peer_pc, 0}},
      {"no domain entry", "in %d", "", no_domain, {"in ", peer_pc, 0}},
      {"domain cleared before section", "%d{ %d}", "", domain_marked, {" ", 0, 0}},
      {"role section shown without peer", "Set<, as %r>", "3", plain,
       {"Set, as Basic Administrator", 0, sales}},
      {"role section omitted without parameter", "Set<, as %r>!", "", with_peer,
       {"Set!", peer_pc, sales}},
      {"role section, marked peer", "Set<, as %r>", "3", peer_marked,
       {"Set, as Basic Administrator", 0, sales}},
      {"omitted section evaluates nothing", "<%d>", "", domain_marked_no_peer, {"", 0, sales}},
      {"omitted domain section skips a peer bracket", "{<x}y>", "", domain_marked,
       {"y", peer_pc, 0}},
      {"omitted peer section skips a domain bracket", "<a{b>c}d", "", domain_marked_no_peer,
       {"cd", 0, sales}},
      {"unclosed omitted section", "a<b%1", "v", plain, {"a", 0, sales}},
      {"last parameter keeps the line feed", "%1-%2-%3", "a\tb\n", plain,
       {"a-b\n-\n", 0, sales}},
      {"flag-free template", "100%% done >x} y", "a", plain, {"100%% done >x} y", 0, sales}},
      {"no template flags", "Saved", "a", with_peer, {"Saved", peer_pc, sales}},
      {"empty template takes the text", "", "a\tb", with_peer, {"a\tb", peer_pc, sales}},
  };
  // Shifts %t by one hour, so the text "0" gives 01:00:00 on 1970-01-01 and not midnight.
  base::run_settings.time_offset = 3600;
  for (const TemplateCase& c : cases) {
    SCOPED_TRACE(c.name);
    ComposedEvent composed;
    ASSERT_TRUE(run(c.template_text, c.text, c.ids, composed));
    EXPECT_EQ(composed.info_text, c.expected.info);
    EXPECT_EQ(composed.info_id, c.expected.info_id);
    EXPECT_EQ(composed.domain_id, c.expected.domain_id);
    EXPECT_STREQ(composed.event_name, "N");
    EXPECT_EQ(composed.object_id, c.ids.object == absent ? 0 : c.ids.object);
    // The result refers to the catalogue's own entry, not to a copy.
    EXPECT_EQ(composed.entry, &catalogue_entry_);
  }
}

TEST_F(Compose, MessageIsCutAt256) {
  struct Case {
    const char* name;
    const char* template_text;
    std::string text;
    std::string info;
  };
  const std::string a255(255, 'a');
  const std::string a256(256, 'a');
  // The limit counts the whole message: 200 characters of the first value leave 56 for the second,
  // and 255 plus the line feed of "%*" fill it, so "b" is lost. A time has 19 characters and is
  // written whole or not at all. After 236 it ends at 255; after 237 it would end at 256 and is
  // left out, yet the "!" behind it still goes in.
  const Case cases[] = {
      {"cut inside a value", "%1%2", std::string(200, 'a') + "\t" + std::string(100, 'b'),
       std::string(200, 'a') + std::string(56, 'b')},
      {"nothing after a full message", "%1xyz", a256 + "0", a256},
      {"no line feed without room", "%*", a256 + "\tb", a256},
      {"line feed but no second value", "%*", a255 + "\tb", a255 + "\n"},
      {"time fits after 236", "%2%t", "0\t" + std::string(236, 'x'),
       std::string(236, 'x') + "1970-01-01 00:00:00"},
      {"time left out after 237", "%2%t!", "0\t" + std::string(237, 'x'),
       std::string(237, 'x') + "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComposedEvent composed;
    ASSERT_TRUE(run(c.template_text, c.text, Ids{}, composed));
    EXPECT_EQ(composed.info_text, c.info);
  }
}

// The limit of 256 belongs to expanding a template. Text taken over as it stands, under an empty
// template or as the information of a code 0 event, passes with all 600 characters.
TEST_F(Compose, TextTakenWholeIsNotCut) {
  const std::string long_text(600, 'q');
  ComposedEvent composed;
  ASSERT_TRUE(run("", long_text, Ids{}, composed));
  EXPECT_EQ(composed.info_text, long_text);
  ComposedEvent own;
  ASSERT_TRUE(run("", "Backup\t" + long_text, Ids{}, own, 0));
  EXPECT_EQ(own.info_text, long_text);
}

// Users 1 and 10 bring their name in the first field of the text. Taking that field moves the
// parameters up, so with "bob\t5" the template's %1 is "5". For user 10 the field is taken only if
// it starts with the byte 0x01; otherwise "carol" stays and becomes %1.
TEST_F(Compose, UserText) {
  struct Case {
    const char* name;
    std::uint32_t user;
    bool marked;
    std::string text;
    const char* user_text;
    const char* suffix;
    const char* info;  // "%1" of what is left
  };
  // The suffix is null when there is nothing to add. For user 1 with an empty field, "(local)"
  // becomes the text itself, without the leading blank. A mark puts the bullet in place of a table
  // name, but not of a name that came with the text, and user 0 gets no bullet.
  const Case cases[] = {
      {"local user", 1, false, "bob\t5", "bob", " (local)", "5"},
      {"local user, marked", 1, true, "bob\t5", "bob", " (local)", "5"},
      {"local user, empty field", 1, false, "\t5", "(local)", nullptr, "5"},
      {"local user, marked, empty field", 1, true, "\t5", "", "&bull;", "5"},
      {"local user, no text", 1, false, "", "(local)", nullptr, ""},
      {"embedded user", 10, false, "\x01" "carol\tx", "carol", nullptr, "x"},
      {"embedded user, marked", 10, true, "\x01" "carol\tx", "carol", nullptr, "x"},
      {"embedded user without 0x01", 10, false, "carol\tx", "", nullptr, "carol"},
      {"embedded user without 0x01, marked", 10, true, "carol\tx", "", "&bull;", "carol"},
      {"user 0", 0, false, "p", "", nullptr, "p"},
      {"user 0, marked", 0, true, "p", "", nullptr, "p"},
      {"named user", alice, false, "p", "alice", nullptr, "p"},
      {"named user, marked", alice, true, "p", "", "&bull;", "p"},
      {"user without a name", 0x99, false, "p", "", nullptr, "p"},
      {"no user entry", absent, false, "p", "", nullptr, "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ids ids;
    ids.user = c.user;
    ids.marks = c.marked ? user_m : none;
    ComposedEvent composed;
    ASSERT_TRUE(run("%1", c.text, ids, composed));
    EXPECT_STREQ(composed.user_text, c.user_text);
    EXPECT_STREQ(composed.user_suffix, c.suffix);
    EXPECT_EQ(composed.user_id, c.user == absent ? 0 : c.user);
    EXPECT_STREQ(composed.info_text, c.info);
  }
}

// The first field left after the user's becomes the event name, the second the information. Empty
// information needs a further tab behind it: "Backup\t\tX" is kept, while "Backup\t" is dropped,
// as is an event without a name.
TEST_F(Compose, CodeZeroBringsItsOwnTexts) {
  struct Case {
    const char* name;
    std::uint32_t user;
    std::string text;
    bool kept;
    const char* event_name;
    const char* info;
  };
  const Case cases[] = {
      {"name and information", alice, "Backup\tDone", true, "Backup", "Done"},
      {"empty information", alice, "Backup\t\tX", true, "Backup", ""},
      {"only the first two fields", alice, "Backup\tDone\tmore", true, "Backup", "Done"},
      {"after the local user field", 1, "bob\tBackup\tDone", true, "Backup", "Done"},
      {"name alone", alice, "Backup", false, "", ""},
      {"name and a tab", alice, "Backup\t", false, "", ""},
      {"empty name", alice, "\tDone", false, "", ""},
      {"no text", alice, "", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ids ids;
    ids.user = c.user;
    ComposedEvent composed;
    // The entry's own template must not be used.
    ASSERT_EQ(run("tmpl %1", c.text, ids, composed, 0), c.kept);
    // The texts are compared only for a kept event; after a false return the test does not rely on
    // them.
    if (!c.kept) continue;
    EXPECT_STREQ(composed.event_name, c.event_name);
    EXPECT_STREQ(composed.info_text, c.info);
  }
}

// Slot 13 is empty and 5000 lies beyond the slots; compose_event answers both with false.
TEST_F(Compose, CodeWithoutEntryIsDropped) {
  log::EventRecord record;
  record.code = 13;
  std::string text = "a";
  record.text = text.data();
  ComposedEvent composed;
  EXPECT_FALSE(compose_event(record, composed));
  record.code = 5000;
  EXPECT_FALSE(compose_event(record, composed));
}

// The first run fills the suffix and the peer's id, the second has neither. Null and 0 afterwards
// show that a caller may reuse one object without clearing it.
TEST_F(Compose, ReusedResultStartsAfresh) {
  Ids first;
  first.user = 1;
  first.peer = peer_pc;
  ComposedEvent composed;
  ASSERT_TRUE(run("Login<, from %c>", "bob", first, composed));
  EXPECT_STREQ(composed.user_suffix, " (local)");
  ASSERT_TRUE(run("plain", "", Ids{}, composed));
  EXPECT_EQ(composed.user_suffix, nullptr);
  EXPECT_STREQ(composed.user_text, "alice");
  EXPECT_EQ(composed.info_id, 0u);
  EXPECT_STREQ(composed.info_text, "plain");
}

}  // namespace audit::events
