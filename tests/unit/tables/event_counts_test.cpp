/*
 * Feeds hand-built parsed events to the summary, domain and number counters and checks what they
 * leave in the global key table. Each test builds a consumer, passes events through `feed`, then
 * reads either the counter entries, flattened by `counters`, or the count on a domain's own entry.
 * The table outlives a test, so it is reset around each one and again before each case of the
 * table-driven ones.
 */
#include "tables/event_counts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "log/day_reader.h"
#include "support/appliance_tree.h"
#include "tables/key_table.h"

namespace audit::tables {

namespace {

constexpr std::uint32_t sales = 0x4000005;
constexpr std::uint32_t support = 0x4000006;  // a domain, as object or peer
constexpr std::uint32_t alice = 0x2a;
constexpr std::uint32_t device = 0x8000010;

// Every counter entry of the key table as "words|text" -> count.
std::map<std::string, int> counters() {
  std::map<std::string, int> seen;
  for (const NameEntry* head : key_table.chains) {
    for (const NameEntry* e = head; e != nullptr; e = e->next) {
      // A counter's id is 0xFC000000 or'ed with the XOR of its key words, so its top six bits are
      // all set, which is 63. This passes over the plain entries that `feed` itself makes through
      // `key_entry`.
      if (id_kind(e->id) != 63) continue;
      std::string key;
      for (int i = 0; i < e->key_length / 4; ++i) {
        char word[16];
        std::snprintf(word, sizeof word, "%x ", key_word(e, i));
        key += word;
      }
      key += "|" + std::string(e->text(), static_cast<std::size_t>(e->total_length - e->key_length));
      // Adds rather than assigns, so two entries with equal words and text would show as their
      // sum.
      seen[key] += e->count;
    }
  }
  return seen;
}

// The cases fill this by position, so the member order has to stay as it is.
struct Event {
  std::int32_t code = 5;
  std::uint32_t domain = sales, user = alice, object = 0, peer = 0;
  std::string text;  // as on the line, newline included
};

class EventCounts : public ::testing::Test {
 protected:
  void SetUp() override { test::reset_global_state(); }
  void TearDown() override { test::reset_global_state(); }

  // Hands `e` to `consumer`, as the reader would after its checks.
  static void feed(const EventConsumer& consumer, const Event& e) {
    // `p.text` points into this copy, which lives only until `feed` returns.
    std::string text = e.text;
    ParsedEvent p;
    p.code = p.catalogue_code = e.code;
    p.time = 100;
    p.domain_id = e.domain;
    p.user_id = e.user;
    p.object_id = e.object;
    p.peer_id = e.peer;
    p.domain = key_entry(e.domain);
    p.object = key_entry(e.object);
    p.peer = key_entry(e.peer);
    p.user = key_entry(e.user);
    // The marks are read here, so `mark_domain` must run before `feed` to have an effect.
    p.object_marks = mark_of(p.object);
    p.peer_marks = mark_of(p.peer);
    p.text = text.data();
    p.text_length = text.size();
    // A failure here leaves only `feed`; the calling test still goes on to its own checks.
    ASSERT_TRUE(consumer.take(consumer.state, p, log::run_sink()));
    // Runs after every event because the tests read the table straight after `feed`; a consumer
    // may have no such callback.
    if (consumer.end_of_lines != nullptr) consumer.end_of_lines(consumer.state);
  }
  static void mark_domain(std::uint32_t id) {
    // A plain entry has one byte of data, which holds its marks; assigning replaces any mark
    // already there.
    key_entry(id)->data()[0] = static_cast<char>(domain_mark);
  }
};

}  // namespace

TEST_F(EventCounts, SummaryCountsFiveWordsAndPassesOverCodeZero) {
  const EventConsumer summary = summary_counter();
  feed(summary, {5, sales, alice, device, 0, "x\n"});
  feed(summary, {5, sales, alice, device, 0, "other text\n"});
  feed(summary, {0, sales, alice, device, 0, "Name\tInfo\n"});
  feed(summary, {7, sales, alice, 0, support, ""});
  // The words are domain, object, peer, user and code, in hex. The two code 5 events differ only
  // in text, so they share one counter that reaches 2.
  const std::map<std::string, int> expected = {
      {"4000005 8000010 0 2a 5 |", 2},
      {"4000005 0 4000006 2a 7 |", 1},
  };
  EXPECT_EQ(counters(), expected);
}

TEST_F(EventCounts, DomainCounterCountsTheDomainOrTheObjectThatIsOne) {
  struct Case {
    const char* name;
    bool select_support;  // domains selected, and support among them
    bool domains_selected;
    Event event;
    int sales_count, support_count;
  };
  const Case cases[] = {
      {"the line's domain", false, false, {5, sales, alice, device, 0, ""}, 1, 0},
      {"an object that is a domain counts instead", false, false, {5, sales, alice, support, 0, ""}, 0, 1},
      {"a peer that is a domain counts as well", false, false, {5, sales, alice, 0, support, ""}, 1, 1},
      {"an unselected object domain does not", false, true, {5, sales, alice, support, 0, ""}, 1, 0},
      {"a selected one does", true, true, {5, sales, alice, support, 0, ""}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before `mark_domain`, since the mark is kept in the table being reset.
    test::reset_global_state();
    if (c.select_support) mark_domain(support);
    CountSettings settings;
    settings.domains_selected = c.domains_selected;
    feed(domain_counter(settings), c.event);
    EXPECT_EQ(key_entry(sales)->count, c.sales_count);
    EXPECT_EQ(key_entry(support)->count, c.support_count);
  }
}

TEST_F(EventCounts, NumberCounterTakesTheFirstParameterAsANumber) {
  struct Case {
    const char* name;
    Event event;
    std::string home;
    std::map<std::string, int> expected;
  };
  // A number without + gets the home prefix: "tel: 12345" loses "tel: " and becomes "+4512345". In
  // the last case object and peer are both `support`, so one key reaches 2 and `sales` gets no
  // counter.
  const Case cases[] = {
      {"home prefix put before", {5, sales, alice, 0, 0, "12345\tHello\n"}, "+45",
       {{"4000005 2a |+4512345", 1}}},
      {"a number with + is kept", {5, sales, alice, 0, 0, "+4612345\n"}, "+45",
       {{"4000005 2a |+4612345", 1}}},
      {"leading text is dropped", {5, sales, alice, 0, 0, "tel: 12345\n"}, "+45",
       {{"4000005 2a |+4512345", 1}}},
      {"no home prefix", {5, sales, alice, 0, 0, "12345"}, "", {{"4000005 2a |12345", 1}}},
      {"an empty first field counts nothing", {5, sales, alice, 0, 0, "\tHello\n"}, "+45", {}},
      {"no text counts nothing", {5, sales, alice, 0, 0, "\n"}, "+45", {}},
      {"no digit counts nothing", {5, sales, alice, 0, 0, "none\n"}, "+45", {}},
      {"object domain in place of the domain, peer domain as well",
       {5, sales, alice, support, support, "+4512\n"}, "+45",
       {{"4000006 2a |+4512", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_global_state();
    CountSettings settings;
    settings.home_prefix = c.home;
    feed(number_counter(settings), c.event);
    // Comparing whole maps also fails on a counter that should not exist.
    EXPECT_EQ(counters(), c.expected);
  }
}

}  // namespace audit::tables
