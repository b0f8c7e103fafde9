#include "log/field_scan.h"

#include <bit>
#include <cctype>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// The value of a decimal field of one or more bytes by atoi's rules; the
// byte after the field (a separator, newline or NUL) is no digit.
std::int32_t decimal_value(std::string_view field) {
  // Event codes are a few plain digits; atoi takes everything else.
  if (field.size() <= 9) {
    std::int32_t v = 0;
    std::size_t i = 0;
    for (; i < field.size(); ++i) {
      const unsigned digit = static_cast<unsigned char>(field[i]) - unsigned{'0'};
      if (digit > 9) break;
      v = v * 10 + static_cast<std::int32_t>(digit);
    }
    if (i == field.size()) return v;
  }
  // atoi skips leading white space, newlines and separators included, and a
  // field at the end of a line handed out in place is followed by the next
  // line rather than a NUL: a field of blanks alone is no number, and reads 0
  // as it would in a line of its own. Past the blanks atoi stops inside the
  // field, since the byte that ends it is no digit.
  std::size_t first = 0;
  while (first < field.size() && std::isspace(static_cast<unsigned char>(field[first])) != 0)
    ++first;
  return first < field.size() ? std::atoi(field.data() + first) : 0;
}

}  // namespace

bool read_decimal_field(std::int32_t& value, char*& cursor) {
  std::string_view field;
  if (next_field(field, cursor) <= 0) return false;
  value = decimal_value(field);
  return true;
}

namespace {

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;

// The top bit of every zero byte of `x`, exactly (no borrow between bytes).
constexpr std::uint64_t zero_bytes(std::uint64_t x) {
  const std::uint64_t low7 = ones * 0x7f;
  return ~(((x & low7) + low7) | x | low7);
}

// The top bit of every byte of `x` that lies strictly between m and n
// (0 <= m, n <= 128); bytes from 0x80 up are never between.
constexpr std::uint64_t bytes_between(std::uint64_t x, std::uint64_t m, std::uint64_t n) {
  const std::uint64_t low7 = x & (ones * 127);
  return (ones * (127 + n) - low7) & ~x & (low7 + ones * (127 - m)) & highs;
}

// The value of the first `n` (1..8) bytes of `w`, all hex digits, the first
// byte the most significant digit.
std::uint32_t hex_value_of(std::uint64_t w, int n) {
  // '0'-'9' carry their value in the low nibble; letters have bit 6 set and
  // a low nibble of 1..6.
  std::uint64_t v = (w & (ones * 0x0f)) + 9 * ((w >> 6) & ones);
  v <<= 8 * (8 - n);
  v = __builtin_bswap64(v);  // the last digit now in the lowest byte
  v = (v | (v >> 4)) & 0x00FF00FF00FF00FFULL;
  v = (v | (v >> 8)) & 0x0000FFFF0000FFFFULL;
  v = (v | (v >> 16)) & 0x00000000FFFFFFFFULL;
  return static_cast<std::uint32_t>(v);
}

// Up to eight digits and the byte that ends them, taken eight at a time;
// false when the field needs the byte-wise scan (more digits, a bad byte).
bool read_short_hex_field(std::uint32_t& value, char*& cursor, const char* end) {
  const char sep = FieldSeparator;
  std::uint64_t w;
  std::memcpy(&w, cursor, sizeof w);
  const std::uint64_t digits = bytes_between(w, '0' - 1, '9' + 1);
  const std::uint64_t letters = bytes_between(w | (ones * 0x20), 'a' - 1, 'f' + 1);
  const std::uint64_t others = ~(digits | letters) & highs;
  int n = 8;
  if (others != 0) {
    n = std::countr_zero(others) / 8;
  } else if (end - cursor < 9) {
    return false;
  }
  char* stop = cursor + n;
  const char ch = *stop;
  if (ch == sep) {
    *stop = '\0';
    cursor = stop + 1;
  } else if (ch == '\n' || (ch == '\0' && n > 0)) {
    cursor = stop;  // on the NUL or the newline, which stays in the text
  } else {
    return false;
  }
  value = n > 0 ? hex_value_of(w, n) : 0;
  return true;
}

}  // namespace

bool read_hex_field(std::uint32_t& value, char*& cursor, const char* end) {
  const auto sep = static_cast<unsigned char>(FieldSeparator);
  if (cursor != nullptr && end - cursor >= 8 && hex_value[sep] == 16 && sep != '\n' &&
      sep != '\0' && read_short_hex_field(value, cursor, end))
    return true;
  return read_hex_field(value, cursor);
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

namespace {

// Of the separators of one load (a bit for each, lowest first) that come
// before its first stop (newline or NUL), the `skipped`-th: its bit, or 0
// with `skipped` lessened by those passed.
template <typename Mask>
Mask nth_separator(Mask seps, Mask stops, int& skipped) {
  if (stops != 0) seps &= (stops & (Mask{0} - stops)) - 1;
  // A load holds at most a few of them.
  while (seps != 0 && skipped > 1) {
    seps &= seps - 1;
    --skipped;
  }
  if (seps == 0) return 0;
  skipped = 0;
  return seps & (Mask{0} - seps);
}

}  // namespace

bool peek_decimal_field(std::int32_t& value, const char* cursor, const char* end,
                        int skipped) {
  const auto sep = static_cast<unsigned char>(FieldSeparator);
  // A separator that atoi would read as part of a number is never cut
  // around by this scan.
  if (sep == '\0' || sep == '\n' || (sep >= '0' && sep <= '9')) return false;
  const char* p = cursor;
#if defined(__SSE2__)
  // The separators in front of the field, sixteen bytes at a time.
  const __m128i sep_bytes = _mm_set1_epi8(static_cast<char>(sep));
  const __m128i newlines = _mm_set1_epi8('\n');
  const __m128i nuls = _mm_setzero_si128();
  while (skipped > 0 && end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto seps = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, sep_bytes)));
    const auto stops = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, newlines), _mm_cmpeq_epi8(v, nuls))));
    if (const unsigned bit = nth_separator(seps, stops, skipped)) {
      p += std::countr_zero(bit) + 1;
      break;
    }
    if (stops != 0) return false;
    p += 16;
  }
#endif
  // The rest of them, eight bytes at a time (a byte's top bit for each).
  while (skipped > 0) {
    if (end - p < 8) {
      // The line's last bytes one by one.
      for (; skipped > 0; ++p) {
        if (p == end || *p == '\0' || *p == '\n') return false;
        if (static_cast<unsigned char>(*p) == sep) --skipped;
      }
      break;
    }
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const std::uint64_t stops = zero_bytes(w) | zero_bytes(w ^ (ones * '\n'));
    if (const std::uint64_t bit = nth_separator(zero_bytes(w ^ (ones * sep)), stops, skipped)) {
      p += std::countr_zero(bit) / 8 + 1;
      break;
    }
    if (stops != 0) return false;
    p += 8;
  }
  const char* field_end = p;
  while (field_end < end && *field_end != '\0' && *field_end != '\n' &&
         static_cast<unsigned char>(*field_end) != sep)
    ++field_end;
  if (field_end == p || field_end == end) return false;
  value = decimal_value(std::string_view(p, static_cast<std::size_t>(field_end - p)));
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
