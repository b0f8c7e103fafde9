/*
 * Checks the readers that take a log line apart field by field, moving a cursor through a writable
 * buffer. They share the global FieldSeparator, so each test that reads fields sets it first.
 * next_field and read_hex_field write a NUL over the separator they pass, which is why readers
 * that are compared each get their own copy of the text. The hex reader is held against next_field
 * and against its own eight-byte form, and peek_decimal_field must find a later field while
 * leaving the line whole.
 */
#include "log/field_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace audit::log {

// The value starts as 7, so a 7 afterwards shows that a failed read left it alone. An empty field
// in front of a separator is a valid 0, but an empty text fails. More than eight digits give
// 0xFFFFFFFF and not the low 32 bits.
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

TEST(FieldScan, HexFieldIsCutLikeNextFieldWhetherValidOrNot) {
  // The one-pass conversion leaves the text and the cursor as next_field
  // does, also when a bad byte makes it fail; `rest` is what the cursor is
  // left on, `cut` the field's text up to the NUL written (if any).
  struct Case {
    const char* text;
    char separator;
    bool ok;
    std::uint32_t value;
    const char* rest;
  };
  const Case cases[] = {
      {"1f\tab", '\t', true, 0x1f, "ab"},
      {"1g\tab", '\t', false, 7, "ab"},
      {"g\n", '\t', false, 7, "\n"},
      {"\n1", '\t', true, 0, "\n1"},
      {"\t5", '\t', true, 0, "5"},
      {"zz", '\t', false, 7, ""},
      {"fffffffff0\t1", '\t', true, 0xFFFFFFFF, "1"},
      {"1a2b", 'a', true, 0x1, "2b"},  // a separator that is a hex digit ends the field
      {"12;3\t4", ';', true, 0x12, "3\t4"},
      {"1\t2;3", ';', false, 7, "3"},
  };
  init_char_classes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Only the current separator ends a field, besides a newline or the end: with ';' the tab in
    // "1\t2;3" is a bad byte, so the read fails, yet the cursor still moves on to "3".
    FieldSeparator = c.separator;
    std::string by_hex = c.text;
    std::string by_field = c.text;
    char* hex_cursor = by_hex.data();
    char* field_cursor = by_field.data();
    std::uint32_t value = 7;
    std::string_view field;
    EXPECT_EQ(read_hex_field(value, hex_cursor), c.ok);
    // Each case holds a field, if only an empty one, so next_field may return 0 here but not -1,
    // its answer at the end of the text.
    EXPECT_GE(next_field(field, field_cursor), 0);
    EXPECT_EQ(value, c.value);
    // Compares whole strings, so a NUL written in one copy but not in the other shows up even
    // where the cursors agree.
    EXPECT_EQ(by_hex, by_field);
    EXPECT_EQ(hex_cursor - by_hex.data(), field_cursor - by_field.data());
    EXPECT_STREQ(hex_cursor, c.rest);
  }
  FieldSeparator = '\t';
}

