/*
 * Checks the name table: the names a reset enters, lookup by id, and how a stored name replaces an
 * earlier one. add_name puts a new entry in front of its bucket, and store_name either reuses the
 * entry it is handed or adds another. find_name and name_of then see the newest entry of an id.
 * All tests share the global name_table, so the fixture resets it before and after each.
 */
#include "tables/name_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace audit::tables {

class NameTable : public ::testing::Test {
 protected:
  void SetUp() override { reset_names(); }
  void TearDown() override { reset_names(); }
};

TEST_F(NameTable, ResetEntersThePredefinedNames) {
  struct Case {
    std::uint32_t id;
    const char* name;
    bool has_entry;
  };
  // name_of gives an empty string both for id 3, which has no entry, and for ids 0 and 10, which
  // have one with empty text; has_entry tells them apart.
  const Case cases[] = {{0, "", true},          {1, "(local)", true},  {2, "(License)", true},
                        {3, "", false},         {8, "(admin)", true},  {9, "(qzadmin)", true},
                        {10, "", true},         {11, "(SMS)", true},   {12, "(USB)", true},
                        {13, "(ALERT)", true},  {20, "(Alert)", true}, {21, "(Report)", true},
                        {22, "(Relay)", true},  {root_domain_id, "ROOT", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_STREQ(name_of(c.id), c.name);
    const NameEntry* e = find_name(c.id);
    ASSERT_EQ(e != nullptr, c.has_entry);
    if (e == nullptr) continue;
    EXPECT_EQ(e->stamp, 0u);
    // The length includes the ending NUL: "(local)" has 7 characters and a length of 8.
    EXPECT_EQ(e->text_length, static_cast<std::int16_t>(std::strlen(c.name) + 1));
  }
}

TEST_F(NameTable, IdsSharingABucketStayApart) {
  // 1 and 0x4000001 share the bucket of their low 14 bits.
  EXPECT_STREQ(name_of(1), "(local)");
  EXPECT_STREQ(name_of(root_domain_id), "ROOT");
  // 0x8001 is 2 * 0x4000 + 1, so its low 14 bits are 1 as well.
  ASSERT_NE(add_name(name_table, 0x8001, "far", 4), nullptr);
  EXPECT_STREQ(name_of(1), "(local)");
  EXPECT_STREQ(name_of(0x8001), "far");
}

TEST_F(NameTable, NewerEntryHidesTheOlderOne) {
  NameEntry* first = add_name(name_table, 0x30, "first", 6);
  NameEntry* second = add_name(name_table, 0x30, "second", 7);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(find_name(0x30), second);
  EXPECT_EQ(second->next, first);  // kept behind it until the next reset
  EXPECT_STREQ(name_of(0x30), "second");
}

TEST_F(NameTable, StoreOverwritesInPlaceOnlyWhenTheTextFits) {
  store_name(nullptr, 0x40, "Alice", 6, 5);
  NameEntry* alice = find_name(0x40);
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->stamp, 5u);

  // "Bob" with its NUL needs 4 bytes and the entry has 6, so the text is replaced in place.
  // text_length stays at the room of 6 while total_length drops to the 4 in use.
  store_name(alice, 0x40, "Bob", 4, 7);
  EXPECT_EQ(find_name(0x40), alice);
  EXPECT_EQ(alice->text_length, 6);
  EXPECT_EQ(alice->total_length, 4);
  EXPECT_EQ(alice->stamp, 7u);
  EXPECT_STREQ(name_of(0x40), "Bob");

  // Ten bytes do not fit into six, so a new entry goes in front and the old one stays behind it.
  store_name(alice, 0x40, "Alexander", 10, 8);
  NameEntry* alexander = find_name(0x40);
  EXPECT_NE(alexander, alice);
  EXPECT_EQ(alexander->next, alice);
  EXPECT_EQ(alexander->stamp, 8u);
  EXPECT_STREQ(name_of(0x40), "Alexander");
}

TEST_F(NameTable, AddNameWithoutTextGivesZeroedData) {
  NameEntry* e = add_name(name_table, 0x50, nullptr, 3);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->total_length, 3);
  // Reads one byte past the length of 3, so the byte that ends the data must be zero too.
  EXPECT_EQ(std::string(e->data(), 4), std::string(4, '\0'));
  EXPECT_EQ(e->count, 0);
}

TEST_F(NameTable, ResetForgetsLearntNames) {
  // "bob" fits into the room of "(local)", so the predefined entry itself is overwritten and the
  // reset has to restore its text.
  store_name(find_name(1), 1, "bob", 4, 3);
  EXPECT_STREQ(name_of(1), "bob");
  store_name(nullptr, 0x77, "x", 2, 1);
  reset_names();
  EXPECT_STREQ(name_of(1), "(local)");
  EXPECT_EQ(find_name(0x77), nullptr);
}

}  // namespace audit::tables
