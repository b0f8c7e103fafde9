#include "tables/key_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "base/ordered_pipeline.h"
#include "support/appliance_tree.h"

namespace audit::tables {

class KeyTableTest : public ::testing::Test {
 protected:
  void SetUp() override { test::reset_global_state(); }
  void TearDown() override { test::reset_global_state(); }

  // Returns the whole chain an id falls into, newest entry first. Other ids with the same low bits
  // come along, so a size check holds only while the test has made no such neighbours.
  static std::vector<const NameEntry*> chain_of(std::uint32_t id) {
    std::vector<const NameEntry*> chain;
    for (const NameEntry* e = key_table.chains[id & chain_mask]; e != nullptr; e = e->next)
      chain.push_back(e);
    return chain;
  }
};

TEST_F(KeyTableTest, KeyEntryMakesAPlainEntryOnceAndFindsItAfterwards) {
  NameEntry* e = key_entry(0x123);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, 0x123u);
  EXPECT_EQ(mark_of(e), 0);
  EXPECT_EQ(e->total_length, 1);
  EXPECT_EQ(e->key_length, 0);
  EXPECT_EQ(key_entry(0x123), e);
  EXPECT_EQ(chain_of(0x123).size(), 1u);
}

TEST_F(KeyTableTest, KeyEntryFindsTheNewestEntryOfAnId) {
  // A domain selected twice leaves two entries; lookups see the newer one,
  // and an id selected as domain and object ends with both marks on it.
  const char mark[1] = {static_cast<char>(domain_mark)};
  NameEntry* older = add_key(0x4000005, mark, 1);
  NameEntry* newer = add_key(0x4000005, mark, 1);
  ASSERT_NE(older, newer);
  NameEntry* found = key_entry(0x4000005);
  EXPECT_EQ(found, newer);
  found->data()[0] |= static_cast<char>(object_mark);
  EXPECT_EQ(mark_of(key_entry(0x4000005)), 3);
  EXPECT_EQ(mark_of(older), 1);
  EXPECT_EQ(chain_of(0x4000005).size(), 2u);
}

TEST_F(KeyTableTest, CountKeySeparatesWordsTextsAndWidths) {
  const std::uint32_t ab[2] = {0x10, 0x21};
  const std::uint32_t same_xor[2] = {0x11, 0x20};  // 0x10^0x21 == 0x11^0x20
  NameEntry* first = count_key(ab, 2, "+4511", 5, 100);
  NameEntry* other_words = count_key(same_xor, 2, "+4511", 5, 100);
  NameEntry* other_text = count_key(ab, 2, "+4622", 5, 100);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(other_words, nullptr);
  ASSERT_NE(other_text, nullptr);
  EXPECT_NE(first, other_words);
  EXPECT_NE(first, other_text);
  EXPECT_EQ(first->id, other_words->id);
  EXPECT_EQ(first->id, 0xFC000000u | (0x10u ^ 0x21u));
  EXPECT_EQ(chain_of(first->id).size(), 3u);

  // A five-word key whose words XOR to the same value is a key of its own.
  const std::uint32_t five[5] = {0x10, 0x21, 0, 0, 0};
  NameEntry* wide = count_key(five, 5, nullptr, 0, 1);
  ASSERT_NE(wide, nullptr);
  EXPECT_NE(wide, first);
  EXPECT_EQ(wide->key_length, 20);
  EXPECT_EQ(wide->total_length, 20);
}

TEST_F(KeyTableTest, CountKeyCountsAndKeepsTheLatestTime) {
  const std::uint32_t words[2] = {0x4000002, 0x105};
  NameEntry* e = nullptr;
  for (const std::uint32_t time : {500u, 900u, 700u}) e = count_key(words, 2, "+4512", 5, time);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->count, 3);
  EXPECT_EQ(e->stamp, 900u);
  EXPECT_EQ(e->key_length, 8);
  EXPECT_EQ(e->text_length, 5);
  EXPECT_EQ(e->total_length, 13);
  EXPECT_EQ(key_word(e, 0), 0x4000002u);
  EXPECT_EQ(key_word(e, 1), 0x105u);
  EXPECT_EQ(std::string(e->text()), "+4512");
}