// The eight-bytes-at-a-time reading must give exactly what the byte-wise one
// gives (result, value, cut and cursor) on any text, whatever the separator.
TEST(FieldScan, WideHexReadingAgreesWithByteWiseReading) {
  // Besides digits it holds the neighbours of the digit ranges ('/' and ':', '@' and 'G', '`' and
  // 'g') and bytes that become digits if a bit is dropped or added: 0xc6 is 'F' with the top bit
  // set, and 0x10 becomes '0' once 0x20 is or-ed in.
  static constexpr char alphabet[] = {'0', '1', '7', '9', 'a', 'f', 'A', 'F', 'g', 'G', '/', ':',
                                      '@', '`', ' ', '\t', ';', '\n', '\0', '\x80', '\xc6', '\x10'};
  init_char_classes();
  // A fixed seed makes each run try the same texts, so a failure can be repeated.
  unsigned seed = 2024;
  // 'a' and '5' are hex digits themselves, and as separators they must end the field and not count
  // towards its value.
  for (char separator : {'\t', ';', '/', 'a', '5', '\n'}) {
    FieldSeparator = separator;
    for (int round = 0; round < 20000; ++round) {
      std::string text;
      seed = seed * 1103515245u + 12345u;
      // Gives 0 to 11 digits, so some runs pass both the eight bytes of one step and the eight
      // digits of a 32-bit value. The upper bits are used because the low bits of such a generator
      // repeat after short cycles.
      const int digits = static_cast<int>((seed >> 16) % 12);
      for (int i = 0; i < digits; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Mostly hex digits, so that long runs and their ends are common.
        const unsigned pick = (seed >> 16) % 40;
        // Picks 30 to 39 reach only entries 8 to 17 of the alphabet, 'g' to the newline; NUL and
        // the last three bytes come in through the closing pick below.
        text += pick < 30 ? "0123456789abcdefABCDEF"[pick % 22] : alphabet[pick % sizeof alphabet];
      }
      seed = seed * 1103515245u + 12345u;
      text += alphabet[(seed >> 16) % sizeof alphabet];
      // The text is now 5 to 16 bytes long, so the eight-byte reading also meets texts with fewer
      // than eight bytes left.
      text += "12\tx";
      SCOPED_TRACE(testing::PrintToString(text) + " sep " + testing::PrintToString(separator));
      std::string wide = text;
      std::string narrow = text;
      char* wide_cursor = wide.data();
      char* narrow_cursor = narrow.data();
      std::uint32_t wide_value = 7, narrow_value = 7;
      // The third argument is the end of the readable bytes, one past the string's own NUL; the
      // call without it reads byte by byte.
      const bool wide_ok = read_hex_field(wide_value, wide_cursor, wide.data() + wide.size() + 1);
      const bool narrow_ok = read_hex_field(narrow_value, narrow_cursor);
      // ASSERT and not EXPECT, so the first text that differs ends the test instead of flooding
      // the output.
      ASSERT_EQ(wide_ok, narrow_ok);
      ASSERT_EQ(wide_value, narrow_value);
      ASSERT_EQ(wide, narrow);
      ASSERT_EQ(wide_cursor - wide.data(), narrow_cursor - narrow.data());
    }
  }
  FieldSeparator = '\t';
}

TEST(FieldScan, NewlineEndsFieldsWithoutBeingConsumed) {
  FieldSeparator = '\t';
  std::string buf = "a\tb\n";
  char* cursor = buf.data();
  std::string_view field;
  EXPECT_EQ(next_field(field, cursor), 1);
  EXPECT_EQ(field, "a");
  EXPECT_EQ(next_field(field, cursor), 1);
  // The view is one byte long, but the text behind it still has its newline: unlike a separator, a
  // newline is not overwritten.
  EXPECT_STREQ(field.data(), "b\n");
  // The cursor stays on the newline, so further calls keep returning 0; a loop that waits for -1
  // would not end on such a line.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next_field(field, cursor), 0);
}

TEST(FieldScan, EmptyFieldsBetweenSeparatorsThenEnd) {
  FieldSeparator = ';';
  std::string buf = "a;;b";
  char* cursor = buf.data();
  std::string_view field;
  std::vector<int> lengths;
  // 0 is also the length of an empty field, so only -1 can end this loop, and it comes because the
  // text has no newline.
  for (int n; (n = next_field(field, cursor)) != -1;) lengths.push_back(n);
  EXPECT_EQ(lengths, (std::vector<int>{1, 0, 1}));
}

