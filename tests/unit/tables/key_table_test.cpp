/*
 * Checks how the key table makes, finds and orders its entries, and how a selection is tested
 * against their marks. key_entry serves plain ids with a mark byte, while count_key serves
 * compound keys of several words and a text; both put entries into the same chains of the global
 * key_table. chain_of exposes such a chain, so tests can check order and duplicates that a lookup
 * alone would not show. The fixture resets the table around each test, as sizes of chains are
 * compared exactly.
 */
#include "tables/key_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/appliance_tree.h"

namespace audit::tables {

class KeyTable : public ::testing::Test {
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

TEST_F(KeyTable, KeyEntryMakesAPlainEntryOnceAndFindsItAfterwards) {
  NameEntry* e = key_entry(0x123);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, 0x123u);
  EXPECT_EQ(mark_of(e), 0);
  // The single byte is the mark, kept in data()[0]; no key words come before it.
  EXPECT_EQ(e->total_length, 1);
  EXPECT_EQ(e->key_length, 0);
  EXPECT_EQ(key_entry(0x123), e);
  EXPECT_EQ(chain_of(0x123).size(), 1u);
}

TEST_F(KeyTable, KeyEntryFindsTheNewestEntryOfAnId) {
  // A domain selected twice leaves two entries; lookups see the newer one,
  // and an id selected as domain and object ends with both marks on it.
  const char mark[1] = {static_cast<char>(domain_mark)};
  NameEntry* older = add_key(0x4000005, mark, 1);
  NameEntry* newer = add_key(0x4000005, mark, 1);
  ASSERT_NE(older, newer);
  NameEntry* found = key_entry(0x4000005);
  EXPECT_EQ(found, newer);
  // The OR keeps the domain mark 1 already there, giving 3. The older entry stays at 1, which
  // shows that the lookup did not touch it.
  found->data()[0] |= static_cast<char>(object_mark);
  EXPECT_EQ(mark_of(key_entry(0x4000005)), 3);
  EXPECT_EQ(mark_of(older), 1);
  EXPECT_EQ(chain_of(0x4000005).size(), 2u);
}

TEST_F(KeyTable, CountKeySeparatesWordsTextsAndWidths) {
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
  // Both pairs XOR to 0x31, so both ids are 0xFC000031.
  EXPECT_EQ(first->id, 0xFC000000u | (0x10u ^ 0x21u));
  // Three entries share one id and one chain, so count_key has to compare words and text as well
  // as the id.
  EXPECT_EQ(chain_of(first->id).size(), 3u);

  // A five-word key whose words XOR to the same value is a key of its own.
  const std::uint32_t five[5] = {0x10, 0x21, 0, 0, 0};
  // The added zero words leave the XOR at 0x31, so the width of the key must tell it from the
  // two-word ones. A null text goes with length 0.
  NameEntry* wide = count_key(five, 5, nullptr, 0, 1);
  ASSERT_NE(wide, nullptr);
  EXPECT_NE(wide, first);
  EXPECT_EQ(wide->key_length, 20);
  EXPECT_EQ(wide->total_length, 20);
}

TEST_F(KeyTable, CountKeyCountsAndKeepsTheLatestTime) {
  const std::uint32_t words[2] = {0x4000002, 0x105};
  NameEntry* e = nullptr;
  // The last call carries an older time than the second, so the stamp must be the largest time
  // seen and not the latest one passed.
  for (const std::uint32_t time : {500u, 900u, 700u}) e = count_key(words, 2, "+4512", 5, time);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->count, 3);
  EXPECT_EQ(e->stamp, 900u);
  EXPECT_EQ(e->key_length, 8);
  EXPECT_EQ(e->text_length, 5);
  // Two words of four bytes and five characters of text: 8 + 5 = 13.
  EXPECT_EQ(e->total_length, 13);
  EXPECT_EQ(key_word(e, 0), 0x4000002u);
  EXPECT_EQ(key_word(e, 1), 0x105u);
  // Reading the text as a C string needs a NUL behind it, which the length of 5 does not include.
  EXPECT_EQ(std::string(e->text()), "+4512");
}

TEST_F(KeyTable, ChainsKeepNewestFirstOrderForManyKeysInOneChain) {
  // Words that all XOR into one chain: the printers rely on the chain order,
  // newest first, however the entries are found.
  std::vector<const NameEntry*> made;
  for (std::uint32_t i = 0; i < 2000; ++i) {
    // Shifting by 14 keeps the low bits at 7 for every i, and 1999 << 14 is still below the top
    // six bits, so the ids differ but the chain is the same.
    const std::uint32_t words[2] = {i << 14, 0x7};
    made.push_back(count_key(words, 2, "x", 1, i));
  }
  for (std::uint32_t i = 0; i < 2000; ++i) {
    const std::uint32_t words[2] = {i << 14, 0x7};
    // The second pass must find the entry of the first one and raise its count to 2, without
    // moving it to the front.
    EXPECT_EQ(count_key(words, 2, "x", 1, i), made[i]);
  }
  const std::vector<const NameEntry*> chain = chain_of(0x7);
  ASSERT_EQ(chain.size(), made.size());
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // chain[0] is made[1999], the last key added, and the order runs back from there.
    EXPECT_EQ(chain[i], made[made.size() - 1 - i]);
    EXPECT_EQ(chain[i]->count, 2);
  }
}

TEST_F(KeyTable, SelectionTestTakesBothHalves) {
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
  // A half that is not selected passes by itself. A selected half needs its own mark: a domain
  // mark does not satisfy the object half, and an object mark cannot stand in for a missing domain
  // role.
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
    // Null pointers sit among the entries on purpose in both arrays; the test must step over them
    // and go on to those behind.
    const NameEntry* const role[] = {c.domain_role, nullptr, plain};
    const NameEntry* const tested[] = {c.tested, plain, nullptr, plain};
    EXPECT_EQ(passes_selection(selection, role, 3, tested, 4), c.passes);
  }
}

}  // namespace audit::tables