TEST_F(KeyTableTest, ChainsKeepNewestFirstOrderForManyKeysInOneChain) {
  // Words that all XOR into one chain: the printers rely on the chain order,
  // newest first, however the entries are found.
  std::vector<const NameEntry*> made;
  for (std::uint32_t i = 0; i < 2000; ++i) {
    const std::uint32_t words[2] = {i << 14, 0x7};
    made.push_back(count_key(words, 2, "x", 1, i));
  }
  for (std::uint32_t i = 0; i < 2000; ++i) {
    const std::uint32_t words[2] = {i << 14, 0x7};
    EXPECT_EQ(count_key(words, 2, "x", 1, i), made[i]);
  }
  const std::vector<const NameEntry*> chain = chain_of(0x7);
  ASSERT_EQ(chain.size(), made.size());
  for (std::size_t i = 0; i < chain.size(); ++i) {
    EXPECT_EQ(chain[i], made[made.size() - 1 - i]);
    EXPECT_EQ(chain[i]->count, 2);
  }
}

// An index that cannot grow, from the first entry on or part way, leaves the
// chains to answer: every lookup, count and merge then finds the entry the
// indexes found, and the chains end the same, in order, count for count.
TEST_F(KeyTableTest, ChainsAnswerAsTheIndexesWhenAnIndexCannotGrow) {
  // What a run of the table gives: each answer as its place in the final
  // walk, then every entry of the walk.
  const auto run = [](long puts) {
    clear_key_table();
    key_table.index_puts_left = puts;
    std::vector<const NameEntry*> answers;
    const char mark[1] = {static_cast<char>(domain_mark)};
    for (std::uint32_t i = 0; i < 3000; ++i) {
      // Plain ids, some selected twice, many sharing chain 0x2a.
      if (i % 500 == 0) answers.push_back(add_key(0x4000000 + i, mark, 1));
      answers.push_back(key_entry(i % 3 == 0 ? 0x2a + (i << 14) : 0x100 + i % 700));
      // Keys of one chain and of many, counted, queued and merged.
      const std::uint32_t one_chain[2] = {(i % 1200) << 14, 0x7};
      const std::uint32_t spread[5] = {0x4000002, i % 401, 0, 0x20 + i % 3, 5};
      answers.push_back(count_key(one_chain, 2, "+45", 3, i));
      queue_count_key(spread, 5, nullptr, 0, 7 * i % 1000);
      if (i % 3 == 0) {
        char laid_out[8 + 4];
        std::memcpy(laid_out, one_chain, 8);
        std::memcpy(laid_out + 8, "+46x", 4);
        answers.push_back(merge_laid_out_count(laid_out, 2, 12, counter_key_hash(laid_out, 12, 2),
                                               1 + static_cast<std::int32_t>(i % 4), i));
      }
      answers.push_back(key_entry(0x4000000 + i - i % 500));
    }
    struct Seen {
      std::uint32_t id, stamp;
      std::int32_t count;
      std::string key;
      bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> walk;
    std::vector<const NameEntry*> order;
    for (const NameEntry* head : key_table.chains) {
      for (const NameEntry* e = head; e != nullptr; e = e->next) {
        walk.push_back({e->id, e->stamp, e->count, std::string(e->data(), e->total_length)});
        order.push_back(e);
      }
    }
    std::vector<long> places;
    for (const NameEntry* a : answers) {
      long place = -1;
      for (std::size_t k = 0; k < order.size() && place < 0; ++k)
        if (order[k] == a) place = static_cast<long>(k);
      places.push_back(place);
    }
    const long left = key_table.index_puts_left;
    return std::make_tuple(walk, places, left);
  };
  const auto indexed = run(-1);
  ASSERT_GT(std::get<0>(indexed).size(), 2000u);
  for (const long puts : {0L, 1L, 40L, 2500L}) {
    SCOPED_TRACE(puts);
    const auto chained = run(puts);
    EXPECT_TRUE(std::get<0>(chained) == std::get<0>(indexed));
    EXPECT_TRUE(std::get<1>(chained) == std::get<1>(indexed));
    EXPECT_EQ(std::get<2>(chained), 0);  // a put was refused: the chains answered the rest
  }
}

TEST_F(KeyTableTest, SelectionTestTakesBothHalves) {
  NameEntry* domain = key_entry(0x4000002);
  NameEntry* object = key_entry(0x105);
  NameEntry* plain = key_entry(0x106);
  domain->data()[0] = static_cast<char>(domain_mark);
  object->data()[0] = static_cast<char>(object_mark);
  struct Case {
    std::int32_t domains, objects;
    const NameEntry* domain_role;
    const NameEntry* tested;
    bool passes;
  };
  const Case cases[] = {
      {0, 0, plain, plain, true},     {1, 0, domain, plain, true},
      {1, 0, plain, plain, false},    {0, 1, plain, object, true},
      {0, 1, domain, plain, false},   {1, 1, domain, object, true},
      {1, 1, domain, plain, false},   {1, 1, nullptr, object, false},
      {0, 1, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.domains << "/" << c.objects << " " << c.passes);
    const Selection selection{c.domains != 0, c.objects != 0};
    const NameEntry* const role[] = {c.domain_role, nullptr, plain};
    const NameEntry* const tested[] = {c.tested, plain, nullptr, plain};
    EXPECT_EQ(passes_selection(selection, role, 3, tested, 4), c.passes);
  }
}

// An id of the counters' kind looked up as a plain id finds the newest
// entry of its chain with that id, a counter's too, as the chain walk does;
// with none it gets a plain entry of its own.
TEST_F(KeyTableTest, AnIdOfTheCountersKindFindsItsNewestCounter) {
  const std::uint32_t ab[2] = {0x10, 0x21};
  const std::uint32_t same_xor[2] = {0x11, 0x20};
  const std::uint32_t id = 0xFC000000u | (0x10u ^ 0x21u);
  NameEntry* older = count_key(ab, 2, "+4511", 5, 100);
  ASSERT_NE(older, nullptr);
  EXPECT_EQ(key_entry(id), older);
  NameEntry* newer = count_key(same_xor, 2, "+4511", 5, 100);
  ASSERT_NE(newer, nullptr);
  EXPECT_EQ(key_entry(id), newer);
  EXPECT_EQ(key_table.find(id), newer);
  EXPECT_EQ(key_table.entries(), 2u);

  NameEntry* plain = key_entry(0xFC000777);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->key_length, 0);
  EXPECT_EQ(key_entry(0xFC000777), plain);
  EXPECT_EQ(key_table.entries(), 3u);
}

