#include "log/field_scan.h"

#include <cstdlib>
#include <cstring>

namespace audit::log {

char FieldSeparator = ';';

namespace {
bool hex_class[256];
bool digit_plus_class[256];
}  // namespace

void init_char_classes() {
  for (int c = 0; c < 256; ++c) {
    hex_class[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    digit_plus_class[c] = (c >= '0' && c <= '9') || c == '+';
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
  std::string_view field;
  if (next_field(field, cursor) < 0) return false;
  // The field view stops before a newline; the text behind it is not ours.
  std::uint64_t v = 0;
  for (const char ch : field) {
    const auto c = static_cast<unsigned char>(ch);
    if (!hex_class[c]) return false;
    const unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    // Saturate like strtoul on a 32-bit value rather than keep the low bits.
    v = v * 16 + digit;
    if (v > 0xFFFFFFFFu) v = 0x100000000u;
  }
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
