#include "log/field_scan.h"

#include <cstdlib>
#include <cstring>

namespace audit::log {

char FieldSeparator = ';';

namespace {
bool hex_class[256];
bool digit_plus_class[256];
// 0..15 for a hex digit, 16 for every other byte.
unsigned char hex_value[256];
}  // namespace

void init_char_classes() {
  for (int c = 0; c < 256; ++c) {
    hex_class[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    digit_plus_class[c] = (c >= '0' && c <= '9') || c == '+';
    hex_value[c] = static_cast<unsigned char>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (!hex_class[c]) hex_value[c] = 16;
  }
}

bool is_hex_digit(unsigned char c) { return hex_class[c]; }
bool is_digit_or_plus(unsigned char c) { return digit_plus_class[c]; }

int next_field(std::string_view& field, char*& cursor) {
  if (cursor == nullptr || *cursor == '\0') return -1;
  char* start = cursor;
  if (*start == '\n') {
    field = std::string_view(start, 0);
    return 0;
  }
  if (*start == FieldSeparator) {
    *start = '\0';
    cursor = start + 1;
    field = std::string_view(start, 0);
    return 0;
  }
  const char sep = FieldSeparator;
  char* p = start;
  while (*p != '\0' && *p != '\n' && *p != sep) ++p;
  const int length = static_cast<int>(p - start);
  if (*p == sep) {
    *p = '\0';
    cursor = p + 1;
  } else {
    cursor = p;  // on the NUL or the newline, which stays in the text
  }
  field = std::string_view(start, static_cast<std::size_t>(length));
  return length;
}

bool read_decimal_field(std::int32_t& value, char*& cursor) {
  std::string_view field;
  if (next_field(field, cursor) <= 0) return false;
  value = std::atoi(field.data());
  return true;
}

bool read_hex_field(std::uint32_t& value, char*& cursor) {
  // One pass cuts the field and converts it; a bad byte does not stop the
  // scan, since the field is cut (NUL and cursor) as next_field would.
  if (cursor == nullptr || *cursor == '\0') return false;
  if (*cursor == '\n') {
    value = 0;  // an empty field; the newline is never consumed
    return true;
  }
  const char sep = FieldSeparator;
  char* p = cursor;
  std::uint64_t v = 0;
  bool valid = true;
  for (;; ++p) {
    const char ch = *p;
    const unsigned digit = hex_value[static_cast<unsigned char>(ch)];
    if (digit < 16 && ch != sep) {
      // Saturate like strtoul on a 32-bit value rather than keep the low bits.
      v = v * 16 + digit;
      if (v > 0xFFFFFFFFu) v = 0x100000000u;
      continue;
    }
    if (ch == sep) {
      *p = '\0';
      cursor = p + 1;
      break;
    }
    if (ch == '\0' || ch == '\n') {
      cursor = p;  // on the NUL or the newline, which stays in the text
      break;
    }
    valid = false;
  }
  if (!valid) return false;
  value = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
  return true;
}

std::uint32_t id_from_token(const char* token) {
  const char* underscore = std::strchr(token, '_');
  const char* start = underscore != nullptr ? underscore + 1 : token;
  const unsigned long v = std::strtoul(start, nullptr, 16);
  // strtoul saturates at ULONG_MAX (64 bits here) and negates a leading '-';
  // the id is the low 32 bits as a 32-bit strtoul would give them.
  return static_cast<std::uint32_t>(v);
}

}  // namespace audit::log