namespace {

// One call into the table: a plain entry (add when `add`, else key_entry),
// or a key merged `count` times at `time`.
struct TableCall {
  bool add = false;
  std::uint32_t id = 0;
  std::vector<char> key;  // words then text; empty for an entry
  int words = 0;
  std::int32_t count = 0;
  std::uint32_t time = 0;
  [[nodiscard]] std::size_t partition() const {
    if (key.empty()) return partition_of_id(id);
    std::uint32_t w[5];
    std::memcpy(w, key.data(), 4 * static_cast<std::size_t>(words));
    return partition_of_key(w, words);
  }
};

// Calls of the kinds a merge makes: ids over every chain, some repeated and
// some added twice (domain marks), keys of two and five words over every
// chain and in a few crowded ones, texts that tell equal words apart.
std::vector<TableCall> merge_calls() {
  std::vector<TableCall> calls;
  for (std::uint32_t i = 0; i < 40000; ++i) {
    TableCall id_call;
    id_call.id = i % 4 == 0 ? 0x4000000 + (i * 2654435761u) % 0x20000 : 0x100 + i % 5000;
    id_call.add = i % 997 == 0;
    calls.push_back(id_call);
    TableCall key_call;
    key_call.words = i % 3 == 0 ? 5 : 2;
    const std::uint32_t w[5] = {0x4000001 + i % 7, i % 5 == 0 ? 0x2a : (i * 40503u) % 70000,
                                i % 11, 0x100 + i % 300, 5};
    key_call.key.resize(4 * static_cast<std::size_t>(key_call.words));
    std::memcpy(key_call.key.data(), w, key_call.key.size());
    if (key_call.words == 2) {
      const std::string number = "+45" + std::to_string(i % 9000);
      key_call.key.insert(key_call.key.end(), number.begin(), number.end());
    }
    key_call.count = 1 + static_cast<std::int32_t>(i % 4);
    key_call.time = (i * 7919u) % 100000;
    calls.push_back(key_call);
  }
  return calls;
}

NameEntry* make_call(const TableCall& c) {
  if (c.key.empty()) {
    const char mark[1] = {static_cast<char>(domain_mark)};
    return c.add ? add_key(c.id, mark, 1) : key_entry(c.id);
  }
  const int total = static_cast<int>(c.key.size());
  return merge_laid_out_count(c.key.data(), c.words, total,
                              counter_key_hash(c.key.data(), total, c.words), c.count, c.time);
}

// The calls of each partition, on the team's threads, a partition's in order.
class PartitionCalls final : public base::TeamWork {
 public:
  explicit PartitionCalls(const std::vector<TableCall>& calls) : calls_(calls) {}
  void work(std::size_t partition) override {
    for (const TableCall& c : calls_) {
      if (c.partition() == partition && make_call(c) == nullptr) failed.fetch_add(1);
    }
  }
  std::atomic<int> failed{0};

