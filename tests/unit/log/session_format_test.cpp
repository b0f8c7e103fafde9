/*
 * Feeds decode_base128 fixed byte strings and checks both results it returns: the number, and a
 * pointer to the byte that ended it, including when the input holds more digits than the width has
 * room for.
 */
#include "log/session_format.h"

#include <gtest/gtest.h>

#include <string>

namespace audit::log {

TEST(SessionFormat, DecodesBase128WithinItsWidth) {
  struct Case {
    const char* name;
    std::string bytes;  // the number and its terminator
    int width;
    std::uint64_t value;
    std::size_t length;  // bytes before the terminator
  };
  // A byte with its top bit set carries seven bits, lowest group first: \xac\x82 is 44 + 2 * 128 =
  // 300, and the X, being below 0x80, ends it.
  const Case cases[] = {
      {"5", "\x85\t", 32, 5, 1},
      {"128", std::string("\x80\x81\n", 3), 32, 128, 2},
      {"300", "\xac\x82X", 32, 300, 2},
      {"empty field", "\t", 32, 0, 0},
      {"terminator NUL", std::string("\x81\0", 2), 32, 1, 1},
      {"largest 32-bit value", "\xff\xff\xff\xff\x8f\n", 32, 0xffffffffu, 5},
      {"fifth byte cut to 32 bits", "\xff\xff\xff\xff\xff\n", 32, 0xffffffffu, 5},
      {"bytes past 32 bits", "\x81\x80\x80\x80\x80\xff\xff\n", 32, 1, 7},
      {"largest 64-bit value", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x81\n", 64,
       0xffffffffffffffffu, 10},
      {"bytes past 64 bits", "\x82\x80\x80\x80\x80\x80\x80\x80\x80\x80\xff\xff\xff\xff\t", 64, 2,
       14},
      {"top bit of the tenth byte only", "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x81\n", 64,
       std::uint64_t{1} << 63, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
    Base128 decoded = decode_base128(p, c.width);
    EXPECT_EQ(decoded.value, c.value);
    EXPECT_EQ(decoded.terminator, p + c.length);
  }
}

TEST(SessionFormat, LongRunOfHighBytesIsConsumedWhole) {
  // Ten bytes fill 64 bits; the other 990 add nothing but must still be passed over, or a caller
  // would resume inside the number.
  std::string bytes(1000, '\xff');
  bytes += '\n';
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  Base128 decoded = decode_base128(p, 64);
  EXPECT_EQ(decoded.value, 0xffffffffffffffffu);
  EXPECT_EQ(decoded.terminator, p + 1000);
}

}  // namespace audit::log