// A field without any text fails and leaves the 9, while "abc" succeeds with 0 and "12abc" with
// 12, unlike the hex reader, which refuses a bad byte. Where long has 64 bits, 99999999999 is cut
// to 1215752191.
TEST(FieldScan, DecimalFieldReadsLikeAtoi) {
  struct Case {
    const char* text;
    bool ok;
    std::int32_t value;
  };
  // Past nine digits atoi's long result is cut to 32 bits.
  const Case cases[] = {{"", false, 9},
                        {"7\n", true, 7},
                        {"-5", true, -5},
                        {"+5", true, 5},
                        {" 12", true, 12},
                        {"12abc", true, 12},
                        {"abc", true, 0},
                        {"\n", false, 9},
                        {"00012", true, 12},
                        {"123456789", true, 123456789},
                        {"1234567890", true, 1234567890},
                        {"2147483648", true, static_cast<std::int32_t>(2147483648L)},
                        {"99999999999", true, static_cast<std::int32_t>(99999999999L)}};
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

// The code of an event line, looked at without reading the five fields in
// front of it or cutting anything; the bytes after the line's NUL are padding.
TEST(FieldScan, PeekedDecimalFieldIsWhatReadingTheFieldsGives) {
  struct Case {
    const char* what;
    const char* line;
    bool told;
    std::int32_t value;
  };
  // The code is the sixth field. A newline or NUL in front of the fifth separator means the line
  // has too few fields, so nothing is told and the value stays 7. The blank-only code matters
  // because atoi skips tabs as white space: on an uncut line it would run on to 42.
  const Case cases[] = {
      {"ids of eight digits", "66075611\t10f\t4000002\t0\t0\t2\t10.7.85.189\n", true, 2},
      {"code at the line's end", "6607561a\t8\t400000c\t106\t8\t117\n", true, 117},
      {"five separators in one word", "\t\t\t\t\t31\tx\n", true, 31},
      {"bad hex is not looked at", "zz\tq\tq\tq\tq\t30\tx\n", true, 30},
      {"blank code reads 0", "1\t2\t3\t4\t5\t \t9\n", true, 0},
      {"signed code", "1\t2\t3\t4\t5\t-12\n", true, -12},
      {"empty code", "1\t2\t3\t4\t5\t\t9\n", false, 7},
      {"four fields", "11111111\t22222222\t33333333\t44444444\n", false, 7},
      {"code in the last bytes of a short line", "1\t2\t3\t4\t5\t6\n", true, 6},
      {"newline inside the fields", "1\t2\t3\n4\t5\t6\n", false, 7},
      {"newline before five separators in one word", "1\n\t\t\t\t\t5\n", false, 7},
      {"newline before the fifth separator of sixteen bytes", "1\t2\n\t\t\t\t5\tabcdefgh\n", false, 7},
      {"NUL before the fifth separator of sixteen bytes", "1\t2@\t\t\t\t5\tabcdefgh\n", false, 7},
      {"fifth separator past sixteen bytes", "123456\t123456\t123456\t1\t2\t44\n", true, 44},
      {"NUL inside the fields", "1\t2\t3@\t4\t5\t6\n", false, 7},
      {"a blank-only code does not run into the next field", "1\t2\t3\t4\t5\t  \t42\n", true, 0},
  };
  init_char_classes();
  FieldSeparator = '\t';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // '@' stands for NUL in the table and is replaced only once the length has been taken.
    std::string line(c.line, std::strlen(c.line));
    // A literal NUL would end the case's text early.
    for (char& ch : line) ch = ch == '@' ? '\0' : ch;
    // The end passed below is one past the line's NUL, so fifteen padding bytes follow it, and a
    // sixteen-byte load that starts at that NUL stays inside the string.
    std::string padded = line + std::string(16, '\0');
    std::int32_t value = 7;
    EXPECT_EQ(peek_decimal_field(value, padded.data(), padded.data() + line.size() + 1, 5), c.told);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(padded.substr(0, line.size()), line) << "the line is not cut";
  }
}

// Reading stops at the first byte that is not hex, so "a_b_10" gives 0xB from "b_10". A leading
// blank and "0x" are accepted here, though read_hex_field refuses "0x10", and a token without
// digits gives 0.
TEST(FieldScan, IdFromTokenTakesHexAfterFirstUnderscore) {
  EXPECT_EQ(id_from_token("4000001"), 0x4000001u);
  EXPECT_EQ(id_from_token("x_1f"), 0x1Fu);
  EXPECT_EQ(id_from_token("a_b_10"), 0xBu);
  EXPECT_EQ(id_from_token("zz"), 0u);
  EXPECT_EQ(id_from_token(" 0x1A"), 0x1Au);
}

}  // namespace audit::log