 private:
  const std::vector<TableCall>& calls_;
};

struct Seen {
  std::uint32_t id, stamp;
  std::int32_t count;
  std::string data;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> table_walk() {
  std::vector<Seen> walk;
  for (const NameEntry* head : key_table.chains) {
    for (const NameEntry* e = head; e != nullptr; e = e->next)
      walk.push_back({e->id, e->stamp, e->count, std::string(e->data(), e->total_length)});
  }
  return walk;
}

}  // namespace

// The partitions filled apart on threads, each partition's calls in their
// order, leave the chains one thread leaves with all the calls in order:
// a chain is one partition's. So they do with the indexes given up part way
// (the knob counts the puts of every thread), and the table reads as before
// once the partitions are done.
TEST_F(KeyTableTest, PartitionsFilledOnThreadsLeaveTheChainsOfOneThread) {
  const std::vector<TableCall> calls = merge_calls();
  std::vector<int> per_partition(partition_count);
  for (const TableCall& c : calls) ++per_partition[c.partition()];
  for (std::size_t p = 0; p < partition_count; ++p) ASSERT_GT(per_partition[p], 100) << p;

  const auto serial = [&](long puts) {
    clear_key_table();
    key_table.index_puts_left = puts;
    for (const TableCall& c : calls) EXPECT_NE(make_call(c), nullptr);
    return std::make_pair(table_walk(), key_table.index_puts_left);
  };
  const auto partitioned = [&](long puts, int helpers) {
    clear_key_table();
    key_table.index_puts_left = puts;
    base::WorkTeam team;
    (void)team.start(helpers);
    PartitionCalls work(calls);
    key_table.begin_partitions();
    team.run(work, partition_count);
    key_table.end_partitions();
    team.stop();
    EXPECT_EQ(work.failed.load(), 0);
    return std::make_pair(table_walk(), key_table.index_puts_left);
  };
  const auto one_thread = serial(-1);
  ASSERT_GT(one_thread.first.size(), 30000u);
  for (const long puts : {-1L, 0L, 700L, 30000L}) {
    const auto expected = puts < 0 ? one_thread : serial(puts);
    EXPECT_TRUE(expected.first == one_thread.first);
    for (const int helpers : {0, 3, 15}) {
      SCOPED_TRACE(testing::Message() << puts << " puts, " << helpers << " helpers");
      const auto got = partitioned(puts, helpers);
      EXPECT_TRUE(got.first == one_thread.first);
      EXPECT_EQ(got.second, puts < 0 ? -1 : 0);
      // Lookups and counts after the merge find the merged entries.
      const TableCall& last_key = calls[calls.size() - 1];
      NameEntry* again = make_call(last_key);
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(again->key_length, 4 * last_key.words);
      EXPECT_EQ(key_table.entries(), one_thread.first.size());
      const NameEntry* known = key_table.find(0x101);
      ASSERT_NE(known, nullptr);
      EXPECT_EQ(key_entry(0x101), known);
    }
  }
}

}  // namespace audit::tables
