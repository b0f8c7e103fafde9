#include "log/field_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace audit::log {

TEST(FieldScan, HexFieldTakesOnlyHexDigits) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t value;
  };
  const Case cases[] = {{"1A2b", true, 0x1A2B}, {"ff\n", true, 0xFF}, {"\tz", true, 0},
                        {"0x10", false, 7},     {"12 ", false, 7},   {"-1", false, 7},
                        {"123456789", true, 0xFFFFFFFF}, {"", false, 7}};
  init_char_classes();
  FieldSeparator = '\t';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string buf = c.text;
    char* cursor = buf.data();
    std::uint32_t value = 7;
    EXPECT_EQ(read_hex_field(value, cursor), c.ok);
    EXPECT_EQ(value, c.value);
  }
}

TEST(FieldScan, NewlineEndsFieldsWithoutBeingConsumed) {
  FieldSeparator = '\t';
  std::string buf = "a\tb\n";
  char* cursor = buf.data();
  std::string_view field;
  EXPECT_EQ(next_field(field, cursor), 1);
  EXPECT_EQ(field, "a");
  EXPECT_EQ(next_field(field, cursor), 1);
  EXPECT_STREQ(field.data(), "b\n");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next_field(field, cursor), 0);
}

TEST(FieldScan, EmptyFieldsBetweenSeparatorsThenEnd) {
  FieldSeparator = ';';
  std::string buf = "a;;b";
  char* cursor = buf.data();
  std::string_view field;
  std::vector<int> lengths;
  for (int n; (n = next_field(field, cursor)) != -1;) lengths.push_back(n);
  EXPECT_EQ(lengths, (std::vector<int>{1, 0, 1}));
}

TEST(FieldScan, DecimalFieldReadsLikeAtoi) {
  struct Case {
    const char* text;
    bool ok;
    std::int32_t value;
  };
  const Case cases[] = {{"", false, 9}, {"7\n", true, 7}, {"-5", true, -5},
                        {"12abc", true, 12}, {"abc", true, 0}, {"\n", false, 9}};
  FieldSeparator = ';';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string buf = c.text;
    char* cursor = buf.data();
    std::int32_t value = 9;
    EXPECT_EQ(read_decimal_field(value, cursor), c.ok);
    EXPECT_EQ(value, c.value);
  }
}

TEST(FieldScan, IdFromTokenTakesHexAfterFirstUnderscore) {
  EXPECT_EQ(id_from_token("4000001"), 0x4000001u);
  EXPECT_EQ(id_from_token("x_1f"), 0x1Fu);
  EXPECT_EQ(id_from_token("a_b_10"), 0xBu);
  EXPECT_EQ(id_from_token("zz"), 0u);
  EXPECT_EQ(id_from_token(" 0x1A"), 0x1Au);
}

}  // namespace audit::log
